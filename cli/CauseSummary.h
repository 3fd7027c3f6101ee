#pragma once
// What the per-mailbox records add up to for an administrator: the causes of the failures
// with what to do about each, the mailboxes by where they live and by the way they were
// reached, and the one line for a cause that filed every mailbox of one kind.

#include <cstddef>
#include <string>
#include <vector>

#include "cli/MailboxRecords.h"

namespace velmoran::cli {

struct CauseCount {
    std::string cause;  // the transport's words without the mailbox's own name before them
    std::string code;
    std::string fix;  // what to do about it
    std::size_t mailboxes = 0;
};

struct LocationCount {
    std::string location;  // "Exchange Online", "SERVER / Database", or the server
    std::size_t ost = 0;
    std::size_t nonOst = 0;
    std::size_t errors = 0;
};

struct TransportCount {
    std::string transport;  // empty: no transport was reached
    std::string access;
    std::size_t mailboxes = 0;
};

// The records that failed (Errors, and a non-OST row with a suffix), by cause, most first;
// equal counts in the order first met.
std::vector<CauseCount> CountCauses(const std::vector<MailboxRecord>& records);
std::vector<LocationCount> CountLocations(const std::vector<MailboxRecord>& records,
                                          const std::string& typedServer);
std::vector<TransportCount> CountTransports(const std::vector<MailboxRecord>& records);

// The cause of a failed record as CountCauses groups it.
std::string CauseOf(const MailboxRecord& record);
// What to do about a failed record, in a few words.
std::string FixFor(const MailboxRecord& record);

// For each kind of mailbox (the cloud's; each server's) whose every mailbox is on Errors for
// one cause: "76 cloud mailboxes could not be examined: <cause> (<fix>)".
std::vector<std::string> WholeKindFailures(const std::vector<MailboxRecord>& records,
                                           const std::string& typedServer);

}  // namespace velmoran::cli
