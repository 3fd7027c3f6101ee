#include "tools/orggen/OrgGen.h"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>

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

// What the scan makes of a mailbox of this kind: "ost", "nonost" or an error suffix.
std::string Outcome(Kind kind) {
    switch (kind) {
        case Kind::NonOst:
            return "nonost";
        case Kind::NoTop:
        case Kind::CasedTop:
            return "  -Failed to open folder.";
        case Kind::NoAdminRight:
            return "  -Login failed.";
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
    Random random(options.seed);
    Random localization(options.seed ^ kLocalizationStream);

    Recipient admin;
    admin.account = "administrator";
    admin.cn = "Administrator";
    admin.legacyDn = std::string(kRecipients) + "administrator";
    admin.kind = Kind::NonOst;
    admin.hasMailbox = true;
    admin.mailbox = 0;
    org.mailboxes.push_back(
        {*admin.legacyDn, "administrator", "Administrator", Kind::NonOst, 2, {}, {}});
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
    return org;
}

ExpectedLists Expected(const Organisation& org) {
    ExpectedLists lists;
    for (const Recipient& r : org.recipients) {
        if (r.group || !r.cn || !r.legacyDn || r.hidden.value_or(false)) continue;
        const std::string outcome =
            r.hasMailbox ? Outcome(org.mailboxes[r.mailbox].kind) : "  -Login failed.";
        if (outcome == "ost") {
            lists.ost.push_back(*r.legacyDn);
        } else if (outcome == "nonost") {
            lists.nonOst.push_back(*r.legacyDn);
        } else if (outcome == "  -Failed to open folder.") {
            lists.nonOst.push_back(*r.legacyDn + outcome);
        } else {
            lists.errors.push_back(*r.legacyDn + outcome);
        }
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
        if (r.account == "administrator") {
            out << "userPassword: " << SshaPassword(options.adminPassword, options.seed) << '\n';
        }
        out << '\n';
    }
}

bool WriteServerDatabase(const Organisation& org, const std::filesystem::path& file,
                         std::string& error) {
    auto b = messaging::ServerBuilder::Create(file, org.server, error);
    if (!b) return false;
    std::size_t index = 0;
    for (const Mailbox& box : org.mailboxes) {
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
        ++index;
    }
    if (!b->AddAdministrator("administrator") || !b->Commit()) {
        error = b->Error();
        return false;
    }
    return true;
}

bool Generate(const Options& options, const std::filesystem::path& dir, std::string& error) {
    const std::optional<std::string> serverFile = messaging::ServerFileName(options.server);
    if (!serverFile) {
        error = "not a host name: " + options.server;
        return false;
    }
    std::error_code ec;
    std::filesystem::create_directories(dir / "servers", ec);
    if (ec) {
        error = "cannot make " + (dir / "servers").string() + ": " + ec.message();
        return false;
    }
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
    const ExpectedLists lists = Expected(org);
    if (!WriteLines(dir / "expected-ost.txt", lists.ost) ||
        !WriteLines(dir / "expected-nonost.txt", lists.nonOst) ||
        !WriteLines(dir / "expected-errors.txt", lists.errors)) {
        error = "cannot write the expected lists in " + dir.string();
        return false;
    }
    return true;
}

}  // namespace velmoran::orggen
