#include "tools/orggen/OrgGen.h"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/emulatedserver/ServerDatabase.h"
#include "tools/ldif/Ldif.h"

namespace velmoran::orggen {

using ldif::Base64;
using ldif::LdifLine;

namespace {

constexpr const char* kBaseDn = "dc=velmoran,dc=test";
constexpr const char* kPeopleDn = "ou=People,dc=velmoran,dc=test";
constexpr const char* kRecipients = "/o=Velmoran/ou=First Administrative Group/cn=Recipients/cn=";
constexpr const char* kTop = "Top of Information Store";

constexpr const char* kKindNames[kKindCount] = {"ost",       "nonost",  "hidden",     "notop",
                                                "cased",     "noadmin", "rootfail",   "hierfail",
                                                "duplicate", "nocn",    "nolegacydn", "unicode"};

// splitmix64: a fixed, portable sequence for a seed (the standard distributions are not).
class Random {
public:
    explicit Random(std::uint64_t seed) : m_state(seed) {}
    std::uint64_t Next() {
        std::uint64_t z = (m_state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    std::size_t Below(std::size_t n) { return n ? static_cast<std::size_t>(Next() % n) : 0; }
    double Unit() { return static_cast<double>(Next() >> 11) * (1.0 / 9007199254740992.0); }
    std::string Bytes(std::size_t n) {
        std::string out;
        while (out.size() < n) {
            const std::uint64_t v = Next();
            for (int i = 0; i < 8 && out.size() < n; ++i)
                out += static_cast<char>((v >> (8 * i)) & 0xFF);
        }
        return out;
    }

private:
    std::uint64_t m_state;
};

const char* const kGiven[] = {"Anna",   "Bruno", "Chloé", "Daniel", "Elif",  "Fabian", "Grete",
                              "Hannes", "Inès",  "Jonas", "Katja",  "Lukas", "Maja",   "Niklas",
                              "Olga",   "Paul",  "Ronja", "Sören",  "Tanja", "Urs",    "Vera",
                              "Wim",    "Xenia", "Yusuf", "Zoë"};
const char* const kSurname[] = {"Albrecht", "Bergström", "Castillo", "Dubois",  "Eriksen",
                                "Fischer",  "García",    "Hoffmann", "Ivanova", "Jensen",
                                "Keller",   "Lindqvist", "Müller",   "Nowak",   "Øster",
                                "Petersen", "Quintero",  "Rossi",    "Schäfer", "Thompson",
                                "Ullmann",  "Vogel",     "Weiß",     "Yilmaz",  "Zimmer"};
// Names outside Latin-1: Cyrillic, Greek, Polish, Vietnamese, Japanese.
const char* const kWide[] = {
    "Ярослава Ковальчук", "Δημήτρης Παπαδόπουλος", "Łukasz Wiśniewski", "Nguyễn Văn An",
    "山田 太郎",          "Ольга Смирнова",        "Σοφία Νικολάου"};
const char* const kWideKey[] = {"ярослава", "δημήτρης", "łukasz", "nguyễn",
                                "山田",     "ольга",    "σοφία"};

const char* const kRootFolders[] = {"Common Views", "Deferred Action", "Finder", "Views"};
const char* const kTopFolders[] = {"Inbox", "Sent Items", "Deleted Items"};

// A stream of its own, so that an organisation without localized mailboxes draws the same
// numbers as one generated before localization existed.
constexpr std::uint64_t kLocalizationStream = 0x10CA112EDULL;
// The same for the cloud: which mailboxes are remote, and the users' ids.
constexpr std::uint64_t kRemoteStream = 0xC10D0E11ULL;
constexpr std::uint64_t kCloudIdStream = 0x1D5C10D5ULL;

// The organisation's own mail domain: the primary SMTP addresses of its remote mailboxes.
constexpr const char* kMailDomain = "velmoran.test";
constexpr const char* kRemoteUserMailbox = "2147483648";
// Of the remote mailboxes, the share the cloud does not know, and after those the share it
// knows without a mailbox there.
constexpr double kCloudUnknownShare = 0.05;
constexpr double kCloudNotEnabledShare = 0.05;
constexpr const char* kLoginFailed = "  -Login failed.";

// What the scan makes of a mailbox of this kind: "ost", "nonost" or an error suffix.
std::string Outcome(Kind kind) {
    switch (kind) {
        case Kind::NonOst:
            return "nonost";
        case Kind::NoTop:
        case Kind::CasedTop:
            return "  -Failed to open folder.";
        case Kind::NoAdminRight:
            return kLoginFailed;
        case Kind::RootFails:
            return "  -Failed to get Root Container";
        case Kind::HierarchyFails:
            return "  -Failed to get Hierarchy Table";
        default:
            return "ost";
    }
}

Kind Pick(Random& random, const Mix& mix) {
    double total = 0;
    for (double s : mix.share) total += s;
    double r = random.Unit() * total;
    for (int k = 0; k < kKindCount; ++k) {
        if (r < mix.share[k]) return static_cast<Kind>(k);
        r -= mix.share[k];
    }
    for (int k = kKindCount - 1; k >= 0; --k) {
        if (mix.share[k] > 0) return static_cast<Kind>(k);
    }
    return Kind::Ost;
}

std::string SshaPassword(const std::string& password, std::uint64_t seed) {
    Random random(seed ^ 0x5A17C0FFEEULL);
    const std::string salt = random.Bytes(8);
    const std::string input = password + salt;
    std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
    SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data());
    return "{SSHA}" +
           Base64(std::string(reinterpret_cast<const char*>(digest.data()), digest.size()) + salt);
}

// What a scan makes of the mailbox, wherever it lives. Graph files the kinds a remote mailbox
// may be of as the organisation's own server does: the IPM subtree with or without the
// identifier; none (or only a lookalike of another case) "-Failed to open folder."; access
// denied (403) "-Login failed.".
std::string MailboxOutcome(const Mailbox& box) {
    if (box.cloud == Cloud::NotEnabled || box.cloud == Cloud::Unknown) return kLoginFailed;
    return Outcome(box.kind);
}

// The kinds of mailbox that may live in Exchange Online: a root or hierarchy that does not
// open is a fault of the organisation's own server, and a duplicate follows its original.
bool MayBeRemote(Kind kind) {
    return kind != Kind::RootFails && kind != Kind::HierarchyFails && kind != Kind::DuplicateDn &&
           kind != Kind::NoLegacyDn;
}

Cloud RemoteState(Random& remote) {
    const double r = remote.Unit();
    if (r < kCloudUnknownShare) return Cloud::Unknown;
    if (r < kCloudUnknownShare + kCloudNotEnabledShare) return Cloud::NotEnabled;
    return Cloud::Mailbox;
}

// Why a mailbox of this state files under Errors (ExpectedLists::errorCauses).
std::string ErrorCause(const Mailbox* box) {
    if (!box) return "no-mailbox";
    if (box->cloud == Cloud::NotEnabled) return "cloud-not-enabled";
    if (box->cloud == Cloud::Unknown) return "cloud-unknown";
    switch (box->kind) {
        case Kind::NoAdminRight:
            return "admin-refused";
        case Kind::RootFails:
            return "root-fails";
        default:
            return "hierarchy-fails";
    }
}

void File(ExpectedLists& lists, const std::string& row, const Mailbox* box) {
    const std::string outcome = box ? MailboxOutcome(*box) : kLoginFailed;
    if (outcome == "ost") {
        lists.ost.push_back(row);
    } else if (outcome == "nonost") {
        lists.nonOst.push_back(row);
    } else if (outcome == "  -Failed to open folder.") {
        lists.nonOst.push_back(row + outcome);
    } else {
        lists.errors.push_back(row + outcome);
        lists.errorCauses.push_back(ErrorCause(box));
    }
}

std::string Guid(Random& random) {
    const std::uint64_t a = random.Next();
    const std::uint64_t b = random.Next();
    char text[40];
    std::snprintf(text, sizeof text, "%08llx-%04llx-4%03llx-%04llx-%012llx",
                  static_cast<unsigned long long>(a >> 32),
                  static_cast<unsigned long long>((a >> 16) & 0xFFFF),
                  static_cast<unsigned long long>(a & 0xFFF),
                  static_cast<unsigned long long>(0x8000 | ((b >> 48) & 0x3FFF)),
                  static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFULL));
    return text;
}

// A hybrid's tenant: a user for each remote mailbox the cloud knows, in directory order, under
// the address the directory gives it.
void AddHybridUsers(Organisation& org, Random& ids) {
    for (std::size_t i = 0; i < org.mailboxes.size(); ++i) {
        Mailbox& box = org.mailboxes[i];
        if (box.cloud != Cloud::Mailbox && box.cloud != Cloud::NotEnabled) continue;
        CloudUser user;
        user.id = Guid(ids);
        user.userPrincipalName = box.smtpAddress;
        user.mail = box.smtpAddress;
        user.displayName = box.displayName;
        if (box.cloud == Cloud::Mailbox) user.mailbox = i;
        if (box.kind == Kind::Hidden) user.showInAddressList = false;
        org.cloudUsers.push_back(std::move(user));
    }
}

// What a recipient of the mix is in a cloud-only tenant (no directory: no cn, no
// legacyExchangeDN, no duplicates, no faults of an own server). Every user is
// <account>@<tenant>.onmicrosoft.com.
//   ost, nonost, unicode, notop, cased, noadmin: a user with that mailbox, filed as on a server;
//   hidden: its mailbox hidden from the address lists (showInAddressList false), listed;
//   nocn: a disabled account (accountEnabled false) with its mailbox, listed;
//   nolegacydn: a user without a mailbox (mail null), not listed;
//   duplicate, rootfail, hierfail: a user with a mail but no mailbox in Exchange Online
//     (Graph: MailboxNotEnabledForRESTAPI), "-Login failed.".
void AddCloudOnlyUsers(Organisation& org, const std::string& domain, Random& ids) {
    for (Recipient& r : org.recipients) {
        if (r.group) continue;
        CloudUser user;
        user.id = Guid(ids);
        user.userPrincipalName = r.account + "@" + domain;
        const bool ownMailbox = r.hasMailbox && r.kind != Kind::DuplicateDn;
        user.displayName = ownMailbox ? org.mailboxes[r.mailbox].displayName : r.account;
        if (r.kind != Kind::NoLegacyDn) user.mail = user.userPrincipalName;
        if (ownMailbox) {
            Mailbox& box = org.mailboxes[r.mailbox];
            box.smtpAddress = user.userPrincipalName;
            box.cloud = r.kind == Kind::RootFails || r.kind == Kind::HierarchyFails
                            ? Cloud::NotEnabled
                            : Cloud::Mailbox;
            if (box.cloud == Cloud::Mailbox) user.mailbox = r.mailbox;
        }
        if (r.kind == Kind::Hidden) user.showInAddressList = false;
        if (r.kind == Kind::NoCn) user.accountEnabled = false;
        org.cloudUsers.push_back(std::move(user));
    }
}

bool WriteLines(const std::filesystem::path& file, const std::vector<std::string>& lines) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    for (const std::string& line : lines) out << line << '\n';
    out.flush();
    return static_cast<bool>(out);
}

}  // namespace

const char* const kLocalizedTops[3] = {"Oberste Ebene des Informationsspeichers",
                                       "Partie supérieure de la banque d'informations",
                                       "Верхний уровень хранилища информации"};

bool ValidTenantName(std::string_view tenant) {
    return !tenant.empty() && tenant.size() <= 40 &&
           std::all_of(tenant.begin(), tenant.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

const char* KindName(Kind kind) {
    return kKindNames[static_cast<int>(kind)];
}

bool ParseMix(std::string_view text, Mix& mix, std::string& error) {
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        const std::size_t eq = item.find('=');
        if (eq == std::string_view::npos) {
            error = "mix item without '=': " + std::string(item);
            return false;
        }
        const std::string name(item.substr(0, eq));
        const std::string value(item.substr(eq + 1));
        int index = -1;
        for (int k = 0; k < kKindCount; ++k) {
            if (name == kKindNames[k]) index = k;
        }
        if (index < 0) {
            error = "unknown mix kind: " + name;
            return false;
        }
        char* end = nullptr;
        const double share = std::strtod(value.c_str(), &end);
        if (value.empty() || !end || *end != '\0' || !(share >= 0) || share > 1e9) {
            error = "bad share for " + name + ": " + value;
            return false;
        }
        mix.share[index] = share;
    }
    double total = 0;
    for (double s : mix.share) total += s;
    if (total <= 0) {
        error = "the mix leaves no kind";
        return false;
    }
    return true;
}

Organisation Build(const Options& options) {
    Organisation org;
    org.server = options.server;
    org.cloudOnly = options.cloudOnly;
    Random random(options.seed);
    Random localization(options.seed ^ kLocalizationStream);
    Random remote(options.seed ^ kRemoteStream);
    Random ids(options.seed ^ kCloudIdStream);

    Recipient admin;
    admin.account = "administrator";
    admin.cn = "Administrator";
    admin.legacyDn = std::string(kRecipients) + "administrator";
    admin.kind = Kind::NonOst;
    admin.hasMailbox = true;
    admin.mailbox = 0;
    Mailbox adminBox;
    adminBox.legacyDn = *admin.legacyDn;
    adminBox.account = "administrator";
    adminBox.displayName = "Administrator";
    adminBox.kind = Kind::NonOst;
    adminBox.topPosition = 2;
    org.mailboxes.push_back(std::move(adminBox));
    org.recipients.push_back(admin);

    const std::size_t groups = std::min<std::size_t>(20, 2 + options.size / 1000);
    const std::size_t stride = std::max<std::size_t>(1, options.size / groups);
    std::size_t groupsMade = 0;

    for (std::size_t i = 0; i < options.size; ++i) {
        char account[32];
        std::snprintf(account, sizeof account, "u%06zu", i + 1);
        Recipient r;
        r.account = account;
        r.kind = Pick(random, options.mix);
        const std::string given = kGiven[random.Below(std::size(kGiven))];
        const std::string surname = kSurname[random.Below(std::size(kSurname))];
        std::string cn = given + " " + surname + " " + std::to_string(i + 1);
        std::string dn = std::string(kRecipients) + account;
        Kind folderKind = r.kind;
        if (r.kind == Kind::BeyondLatin1) {
            const std::size_t w = random.Below(std::size(kWide));
            cn = std::string(kWide[w]) + " " + std::to_string(i + 1);
            dn = std::string(kRecipients) + kWideKey[w] + std::to_string(i + 1);
            folderKind = random.Below(2) ? Kind::Ost : Kind::NonOst;
        }
        if (r.kind == Kind::Hidden || r.kind == Kind::NoCn) folderKind = Kind::Ost;
        if (r.kind != Kind::NoCn) r.cn = cn;
        if (r.kind == Kind::Hidden) {
            r.hidden = true;
        } else {
            switch (random.Below(3)) {
                case 0:
                    r.hidden = false;
                    break;
                default:
                    break;  // absent
            }
        }
        if (r.kind == Kind::DuplicateDn) {
            const std::size_t target = random.Below(org.mailboxes.size());
            r.legacyDn = org.mailboxes[target].legacyDn;
            r.mailbox = target;
            r.hasMailbox = true;
        } else if (r.kind != Kind::NoLegacyDn) {
            r.legacyDn = dn;
            Mailbox box;
            box.legacyDn = dn;
            box.account = account;
            box.displayName = cn;
            box.kind = folderKind;
            box.topPosition = static_cast<int>(random.Below(std::size(kRootFolders) + 1));
            box.ostId = random.Bytes(16);
            // Which of the two near-misses a cased row gets.
            if (folderKind == Kind::CasedTop) box.topPosition += random.Below(2) ? 100 : 0;
            if ((folderKind == Kind::Ost || folderKind == Kind::NonOst) &&
                options.localizedShare > 0 && localization.Unit() < options.localizedShare) {
                box.localizedTop = kLocalizedTops[localization.Below(std::size(kLocalizedTops))];
            }
            if (!options.cloudOnly && options.remoteShare > 0 && MayBeRemote(r.kind) &&
                remote.Unit() < options.remoteShare) {
                box.cloud = RemoteState(remote);
                box.smtpAddress = std::string(account) + "@" + kMailDomain;
            }
            r.mailbox = org.mailboxes.size();
            r.hasMailbox = true;
            org.mailboxes.push_back(std::move(box));
        }
        org.recipients.push_back(std::move(r));

        if (groupsMade < groups && i % stride == stride / 2) {
            Recipient g;
            g.account = "grp" + std::to_string(++groupsMade);
            g.group = true;
            g.cn = "Group " + std::to_string(groupsMade);
            g.legacyDn = std::string(kRecipients) + g.account;
            org.recipients.push_back(std::move(g));
        }
    }
    if (options.cloudOnly) {
        AddCloudOnlyUsers(org, options.tenant + ".onmicrosoft.com", ids);
    } else if (options.remoteShare > 0) {
        AddHybridUsers(org, ids);
    }
    return org;
}

std::string HomeServerName(const std::string& server) {
    return "/o=Velmoran/ou=Exchange Administrative Group (FYDIBOHF23SPDLT)/cn=Configuration/"
           "cn=Servers/cn=" +
           server;
}

std::string HomeDatabase(std::size_t mailbox) {
    return std::string("CN=Mailbox Database ") + (mailbox % 2 ? "02" : "01") +
           ",CN=Databases,CN=Exchange Administrative Group (FYDIBOHF23SPDLT),CN=Administrative "
           "Groups,CN=Velmoran,CN=Microsoft Exchange,CN=Services,CN=Configuration,dc=velmoran,"
           "dc=test";
}

ExpectedLists Expected(const Organisation& org) {
    ExpectedLists lists;
    if (org.cloudOnly) {
        for (const CloudUser& u : org.cloudUsers) {
            if (!u.mail) continue;
            File(lists, *u.mail, u.mailbox ? &org.mailboxes[*u.mailbox] : nullptr);
        }
        return lists;
    }
    for (const Recipient& r : org.recipients) {
        if (r.group || !r.cn || !r.legacyDn || r.hidden.value_or(false)) continue;
        File(lists, *r.legacyDn, r.hasMailbox ? &org.mailboxes[r.mailbox] : nullptr);
    }
    return lists;
}

void WriteLdif(const Organisation& org, const Options& options, std::ostream& out) {
    out << "dn: " << kBaseDn
        << "\nobjectClass: top\nobjectClass: dcObject\nobjectClass: organization\n"
        << "dc: velmoran\no: Velmoran Demo\n\n";
    out << "dn: " << kPeopleDn
        << "\nobjectClass: top\nobjectClass: organizationalUnit\nou: People\n\n";
    for (const Recipient& r : org.recipients) {
        out << "dn: uid=" << r.account << ',' << kPeopleDn
            << "\nobjectClass: top\nobjectClass: velmoranRecipient\n"
            << "uid: " << r.account << "\nobjectCategory: " << (r.group ? "group" : "person")
            << '\n';
        if (r.cn) out << LdifLine("cn", *r.cn) << '\n';
        out << "sAMAccountName: " << r.account << "\nmailNickname: " << r.account << '\n';
        if (r.legacyDn) out << LdifLine("legacyExchangeDN", *r.legacyDn) << '\n';
        if (r.hidden)
            out << "msExchHideFromAddressLists: " << (*r.hidden ? "TRUE" : "FALSE") << '\n';
        if (r.hasMailbox && org.mailboxes[r.mailbox].cloud == Cloud::None) {
            const Mailbox& box = org.mailboxes[r.mailbox];
            out << LdifLine("displayName", box.displayName) << '\n'
                << LdifLine("msExchHomeServerName", HomeServerName(org.server)) << '\n'
                << LdifLine("homeMDB", HomeDatabase(r.mailbox)) << '\n';
        }
        if (r.hasMailbox && org.mailboxes[r.mailbox].cloud != Cloud::None) {
            const Mailbox& box = org.mailboxes[r.mailbox];
            out << "mail: " << box.smtpAddress
                << "\nmsExchRecipientTypeDetails: " << kRemoteUserMailbox
                << "\ntargetAddress: SMTP:" << box.account << '@' << options.tenant
                << ".mail.onmicrosoft.com\n";
        }
        if (r.account == "administrator") {
            out << "userPassword: " << SshaPassword(options.adminPassword, options.seed) << '\n';
        }
        out << '\n';
    }
}

namespace {

// The mailboxes of one side (the own server's, or the cloud's) into a server database.
bool WriteMailboxes(const Organisation& org, const std::filesystem::path& file,
                    const std::string& serverName, bool cloud, std::string& error) {
    auto b = messaging::ServerBuilder::Create(file, serverName, error);
    if (!b) return false;
    for (const Mailbox& box : org.mailboxes) {
        if (cloud ? box.cloud != Cloud::Mailbox : box.cloud != Cloud::None) continue;
        messaging::MailboxSwitches switches;
        switches.denyAdmin = box.kind == Kind::NoAdminRight;
        switches.failRoot = box.kind == Kind::RootFails;
        switches.failHierarchy = box.kind == Kind::HierarchyFails;
        const std::int64_t id = b->AddMailbox(box.legacyDn, box.account, box.displayName, switches);
        if (id == 0) {
            error = b->Error();
            return false;
        }
        const std::int64_t root = b->RootFolder(id);
        const int position = box.topPosition % 100;
        const std::string topName = !box.localizedTop.empty()    ? box.localizedTop
                                    : box.kind != Kind::CasedTop ? kTop
                                    : box.topPosition >= 100     ? "Top of information store"
                                                                 : "Top of Information Store ";
        bool ok = true;
        for (int i = 0; i <= static_cast<int>(std::size(kRootFolders)); ++i) {
            if (i == position && box.kind != Kind::NoTop) {
                const bool ost = box.kind != Kind::NonOst;
                const std::int64_t top =
                    b->AddFolder(id, root, topName, ost ? std::optional(box.ostId) : std::nullopt);
                ok = ok && top != 0;
                // The near-miss names of CasedTop are lookalike folders, not the subtree: the
                // mailbox has none, and is filed as the exact comparison of names files it.
                if (box.kind != Kind::CasedTop) ok = ok && b->MarkIpmSubtree(top);
                for (const char* name : kTopFolders) ok = ok && b->AddFolder(id, top, name) != 0;
            }
            if (i < static_cast<int>(std::size(kRootFolders)))
                ok = ok && b->AddFolder(id, root, kRootFolders[i]) != 0;
        }
        if (!ok) {
            error = b->Error();
            return false;
        }
    }
    // The cloud is reached with the application's own permission, no administrator's logon.
    if ((!cloud && !b->AddAdministrator("administrator")) || !b->Commit()) {
        error = b->Error();
        return false;
    }
    return true;
}

}  // namespace

bool WriteServerDatabase(const Organisation& org, const std::filesystem::path& file,
                         std::string& error) {
    return WriteMailboxes(org, file, org.server, false, error);
}

bool WriteCloudDatabase(const Organisation& org, const std::filesystem::path& file,
                        std::string& error) {
    return WriteMailboxes(org, file, "outlook.office365.com", true, error);
}

void WriteCloudUsers(const Organisation& org, std::ostream& out) {
    nlohmann::ordered_json users = nlohmann::ordered_json::array();
    for (const CloudUser& u : org.cloudUsers) {
        nlohmann::ordered_json user;
        user["id"] = u.id;
        user["userPrincipalName"] = u.userPrincipalName;
        user["mail"] = u.mail ? nlohmann::ordered_json(*u.mail) : nullptr;
        user["displayName"] = u.displayName;
        user["mailbox"] =
            u.mailbox ? nlohmann::ordered_json(org.mailboxes[*u.mailbox].account) : nullptr;
        if (u.showInAddressList) user["showInAddressList"] = *u.showInAddressList;
        user["accountEnabled"] = u.accountEnabled;
        users.push_back(std::move(user));
    }
    // One user a line: a file of 100,000 users stays readable and diffable.
    out << "{\"users\": [\n";
    for (std::size_t i = 0; i < users.size(); ++i)
        out << users[i].dump() << (i + 1 < users.size() ? ",\n" : "\n");
    out << "]}\n";
}

namespace {

bool MakeDirectory(const std::filesystem::path& dir, std::string& error) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) error = "cannot make " + dir.string() + ": " + ec.message();
    return !ec;
}

// cloud/server.sqlite and cloud/users.json.
bool WriteCloud(const Organisation& org, const std::filesystem::path& dir, std::string& error) {
    if (!MakeDirectory(dir, error) || !WriteCloudDatabase(org, dir / "server.sqlite", error))
        return false;
    std::ofstream users(dir / "users.json", std::ios::binary | std::ios::trunc);
    WriteCloudUsers(org, users);
    users.flush();
    if (!users) {
        error = "cannot write " + (dir / "users.json").string();
        return false;
    }
    return true;
}

bool WriteExpected(const Organisation& org, const std::filesystem::path& dir, std::string& error) {
    const ExpectedLists lists = Expected(org);
    if (!WriteLines(dir / "expected-ost.txt", lists.ost) ||
        !WriteLines(dir / "expected-nonost.txt", lists.nonOst) ||
        !WriteLines(dir / "expected-errors.txt", lists.errors) ||
        !WriteLines(dir / "expected-causes.txt", lists.errorCauses)) {
        error = "cannot write the expected lists in " + dir.string();
        return false;
    }
    return true;
}

}  // namespace

bool Generate(const Options& options, const std::filesystem::path& dir, std::string& error) {
    if (!ValidTenantName(options.tenant)) {
        error = "not a tenant name (lower-case letters and digits): " + options.tenant;
        return false;
    }
    if (options.cloudOnly) {
        const Organisation org = Build(options);
        return MakeDirectory(dir, error) && WriteCloud(org, dir / "cloud", error) &&
               WriteExpected(org, dir, error);
    }
    const std::optional<std::string> serverFile = messaging::ServerFileName(options.server);
    if (!serverFile) {
        error = "not a host name: " + options.server;
        return false;
    }
    if (!MakeDirectory(dir / "servers", error)) return false;
    const Organisation org = Build(options);
    {
        std::ofstream ldif(dir / "directory.ldif", std::ios::binary | std::ios::trunc);
        WriteLdif(org, options, ldif);
        ldif.flush();
        if (!ldif) {
            error = "cannot write " + (dir / "directory.ldif").string();
            return false;
        }
    }
    if (!WriteServerDatabase(org, dir / "servers" / *serverFile, error)) return false;
    if (options.remoteShare > 0 && !WriteCloud(org, dir / "cloud", error)) return false;
    return WriteExpected(org, dir, error);
}

}  // namespace velmoran::orggen
