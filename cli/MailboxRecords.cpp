#include "cli/MailboxRecords.h"

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/com/WideString.h"
#include "scan/ControlIds.h"
#include "scan/MailboxScan.h"

namespace velmoran::cli {

namespace {

using Json = nlohmann::ordered_json;

const char* ListName(int listId) {
    return listId == IDC_LIST_OST ? "ost" : listId == IDC_LIST_NONOST ? "non-ost" : "errors";
}

// The value of the first "cn=" (any case) of a distinguished name, up to its "/" or ",".
std::string FirstCn(const std::string& dn, bool last) {
    std::string lower = dn;
    for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    const std::size_t at = last ? lower.rfind("cn=") : lower.find("cn=");
    if (at == std::string::npos) return dn;
    const std::size_t end = dn.find_first_of("/,", at + 3);
    return dn.substr(at + 3, end == std::string::npos ? std::string::npos : end - at - 3);
}

Json TextOrNull(const std::string& text) {
    return text.empty() ? Json(nullptr) : Json(text);
}

// nlohmann's dump refuses text that is not UTF-8; a name the directory spelt oddly is still
// written, its faulty bytes replaced.
std::string Dump(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool IsList(const std::string& list) {
    return list == "ost" || list == "non-ost" || list == "errors";
}

}  // namespace

std::string MailboxRecord::Server(const std::string& typedServer) const {
    if (exchangeOnline) return kExchangeOnline;
    if (!homeServer.empty()) return FirstCn(homeServer, true);
    return typedServer;
}

std::string MailboxRecord::Location(const std::string& typedServer) const {
    const std::string server = Server(typedServer);
    if (exchangeOnline || homeMdb.empty()) return server;
    return server + " / " + FirstCn(homeMdb, false);
}

std::string MailboxRecord::Reason() const {
    const std::size_t mark = row.rfind("  -");
    return mark == std::string::npos ? std::string() : row.substr(mark + 3);
}

std::vector<MailboxRecord> BuildRecords(const CMailboxScan& scan) {
    std::vector<MailboxRecord> records;
    records.reserve(scan.m_arrFindings.size());
    for (const MailboxFinding& f : scan.m_arrFindings) {
        MailboxRecord r;
        const std::size_t i = f.mailbox;
        r.list = ListName(f.list);
        r.row = WideToAnsi(f.entry);
        if (i < scan.m_arrMailboxes.size()) r.legacyDn = WideToAnsi(scan.m_arrMailboxes[i]);
        if (i < scan.m_arrMailAddresses.size())
            r.smtpAddress = WideToAnsi(scan.m_arrMailAddresses[i]);
        if (i < scan.m_arrDetails.size()) {
            const MailboxDirectoryDetails& d = scan.m_arrDetails[i];
            r.displayName = WideToAnsi(d.displayName);
            r.directoryDn = WideToAnsi(d.directoryDn);
            r.homeServer = WideToAnsi(d.homeServer);
            r.homeMdb = WideToAnsi(d.homeMdb);
        }
        // Announced as a cloud mailbox, or opened over the cloud's transport (a mailbox its
        // server handed on, or a tenant's).
        r.exchangeOnline =
            (i < scan.m_arrRemote.size() && scan.m_arrRemote[i]) || f.transport == "graph";
        r.transport = f.transport;
        r.access = f.access;
        r.code = f.code;
        r.cause = WideToAnsi(f.cause);
        records.push_back(std::move(r));
    }
    return records;
}

std::string RecordsJsonl(const std::vector<MailboxRecord>& records,
                         const std::string& typedServer) {
    std::string out;
    for (const MailboxRecord& r : records) {
        Json line;
        line["list"] = r.list;
        line["row"] = r.row;
        line["reason"] = TextOrNull(r.Reason());
        line["legacyExchangeDN"] = r.legacyDn;
        line["primarySmtpAddress"] = TextOrNull(r.smtpAddress);
        line["displayName"] = TextOrNull(r.displayName);
        line["directoryDn"] = TextOrNull(r.directoryDn);
        line["homeServer"] = TextOrNull(r.homeServer);
        line["homeMDB"] = TextOrNull(r.homeMdb);
        line["exchangeOnline"] = r.exchangeOnline;
        line["location"] = r.Location(typedServer);
        line["transport"] = TextOrNull(r.transport);
        line["access"] = TextOrNull(r.access);
        if (r.code.empty() && r.cause.empty()) {
            line["cause"] = nullptr;
        } else {
            line["cause"] = {{"code", TextOrNull(r.code)}, {"text", TextOrNull(r.cause)}};
        }
        out += Dump(line);
        out += '\n';
    }
    return out;
}

bool ReadEarlierRecords(const std::filesystem::path& file, std::vector<MailboxRecord>& out,
                        std::string& error) {
    out.clear();
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        error = "cannot read the earlier run's " + file.string() +
                " (--compare names the output folder of an earlier velmoran-scan run)";
        return false;
    }
    std::string line;
    std::size_t number = 0;
    while (std::getline(in, line)) {
        ++number;
        const Json value = Json::parse(line, nullptr, false);
        const auto text = [&value](const char* name) {
            return value.contains(name) && value[name].is_string();
        };
        const bool listed = value.is_object() && text("list") && IsList(value["list"]);
        const bool ours = listed && text("row") && text("legacyExchangeDN");
        // The earlier releases' line: {"name", "list", "reason"}.
        const bool earlierRelease = listed && !ours && text("name") && value.contains("reason") &&
                                    (value["reason"].is_null() || text("reason"));
        if (!ours && !earlierRelease) {
            error = file.string() + " line " + std::to_string(number) +
                    ": not a mailbox line of velmoran-scan's mailboxes.jsonl";
            out.clear();
            return false;
        }
        MailboxRecord r;
        r.list = value["list"];
        if (ours) {
            r.row = value["row"];
            r.legacyDn = value["legacyExchangeDN"];
        } else {
            r.legacyDn = value["name"];
            r.row = r.legacyDn;
            if (text("reason")) r.row += "  -" + value["reason"].get<std::string>();
        }
        if (value.contains("displayName") && value["displayName"].is_string())
            r.displayName = value["displayName"];
        out.push_back(std::move(r));
    }
    if (in.bad()) {
        error = "cannot read the earlier run's " + file.string();
        out.clear();
        return false;
    }
    return true;
}

std::vector<MailboxChange> CompareRecords(const std::vector<MailboxRecord>& earlier,
                                          const std::vector<MailboxRecord>& now) {
    // Each name's earlier entries in order; this run's entries of that name take them in turn.
    std::map<std::string, std::vector<const MailboxRecord*>> before;
    for (const MailboxRecord& r : earlier) before[r.legacyDn].push_back(&r);
    std::map<std::string, std::size_t> taken;
    std::vector<MailboxChange> changes;
    for (const MailboxRecord& r : now) {
        const auto it = before.find(r.legacyDn);
        std::size_t& next = taken[r.legacyDn];
        if (it == before.end() || next >= it->second.size()) {
            changes.push_back({"new", r.legacyDn, r.displayName, "", r.list, r.row});
            continue;
        }
        const MailboxRecord& was = *it->second[next++];
        const char* change = nullptr;
        if (r.list == "errors" && was.list != "errors") {
            change = "newly-fails";
        } else if (r.list == "ost" && was.list != "ost") {
            change = "became-ost";
        } else if (was.list == "ost" && r.list == "non-ost") {
            change = "stopped-ost";
        }
        if (change) changes.push_back({change, r.legacyDn, r.displayName, was.list, r.list, r.row});
    }
    for (const MailboxRecord& r : earlier) {
        std::size_t& left = taken[r.legacyDn];
        // The entries of a name not taken by this run are gone, the last of them first left.
        const std::size_t count = before[r.legacyDn].size();
        if (left < count) {
            const MailboxRecord& was = *before[r.legacyDn][left++];
            changes.push_back({"gone", was.legacyDn, was.displayName, was.list, "", was.row});
        }
    }
    return changes;
}

std::string ChangesJsonl(const std::vector<MailboxChange>& changes) {
    std::string out;
    for (const MailboxChange& c : changes) {
        Json line;
        line["change"] = c.change;
        line["legacyExchangeDN"] = c.legacyDn;
        line["displayName"] = TextOrNull(c.displayName);
        line["before"] = TextOrNull(c.before);
        line["after"] = TextOrNull(c.after);
        line["row"] = c.row;
        out += Dump(line);
        out += '\n';
    }
    return out;
}

std::size_t CountChanges(const std::vector<MailboxChange>& changes, const std::string& kind) {
    std::size_t n = 0;
    for (const MailboxChange& c : changes) n += c.change == kind;
    return n;
}

std::string ChangeCountsText(const std::vector<MailboxChange>& changes) {
    std::ostringstream text;
    text << CountChanges(changes, "became-ost") << " became OST users, "
         << CountChanges(changes, "stopped-ost") << " stopped being one, "
         << CountChanges(changes, "new") << " new, " << CountChanges(changes, "gone") << " gone, "
         << CountChanges(changes, "newly-fails") << " newly failing";
    return text.str();
}

}  // namespace velmoran::cli
