#pragma once
// summary.html: the run's summary as a page to look at, opened from disk. One file with its
// style and its chart inline (no script, no font or image from elsewhere); every text from the
// directory or a server is escaped, never markup.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "cli/MailboxRecords.h"

namespace velmoran::cli {

// The page of `summary` (SummaryValue's), with the mailboxes on Errors of `records` and
// `changes` (each null when there are none: a run without lists, no --compare).
std::string SummaryPage(const nlohmann::ordered_json& summary,
                        const std::vector<MailboxRecord>* records,
                        const std::vector<MailboxChange>* changes);

// Text as HTML character data or an attribute's value.
std::string HtmlEscape(std::string_view text);

}  // namespace velmoran::cli
