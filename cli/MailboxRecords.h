#pragma once
// What a run learnt of each mailbox besides its row, as mailboxes.jsonl holds it, and the
// changes since an earlier run's mailboxes.jsonl (changes.jsonl). The lists and their rows are
// the window's; nothing here changes them.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

class CMailboxScan;

namespace velmoran::cli {

inline constexpr const char* kExchangeOnline = "Exchange Online";

struct MailboxRecord {
    std::string list;  // "ost", "non-ost" or "errors"
    std::string row;   // the entry as its list holds it
    std::string legacyDn;
    std::string smtpAddress;
    std::string displayName;
    std::string directoryDn;
    std::string homeServer;  // msExchHomeServerName
    std::string homeMdb;     // homeMDB
    bool exchangeOnline = false;
    std::string transport;
    std::string access;
    // For an error row, and a non-OST row with a suffix: the failed call's code and the
    // transport's words (empty: none given).
    std::string code;
    std::string cause;

    // "Exchange Online", "SERVER / Database" or the server alone, or `typedServer` when the
    // directory does not say.
    std::string Location(const std::string& typedServer) const;
    // The server part of the location ("Exchange Online" for the cloud).
    std::string Server(const std::string& typedServer) const;
    // The text after the row's "  -" (empty for a bare name).
    std::string Reason() const;
};

// The scan's findings with the directory's details, in the order the mailboxes were examined.
std::vector<MailboxRecord> BuildRecords(const CMailboxScan& scan);

// One JSON object a line.
std::string RecordsJsonl(const std::vector<MailboxRecord>& records, const std::string& typedServer);

// An earlier run's mailboxes.jsonl: what --compare needs of each line (list, row,
// legacyExchangeDN). False with the reason when the file cannot be read or is not one this
// program wrote.
bool ReadEarlierRecords(const std::filesystem::path& file, std::vector<MailboxRecord>& out,
                        std::string& error);

struct MailboxChange {
    std::string change;  // "became-ost", "stopped-ost", "new", "gone", "newly-fails"
    std::string legacyDn;
    std::string displayName;
    std::string before;  // the earlier list; empty for a new mailbox
    std::string after;   // this run's list; empty for a gone one
    std::string row;     // this run's row, or the earlier one for a gone mailbox
};

inline constexpr const char* kChangeKinds[] = {"became-ost", "stopped-ost", "new", "gone",
                                               "newly-fails"};

// Mailboxes are the same by their legacyExchangeDN; two entries of one name pair up in order.
std::vector<MailboxChange> CompareRecords(const std::vector<MailboxRecord>& earlier,
                                          const std::vector<MailboxRecord>& now);
std::string ChangesJsonl(const std::vector<MailboxChange>& changes);
// "3 became OST users, 1 stopped being one, 2 new, 1 gone, 0 newly failing"
std::string ChangeCountsText(const std::vector<MailboxChange>& changes);
std::size_t CountChanges(const std::vector<MailboxChange>& changes, const std::string& kind);

}  // namespace velmoran::cli
