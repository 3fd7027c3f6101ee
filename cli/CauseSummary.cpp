/*
 * Turns mailbox records into totals, with no state kept between calls. A failed record's cause is
 * first freed of the mailbox's own names; CauseOf uses the result as the grouping key, and FixFor
 * searches it, together with the code and the reason, for the markers of an ordered table. The
 * counting functions find or create a group through Slot and then fill it from the record.
 * CountCauses and WholeKindFailures take failure differently: the first also counts rows off the
 * errors list that carry a reason.
 */
#include "cli/CauseSummary.h"

#include <algorithm>
#include <map>
#include <string_view>

namespace velmoran::cli {

namespace {

bool Has(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// A row on another list still counts as failed when its Reason() is not empty, so the causes can
// total more mailboxes than the errors column of CountLocations.
bool Failed(const MailboxRecord& r) {
    return r.list == "errors" || !r.Reason().empty();
}

// Markers are case-sensitive substrings, so a short one covers a family: "HTTP 3" matches both
// "HTTP 301" and "HTTP 302".
struct FixRule {
    // A "graph" record with ErrorAccessDenied stops at the Graph permission row; a record of
    // another transport passes over that row and reaches the impersonation one, so the rows with a
    // transport must stay above.
    const char* transport;  // the way the mailbox was reached; null: any
    const char* marker;     // in the cause, the code or the row's reason
    const char* fix;
};

// First match wins: the more particular words come first.
constexpr FixRule kFixes[] = {
    {nullptr, "Failed to open folder.",
     "the mailbox has no Top of Information Store: it may never have been logged on to"},
    {nullptr, "Failed to get Root Container",
     "the server would not open the mailbox's folders: check the mailbox and its database on "
     "the server"},
    {nullptr, "Failed to get Hierarchy Table",
     "the server would not list the mailbox's folders: check the mailbox and its database on "
     "the server"},
    {nullptr, "microsoft365.conf",
     "write the Microsoft 365 settings file: tenant, client_id, and certificate and "
     "private_key or client_secret_file (README, \"Mailboxes in Microsoft 365\")"},
    {nullptr, "MailboxNotEnabledForRESTAPI",
     "the user has no mailbox in Exchange Online: license the user for Exchange Online or "
     "correct the remote mailbox in the directory"},
    {nullptr, "a cloud mailbox, and no transport reaches the cloud",
     "this build reaches no Microsoft 365 tenant: run velmoran-scan with the Microsoft 365 "
     "settings file"},
    {"graph", "ErrorAccessDenied",
     "grant the application the Microsoft Graph application permission Mail.Read (admin "
     "consent), and include these mailboxes in any application access policy"},
    {"graph", "Authorization_RequestDenied",
     "grant the application the Microsoft Graph application permission Mail.Read with admin "
     "consent"},
    {nullptr, "ErrorImpersonat",
     "give the account the ApplicationImpersonation role, or full access to these mailboxes"},
    {nullptr, "ErrorAccessDenied",
     "give the account the ApplicationImpersonation role, or full access to these mailboxes"},
    {nullptr, "MAPI_E_NO_ACCESS", "give the account the administrative right on these mailboxes"},
    {nullptr, "ErrorNonExistentMailbox",
     "the directory names a mailbox the server does not hold: check the user's mailbox and its "
     "mail address"},
    {nullptr, "MAPI_E_NOT_FOUND",
     "the directory names a mailbox the server does not hold: check the user's mailbox and its "
     "mail address"},
    {nullptr, "not XML",
     "the server's address answers with something other than Exchange Web Services (a sign-in "
     "page or a proxy): give the Exchange server itself, or its EWS address"},
    {nullptr, "HTTP 3",
     "the server's address answers with a redirect: give the Exchange server itself, or its "
     "EWS address"},
};

// Returned when no marker is found, so the parentheses WholeKindFailures puts around a fix are not
// left empty.
constexpr const char* kNoFix = "see the cause; mailboxes.jsonl gives it for every mailbox";

// The words without the mailbox's own name (its address or legacyExchangeDN): before them, and
// "<mailbox>" where a server quotes it, so that the mailboxes of one cause count together.
std::string WithoutOwnName(const MailboxRecord& r) {
    std::string words = r.cause;
    // The address is tried first and the legacyDn on what is left: "address: dn: words" loses
    // both, while "dn: address: words" loses the dn here and has its address replaced below. The
    // two extra characters erased are the colon and the space.
    for (const std::string& own : {r.smtpAddress, r.legacyDn}) {
        if (!own.empty() && words.rfind(own + ": ", 0) == 0) words.erase(0, own.size() + 2);
    }
    // One pass over the words, the longer name tried first where both match.
    const std::string& longer =
        r.smtpAddress.size() >= r.legacyDn.size() ? r.smtpAddress : r.legacyDn;
    // On equal sizes the address counts as the longer. Comparing the objects rather than their
    // texts makes this the other field in either case.
    const std::string& shorter = &longer == &r.smtpAddress ? r.legacyDn : r.smtpAddress;
    std::string out;
    // Moves past each whole match, so replaced text is not searched again: "no access to NAME now"
    // becomes "no access to <mailbox> now".
    for (std::size_t at = 0; at < words.size();) {
        const std::string* own = nullptr;
        for (const std::string* name : {&longer, &shorter}) {
            // Where one name begins with the other, taking the shorter would leave a tail that
            // differs by mailbox and splits the group. An empty name must be skipped: it would
            // match everywhere and the position would never advance.
            if (!own && !name->empty() && words.compare(at, name->size(), *name) == 0) own = name;
        }
        if (own) {
            out += "<mailbox>";
            at += own->size();
        } else {
            out += words[at++];
        }
    }
    return out;
}

// When nothing matches, appends an empty element whose key the caller must fill, or the next equal
// record would not find it. The reference holds only until the next call on the same vector, since
// growth may move the elements.
template <class T, class Key>
T& Slot(std::vector<T>& slots, const Key& matches) {
    const auto it = std::find_if(slots.begin(), slots.end(), matches);
    if (it != slots.end()) return *it;
    slots.emplace_back();
    return slots.back();
}

}  // namespace

// Without words in the cause, the reason stands in, followed by the code if there is one: reason
// "R" and code "C" give "R (C)". Where there are words, the code is not part of the key.
std::string CauseOf(const MailboxRecord& r) {
    const std::string words = WithoutOwnName(r);
    if (!words.empty()) return words;
    if (!r.code.empty()) return r.Reason() + " (" + r.code + ")";
    return r.Reason();
}

// Joins cause, code and reason with spaces, so a marker is found in whichever holds it. The
// mailbox's names are taken out of the cause first, as a name containing a marker could pick an
// unrelated fix.
std::string FixFor(const MailboxRecord& r) {
    const std::string text = WithoutOwnName(r) + " " + r.code + " " + r.Reason();
    for (const FixRule& rule : kFixes) {
        if (rule.transport && r.transport != rule.transport) continue;
        if (Has(text, rule.marker)) return rule.fix;
    }
    return kNoFix;
}

std::vector<CauseCount> CountCauses(const std::vector<MailboxRecord>& records) {
    std::vector<CauseCount> causes;
    for (const MailboxRecord& r : records) {
        if (!Failed(r)) continue;
        const std::string cause = CauseOf(r);
        CauseCount& slot = Slot(causes, [&](const CauseCount& c) { return c.cause == cause; });
        // Zero means Slot has just made the group. Code and fix come from this first record; a
        // different code on a later record of the same cause is not kept.
        if (slot.mailboxes == 0) {
            slot.cause = cause;
            slot.code = r.code;
            slot.fix = FixFor(r);
        }
        ++slot.mailboxes;
    }
    // The sort must be stable to keep ties in order: counts 2, 5, 2 come out as the second cause,
    // the first, the third.
    std::stable_sort(causes.begin(), causes.end(), [](const CauseCount& a, const CauseCount& b) {
        return a.mailboxes > b.mailboxes;
    });
    return causes;
}

std::vector<LocationCount> CountLocations(const std::vector<MailboxRecord>& records,
                                          const std::string& typedServer) {
    std::vector<LocationCount> locations;
    for (const MailboxRecord& r : records) {
        const std::string where = r.Location(typedServer);
        LocationCount& slot =
            Slot(locations, [&](const LocationCount& l) { return l.location == where; });
        slot.location = where;
        if (r.list == "ost") {
            ++slot.ost;
        } else if (r.list == "non-ost") {
            ++slot.nonOst;
        } else {
            // Takes whatever list name is not one of the two above, so the three columns of all
            // locations add up to the number of records.
            ++slot.errors;
        }
    }
    return locations;
}

std::vector<TransportCount> CountTransports(const std::vector<MailboxRecord>& records) {
    std::vector<TransportCount> transports;
    for (const MailboxRecord& r : records) {
        // Transport and access form the key together: one transport used with two kinds of access
        // gives two rows, in the order first met.
        TransportCount& slot = Slot(transports, [&](const TransportCount& t) {
            return t.transport == r.transport && t.access == r.access;
        });
        slot.transport = r.transport;
        slot.access = r.access;
        ++slot.mailboxes;
    }
    return transports;
}

std::vector<std::string> WholeKindFailures(const std::vector<MailboxRecord>& records,
                                           const std::string& typedServer) {
    struct Kind {
        std::string server;
        std::size_t mailboxes = 0;
        // Starts true and can only turn false, so the first record needs no special case.
        bool allFailedAlike = true;
        std::string cause;
        std::string fix;
    };
    std::vector<Kind> kinds;
    for (const MailboxRecord& r : records) {
        const std::string server = r.Server(typedServer);
        Kind& kind = Slot(kinds, [&](const Kind& k) { return k.server == server; });
        // A row off the errors list gets no cause here, even if it has a reason; it rules its
        // server out below.
        const std::string cause = r.list == "errors" ? CauseOf(r) : std::string();
        if (kind.mailboxes == 0) {
            kind.server = server;
            kind.cause = cause;
            kind.fix = FixFor(r);
        }
        ++kind.mailboxes;
        // One examined mailbox or one differing cause drops the whole server: causes "A", "A", "B"
        // give no line, "A", "A" give one.
        kind.allFailedAlike = kind.allFailedAlike && r.list == "errors" && cause == kind.cause;
    }
    std::vector<std::string> lines;
    for (const Kind& k : kinds) {
        if (!k.allFailedAlike) continue;
        // Three mailboxes of server EX1 read "3 mailboxes of server EX1", a single one "1 mailbox
        // of server EX1", and three in the cloud "3 cloud mailboxes" without a server.
        const std::string count = std::to_string(k.mailboxes) +
                                  (k.server == kExchangeOnline ? " cloud " : " ") +
                                  (k.mailboxes == 1 ? "mailbox" : "mailboxes");
        const std::string what =
            k.server == kExchangeOnline ? count : count + " of server " + k.server;
        lines.push_back(what + " could not be examined: " + k.cause + " (" + k.fix + ")");
    }
    return lines;
}

}  // namespace velmoran::cli
