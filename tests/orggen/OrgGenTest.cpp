// The generated organisation: determinism, the LDIF's form, and the expected lists checked
// against what the messaging subsystem really answers for every listed mailbox.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "platform/com/WideString.h"
#include "platform/emulatedserver/EmulatedTransport.h"
#include "platform/emulatedserver/ServerDatabase.h"
#include "platform/messaging/Mapi.h"
#include "tests/messaging/Classify.h"
#include "tests/support/TempDir.h"
#include "tools/ldif/Ldif.h"
#include "tools/orggen/OrgGen.h"

namespace {

using velmoran::orggen::Cloud;
using velmoran::orggen::Kind;
using velmoran::orggen::Options;
using velmoran::testing::ReadFileBytes;
using velmoran::testing::TempDir;

std::string Base64Decode(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        const int v = value(c);
        if (v < 0) continue;
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return out;
}

// The entries of an LDIF text: attribute name to its values, in file order.
using Entry = std::multimap<std::string, std::string>;
std::vector<Entry> ParseLdif(const std::string& text) {
    std::vector<Entry> entries;
    Entry current;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) {
            if (!current.empty()) entries.push_back(std::move(current));
            current.clear();
            continue;
        }
        const std::size_t colon = line.find(':');
        EXPECT_NE(colon, std::string::npos) << line;
        if (colon == std::string::npos) continue;
        const std::string name = line.substr(0, colon);
        if (line.compare(colon, 3, ":: ") == 0) {
            current.emplace(name, Base64Decode(line.substr(colon + 3)));
        } else {
            EXPECT_EQ(line.compare(colon, 2, ": "), 0) << line;
            current.emplace(name, line.substr(colon + 2));
        }
    }
    if (!current.empty()) entries.push_back(std::move(current));
    return entries;
}

std::optional<std::string> Single(const Entry& e, const std::string& name) {
    auto it = e.find(name);
    if (it == e.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

std::string Sha256(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// Every row of every table of a server database, in key order, as text: what the database
// holds, whatever the library's page layout.
std::string DatabaseText(const std::filesystem::path& file) {
    sqlite3* db = nullptr;
    std::string text;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return "<unreadable>";
    }
    for (const char* table : {"settings", "mailboxes", "folders", "admins"}) {
        text += std::string("[") + table + "]\n";
        sqlite3_stmt* stmt = nullptr;
        const std::string sql = std::string("SELECT * FROM ") + table + " ORDER BY 1";
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
            text += "<no table>\n";
            continue;
        }
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
                const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, c));
                const int size = sqlite3_column_bytes(stmt, c);
                if (sqlite3_column_type(stmt, c) == SQLITE_NULL) {
                    text += "NULL";
                } else {
                    text += std::to_string(sqlite3_column_type(stmt, c)) + ":";
                    for (int i = 0; i < size; ++i) text += static_cast<char>(bytes[i]);
                }
                text += '|';
            }
            text += '\n';
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return text;
}

// Every kind present at least a few times in a small organisation.
Options SmallOptions(std::uint64_t seed) {
    Options options;
    options.seed = seed;
    options.size = 400;
    options.server = "exch01.velmoran.test";
    for (double& share : options.mix.share) share = 1;
    return options;
}

TEST(OrgGen, SameSeedSameOrganisationOtherSeedAnother) {
    TempDir a, b, c;
    std::string error;
    ASSERT_TRUE(velmoran::orggen::Generate(SmallOptions(11), a.Path(), error)) << error;
    ASSERT_TRUE(velmoran::orggen::Generate(SmallOptions(11), b.Path(), error)) << error;
    ASSERT_TRUE(velmoran::orggen::Generate(SmallOptions(12), c.Path(), error)) << error;
    for (const char* file :
         {"directory.ldif", "expected-ost.txt", "expected-nonost.txt", "expected-errors.txt"}) {
        SCOPED_TRACE(file);
        EXPECT_EQ(ReadFileBytes(a / file), ReadFileBytes(b / file));
        EXPECT_NE(ReadFileBytes(a / file), ReadFileBytes(c / file));
    }
}

TEST(OrgGen, LdifHasTheDirectorysForm) {
    Options options = SmallOptions(3);
    options.adminPassword = "Kl4r-Text-Pw";
    const auto org = velmoran::orggen::Build(options);
    std::ostringstream out;
    velmoran::orggen::WriteLdif(org, options, out);
    const std::string text = out.str();
    EXPECT_EQ(
        text.rfind(
            "dn: dc=velmoran,dc=test\nobjectClass: top\nobjectClass: dcObject\nobjectClass: "
            "organization\n"
            "dc: velmoran\no: Velmoran Demo\n\n"
            "dn: ou=People,dc=velmoran,dc=test\nobjectClass: top\nobjectClass: organizationalUnit\n"
            "ou: People\n\n",
            0),
        0u);
    for (unsigned char c : text) ASSERT_LT(c, 0x80) << "values beyond ASCII must be base64";
    EXPECT_EQ(text.find(options.adminPassword), std::string::npos);

    const std::vector<Entry> entries = ParseLdif(text);
    ASSERT_GT(entries.size(), 2u);
    int groups = 0, noCn = 0, noDn = 0, hidden = 0, shownFalse = 0, wide = 0;
    std::set<std::string> uids;
    for (std::size_t i = 2; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        const std::string uid = Single(e, "uid").value_or("");
        EXPECT_EQ(Single(e, "dn"), "uid=" + uid + ",ou=People,dc=velmoran,dc=test");
        EXPECT_TRUE(uids.insert(uid).second) << uid;
        EXPECT_EQ(e.count("objectClass"), 2u);
        EXPECT_EQ(Single(e, "sAMAccountName"), uid);
        EXPECT_EQ(Single(e, "mailNickname"), uid);
        const std::string category = Single(e, "objectCategory").value_or("");
        EXPECT_TRUE(category == "person" || category == "group") << category;
        groups += category == "group";
        noCn += !Single(e, "cn");
        noDn += !Single(e, "legacyExchangeDN");
        hidden += Single(e, "msExchHideFromAddressLists") == "TRUE";
        shownFalse += Single(e, "msExchHideFromAddressLists") == "FALSE";
        const std::u16string cn = AnsiToWide(Single(e, "cn").value_or(""));
        wide += std::any_of(cn.begin(), cn.end(), [](char16_t ch) { return ch > 0xFF; });
        if (uid == "administrator") {
            EXPECT_EQ(Single(e, "userPassword").value_or("").rfind("{SSHA}", 0), 0u);
            EXPECT_EQ(i, 2u) << "the administrator comes first";
        } else {
            EXPECT_FALSE(Single(e, "userPassword"));
        }
    }
    EXPECT_GE(groups, 2);
    EXPECT_GT(noCn, 0);
    EXPECT_GT(noDn, 0);
    EXPECT_GT(hidden, 0);
    EXPECT_GT(shownFalse, 0);
    EXPECT_GT(wide, 0);
}

// The lists the generator expects are what a scan through the messaging calls finds, for the
// entries the directory search keeps, in directory order.
TEST(OrgGen, ExpectedListsMatchWhatTheServerAnswers) {
    TempDir dir;
    const Options options = SmallOptions(5);
    std::string error;
    ASSERT_TRUE(velmoran::orggen::Generate(options, dir.Path(), error)) << error;

    ::setenv("VELMORAN_MAPI_HOME", dir.Path().c_str(), 1);
    velmoran::messaging::RegisterEmulatedTransport();
    ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
    {
        ComPtr<IProfAdmin> admin;
        ASSERT_EQ(MAPIAdminProfiles(0, admin.Put()), S_OK);
        ASSERT_EQ(admin->CreateProfile("Scan", nullptr, 0, 0), S_OK);
        ComPtr<IMsgServiceAdmin> services;
        ASSERT_EQ(admin->AdminServices("Scan", nullptr, 0, 0, services.Put()), S_OK);
        ASSERT_EQ(services->CreateMsgService("MSEMS", "MSEMS", 0, 0), S_OK);
        ComPtr<IMAPITable> table;
        ASSERT_EQ(services->GetMsgServiceTable(0, table.Put()), S_OK);
        LPSRowSet rows = nullptr;
        ASSERT_EQ(table->QueryRows(1, 0, &rows), S_OK);
        ASSERT_EQ(rows->cRows, 1u);
        MAPIUID uid{};
        std::memcpy(uid.ab, rows->aRow[0].lpProps[0].Value.bin.lpb, 16);
        FreeProws(rows);
        SPropValue values[2] = {};
        values[0].ulPropTag = PR_PROFILE_UNRESOLVED_SERVER;
        values[0].Value.lpszA = const_cast<char*>("EXCH01.velmoran.test");
        values[1].ulPropTag = PR_PROFILE_UNRESOLVED_NAME;
        values[1].Value.lpszA = const_cast<char*>("administrator");
        ASSERT_EQ(services->ConfigureMsgService(&uid, 0, 0, 2, values), S_OK);
    }
    ComPtr<IMAPISession> session;
    ASSERT_EQ(MAPILogonEx(0, u"Scan", nullptr, 0x80000032, session.Put()), S_OK);
    ComPtr<IMsgStore> defaultStore;
    {
        ComPtr<IMAPITable> table;
        ASSERT_EQ(session->GetMsgStoresTable(0, table.Put()), S_OK);
        LPSRowSet rows = nullptr;
        ASSERT_EQ(table->QueryRows(1, 0, &rows), S_OK);
        ASSERT_EQ(rows->cRows, 1u);
        const SBinary& id = rows->aRow[0].lpProps[0].Value.bin;
        ASSERT_EQ(session->OpenMsgStore(0, id.cb, reinterpret_cast<LPENTRYID>(id.lpb), nullptr,
                                        0x110, defaultStore.Put()),
                  S_OK);
        FreeProws(rows);
    }

    std::vector<std::string> ost, nonOst, errors;
    for (const Entry& e : ParseLdif(ReadFileBytes(dir / "directory.ldif"))) {
        const auto dn = Single(e, "legacyExchangeDN");
        if (Single(e, "objectCategory") != "person" || !Single(e, "mailNickname") ||
            !Single(e, "cn") || !dn || Single(e, "msExchHideFromAddressLists") == "TRUE") {
            continue;
        }
        // The server typed as the generator was given it, so the server names itself.
        const std::string outcome =
            velmoran::testing::Classify(session.Get(), defaultStore.Get(), options.server, *dn);
        if (outcome == "ost") {
            ost.push_back(*dn);
        } else if (outcome == "nonost") {
            nonOst.push_back(*dn);
        } else if (outcome == "  -Failed to open folder.") {
            nonOst.push_back(*dn + outcome);
        } else {
            errors.push_back(*dn + outcome);
        }
    }
    defaultStore.Reset();
    session.Reset();
    MAPIUninitialize();
    ::unsetenv("VELMORAN_MAPI_HOME");

    EXPECT_EQ(ost, Lines(ReadFileBytes(dir / "expected-ost.txt")));
    EXPECT_EQ(nonOst, Lines(ReadFileBytes(dir / "expected-nonost.txt")));
    EXPECT_EQ(errors, Lines(ReadFileBytes(dir / "expected-errors.txt")));
    // Each way of failing, and both ways into the non-OST list, are represented.
    const std::string all =
        ReadFileBytes(dir / "expected-errors.txt") + ReadFileBytes(dir / "expected-nonost.txt");
    for (const char* suffix :
         {"  -Login failed.\n", "  -Failed to get Root Container\n",
          "  -Failed to get Hierarchy Table\n", "  -Failed to open folder.\n"}) {
        EXPECT_NE(all.find(suffix), std::string::npos) << suffix;
    }
    // Duplicate names give one entry each.
    std::set<std::string> distinct(ost.begin(), ost.end());
    distinct.insert(nonOst.begin(), nonOst.end());
    distinct.insert(errors.begin(), errors.end());
    EXPECT_LT(distinct.size(), ost.size() + nonOst.size() + errors.size());
}

// The directory server loads the LDIF with the project's schema and keeps the entries in
// file order, the order its subtree searches return them in.
TEST(OrgGen, LdifLoadsIntoTheDirectoryServerInFileOrder) {
    const char* source = std::getenv("VELMORAN_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    const std::filesystem::path schema =
        std::filesystem::path(source) / "tools/dirserver/exchange.schema";
    if (!std::filesystem::exists(schema)) GTEST_SKIP() << "no directory schema at " << schema;
    TempDir dir;
    std::filesystem::create_directory(dir / "db");
    std::ofstream(dir / "slapd.conf") << "include /etc/ldap/schema/core.schema\n"
                                         "include /etc/ldap/schema/cosine.schema\n"
                                         "include /etc/ldap/schema/inetorgperson.schema\n"
                                      << "include " << schema.string() << "\n"
                                      << "modulepath /usr/lib/ldap\nmoduleload back_mdb\n"
                                         "database mdb\nsuffix \"dc=velmoran,dc=test\"\n"
                                      << "directory " << (dir / "db").string() << "\n";
    Options options = SmallOptions(9);
    options.size = 300;
    const auto org = velmoran::orggen::Build(options);
    {
        std::ofstream ldif(dir / "org.ldif", std::ios::binary);
        velmoran::orggen::WriteLdif(org, options, ldif);
    }
    const std::string conf = (dir / "slapd.conf").string();
    const std::string load = "/usr/sbin/slapadd -q -f " + conf + " -l " +
                             (dir / "org.ldif").string() + " >" + (dir / "slapadd.log").string() +
                             " 2>&1";
    ASSERT_EQ(std::system(load.c_str()), 0) << ReadFileBytes(dir / "slapadd.log");
    const std::string dump = "/usr/sbin/slapcat -o ldif-wrap=no -f " + conf + " -l " +
                             (dir / "dump.ldif").string() + " 2>/dev/null";
    ASSERT_EQ(std::system(dump.c_str()), 0);
    auto dns = [](const std::string& text) {
        std::vector<std::string> out;
        for (const std::string& line : Lines(text)) {
            if (line.rfind("dn: ", 0) == 0) out.push_back(line.substr(4));
        }
        return out;
    };
    const std::vector<std::string> written = dns(ReadFileBytes(dir / "org.ldif"));
    EXPECT_EQ(written.size(), org.recipients.size() + 2);
    EXPECT_EQ(dns(ReadFileBytes(dir / "dump.ldif")), written);
}

// Each mailbox's IPM subtree carries the mark. Localized names change neither the directory
// nor the expected lists: a localized mailbox is filed by the state of its marked folder, the
// one an English mailbox would have had under "Top of Information Store".
TEST(OrgGen, TheIpmSubtreeIsMarkedAndLocalizedNamesAreFiledByTheirRealState) {
    TempDir english, localized;
    Options options = SmallOptions(5);
    std::string error;
    ASSERT_TRUE(velmoran::orggen::Generate(options, english.Path(), error)) << error;
    options.localizedShare = 0.5;
    ASSERT_TRUE(velmoran::orggen::Generate(options, localized.Path(), error)) << error;
    for (const char* file :
         {"directory.ldif", "expected-ost.txt", "expected-nonost.txt", "expected-errors.txt"}) {
        SCOPED_TRACE(file);
        EXPECT_EQ(ReadFileBytes(english / file), ReadFileBytes(localized / file));
    }

    const std::string suffix = "  -Failed to open folder.";
    for (const TempDir* dir : {&english, &localized}) {
        const bool isLocalized = dir == &localized;
        SCOPED_TRACE(isLocalized ? "localized" : "english");
        std::shared_ptr<velmoran::messaging::ServerDatabase> db;
        ASSERT_EQ(velmoran::messaging::ServerDatabase::Open(
                      *dir / "servers" / "exch01.velmoran.test.sqlite", db),
                  S_OK);
        std::map<std::string, int> names;
        // The marked folder among the root's children of the mailbox a listed entry names.
        auto marked = [&](const std::string& dn) -> std::optional<velmoran::messaging::FolderRow> {
            velmoran::messaging::MailboxRow box;
            EXPECT_EQ(db->FindMailboxByDn(dn, box), S_OK) << dn;
            std::vector<velmoran::messaging::FolderRow> children;
            EXPECT_EQ(db->Subfolders(box.rootFolder, children), S_OK);
            std::optional<velmoran::messaging::FolderRow> found;
            for (const auto& f : children) {
                if (!f.ipmSubtree) continue;
                EXPECT_FALSE(found) << dn << ": two marked folders";
                found = f;
            }
            return found;
        };
        for (const std::string& dn : Lines(ReadFileBytes(*dir / "expected-ost.txt"))) {
            const auto top = marked(dn);
            ASSERT_TRUE(top) << dn;
            EXPECT_TRUE(top->ostId) << dn;
            ++names[top->displayName];
        }
        for (const std::string& line : Lines(ReadFileBytes(*dir / "expected-nonost.txt"))) {
            const bool failed = line.ends_with(suffix);
            const auto top = marked(failed ? line.substr(0, line.size() - suffix.size()) : line);
            if (failed) {
                // No folder, or a lookalike of another case: there is no subtree to find.
                EXPECT_FALSE(top) << line;
                continue;
            }
            ASSERT_TRUE(top) << line;
            EXPECT_FALSE(top->ostId) << line;
            ++names[top->displayName];
        }
        EXPECT_GT(names["Top of Information Store"], 0);
        for (const char* name : velmoran::orggen::kLocalizedTops) {
            SCOPED_TRACE(name);
            if (isLocalized) {
                EXPECT_GT(names[name], 0);
            } else {
                EXPECT_EQ(names.count(name), 0u);
            }
        }
        EXPECT_EQ(names.size(), isLocalized ? 4u : 1u);
    }
}

// Organisations without a cloud are byte for byte what the generator wrote before it knew of
// clouds (digests taken then), whatever tenant is named: the organisations that tests and demos
// were built on stay what they were.
TEST(OrgGen, WithoutACloudTheOrganisationIsTheOneOfBefore) {
    for (const char* tenant : {"velmoran", "contoso"}) {
        SCOPED_TRACE(tenant);
        TempDir dir;
        Options options = SmallOptions(5);
        options.tenant = tenant;
        std::string error;
        ASSERT_TRUE(velmoran::orggen::Generate(options, dir.Path(), error)) << error;
        EXPECT_EQ(Sha256(ReadFileBytes(dir / "directory.ldif")),
                  "59bef50c37d55721b8ed12985db261789e15ee8ecdf26559ad0557215b644b2c");
        EXPECT_EQ(Sha256(ReadFileBytes(dir / "expected-ost.txt")),
                  "ac2736ac28ef553c1e9d7d77541a6696b68a8a70289538997a8478aa91209cc2");
        EXPECT_EQ(Sha256(ReadFileBytes(dir / "expected-nonost.txt")),
                  "c4437705bc3efc746baad1d9e796b74b6741962c995e546f5c11bd3656fdd4f9");
        EXPECT_EQ(Sha256(ReadFileBytes(dir / "expected-errors.txt")),
                  "6090ed56530e4a7c52e11b67f2a1ffdd64f12c8610e67f6ad9e3b5f5b221348a");
        EXPECT_EQ(Sha256(DatabaseText(dir / "servers" / "exch01.velmoran.test.sqlite")),
                  "1aa79a80b77522e6ad3feb4773f68188be3cab1538feccf30245765ea82b22f5");
        EXPECT_FALSE(std::filesystem::exists(dir / "cloud"));
    }
}

std::vector<std::string> Without(const std::vector<std::string>& list,
                                 const std::set<std::string>& drop) {
    std::vector<std::string> out;
    for (const std::string& row : list)
        if (!drop.count(row)) out.push_back(row);
    return out;
}

nlohmann::json ReadUsers(const std::filesystem::path& file) {
    const nlohmann::json doc = nlohmann::json::parse(ReadFileBytes(file), nullptr, false);
    EXPECT_TRUE(doc.is_object() && doc["users"].is_array()) << file;
    return doc.is_object() ? doc["users"] : nlohmann::json::array();
}

bool InDatabase(velmoran::messaging::ServerDatabase& db, const std::string& dn) {
    velmoran::messaging::MailboxRow row;
    return db.FindMailboxByDn(dn, row) == S_OK;
}

// A hybrid organisation is the same organisation with a share of its mailboxes in the cloud:
// its directory is the one without the option plus the remote mailbox's three attributes on
// their entries, each mailbox lives on one side only, the tenant's users are the remote
// mailboxes the cloud knows, and the lists move only those the cloud cannot open into Errors.
TEST(OrgGen, HybridPutsAShareOfTheMailboxesInTheCloud) {
    TempDir local, hybrid;
    Options options = SmallOptions(5);
    std::string error;
    ASSERT_TRUE(velmoran::orggen::Generate(options, local.Path(), error)) << error;
    options.remoteShare = 0.5;
    options.tenant = "contoso";
    ASSERT_TRUE(velmoran::orggen::Generate(options, hybrid.Path(), error)) << error;
    const auto org = velmoran::orggen::Build(options);

    // The directory: the remote mailbox's lines on the remote entries, and the on-premises
    // home (name, server, database) on the others only.
    const auto without = [](const std::string& ldif, std::initializer_list<const char*> names) {
        std::string stripped;
        for (const std::string& line : Lines(ldif)) {
            bool drop = false;
            for (const char* name : names) drop = drop || line.rfind(name, 0) == 0;
            if (!drop) stripped += line + "\n";
        }
        return stripped;
    };
    const std::string ldif = ReadFileBytes(hybrid / "directory.ldif");
    const std::initializer_list<const char*> home = {
        "displayName:", "msExchHomeServerName: ", "homeMDB: "};
    EXPECT_EQ(without(ldif, {"mail: ", "msExchRecipientTypeDetails: ", "targetAddress: ",
                             "displayName:", "msExchHomeServerName: ", "homeMDB: "}),
              without(ReadFileBytes(local / "directory.ldif"), home));
    const std::vector<Entry> entries = ParseLdif(ldif);
    ASSERT_EQ(entries.size(), org.recipients.size() + 2);
    std::map<Cloud, int> states;
    for (std::size_t i = 0; i < org.recipients.size(); ++i) {
        const auto& r = org.recipients[i];
        const Entry& e = entries[i + 2];
        const bool remote = r.hasMailbox && org.mailboxes[r.mailbox].cloud != Cloud::None;
        SCOPED_TRACE(r.account);
        if (!remote) {
            EXPECT_FALSE(Single(e, "mail") || Single(e, "msExchRecipientTypeDetails") ||
                         Single(e, "targetAddress"));
            if (r.hasMailbox) {
                EXPECT_EQ(Single(e, "msExchHomeServerName"),
                          velmoran::orggen::HomeServerName(org.server));
                EXPECT_EQ(Single(e, "homeMDB"), velmoran::orggen::HomeDatabase(r.mailbox));
            }
            continue;
        }
        EXPECT_FALSE(Single(e, "msExchHomeServerName") || Single(e, "homeMDB"));
        const auto& box = org.mailboxes[r.mailbox];
        EXPECT_EQ(Single(e, "mail"), box.account + "@velmoran.test");
        EXPECT_EQ(Single(e, "msExchRecipientTypeDetails"), "2147483648");
        EXPECT_EQ(Single(e, "targetAddress"),
                  "SMTP:" + box.account + "@contoso.mail.onmicrosoft.com");
        if (r.kind != Kind::DuplicateDn) ++states[box.cloud];
        EXPECT_NE(r.account, "administrator");
        EXPECT_NE(box.kind, Kind::RootFails);
        EXPECT_NE(box.kind, Kind::HierarchyFails);
    }
    for (Cloud state : {Cloud::Mailbox, Cloud::NotEnabled, Cloud::Unknown})
        EXPECT_GT(states[state], 0) << static_cast<int>(state);

    // Each mailbox on one side; the tenant's users the remote ones it knows, in order.
    std::shared_ptr<velmoran::messaging::ServerDatabase> own, cloud;
    ASSERT_EQ(velmoran::messaging::ServerDatabase::Open(
                  hybrid / "servers" / "exch01.velmoran.test.sqlite", own),
              S_OK);
    ASSERT_EQ(velmoran::messaging::ServerDatabase::Open(hybrid / "cloud" / "server.sqlite", cloud),
              S_OK);
    nlohmann::json wantedUsers = nlohmann::json::array();
    for (const auto& box : org.mailboxes) {
        SCOPED_TRACE(box.legacyDn);
        EXPECT_EQ(InDatabase(*own, box.legacyDn), box.cloud == Cloud::None);
        EXPECT_EQ(InDatabase(*cloud, box.legacyDn), box.cloud == Cloud::Mailbox);
        if (box.cloud == Cloud::Mailbox || box.cloud == Cloud::NotEnabled) {
            wantedUsers.push_back({box.smtpAddress, box.cloud == Cloud::Mailbox
                                                        ? nlohmann::json(box.account)
                                                        : nlohmann::json(nullptr)});
        }
    }
    nlohmann::json users = nlohmann::json::array();
    for (const auto& u : ReadUsers(hybrid / "cloud" / "users.json")) {
        EXPECT_EQ(u["mail"], u["userPrincipalName"]);
        users.push_back({u["mail"], u["mailbox"]});
    }
    EXPECT_EQ(users, wantedUsers);

    // The lists: a remote mailbox the cloud cannot open leaves its list for Errors.
    std::set<std::string> failed;
    for (const auto& r : org.recipients) {
        if (r.hasMailbox && r.legacyDn &&
            (org.mailboxes[r.mailbox].cloud == Cloud::NotEnabled ||
             org.mailboxes[r.mailbox].cloud == Cloud::Unknown))
            failed.insert(*r.legacyDn);
    }
    auto lines = [](const TempDir& dir, const char* file) {
        return Lines(ReadFileBytes(dir / file));
    };
    EXPECT_EQ(lines(hybrid, "expected-ost.txt"), Without(lines(local, "expected-ost.txt"), failed));
    const std::string suffix = "  -Failed to open folder.";
    std::set<std::string> failedRows = failed;
    for (const std::string& dn : failed) failedRows.insert(dn + suffix);
    EXPECT_EQ(lines(hybrid, "expected-nonost.txt"),
              Without(lines(local, "expected-nonost.txt"), failedRows));
    std::set<std::string> loginFailed;
    for (const std::string& dn : failed) loginFailed.insert(dn + "  -Login failed.");
    std::vector<std::string> errors = lines(hybrid, "expected-errors.txt");
    EXPECT_EQ(Without(errors, loginFailed), Without(lines(local, "expected-errors.txt"), failed));
    EXPECT_GE(errors.size(), lines(local, "expected-errors.txt").size() + 1);
}

// A cloud-only organisation: no directory, no server of its own; the tenant's users in several
// pages of Graph's /users (100 a page), among them a user without a mailbox, a hidden one, a
// disabled account and a user whose mailbox Exchange Online does not hold; the lists name each
// user with a mail, once, by that mail, in the users' order.
TEST(OrgGen, CloudOnlyListsEveryUserWithAMailInTheTenantsOrder) {
    TempDir dir;
    Options options = SmallOptions(5);
    options.cloudOnly = true;
    options.server.clear();
    std::string error;
    ASSERT_TRUE(velmoran::orggen::Generate(options, dir.Path(), error)) << error;
    EXPECT_FALSE(std::filesystem::exists(dir / "directory.ldif"));
    EXPECT_FALSE(std::filesystem::exists(dir / "servers"));
    std::shared_ptr<velmoran::messaging::ServerDatabase> cloud;
    ASSERT_EQ(velmoran::messaging::ServerDatabase::Open(dir / "cloud" / "server.sqlite", cloud),
              S_OK);

    const std::string suffixes[] = {"  -Login failed.", "  -Failed to open folder."};
    std::map<std::string, std::pair<int, std::size_t>> rows;  // mail -> list, position
    int list = 0;
    for (const char* file : {"expected-ost.txt", "expected-nonost.txt", "expected-errors.txt"}) {
        std::size_t position = 0;
        for (std::string row : Lines(ReadFileBytes(dir / file))) {
            for (const std::string& s : suffixes)
                if (row.ends_with(s)) row.resize(row.size() - s.size());
            EXPECT_TRUE(rows.emplace(row, std::make_pair(list, position++)).second) << row;
        }
        ++list;
    }
    std::set<std::string> ids;
    std::string lastName;
    std::size_t listed = 0, withoutMailbox = 0, hidden = 0, disabled = 0, noMailboxThere = 0;
    std::size_t next[3] = {0, 0, 0};
    for (const auto& u : ReadUsers(dir / "cloud" / "users.json")) {
        const std::string id = u["id"];
        EXPECT_EQ(id.size(), 36u) << id;
        EXPECT_TRUE(ids.insert(id).second) << id;
        // Listed by userPrincipalName or in the file's order: the same order.
        const std::string name = u["userPrincipalName"];
        EXPECT_LT(lastName, name);
        lastName = name;
        EXPECT_TRUE(
            u["userPrincipalName"].get<std::string>().ends_with("@velmoran.onmicrosoft.com"));
        if (u["mail"].is_null()) {
            ++withoutMailbox;
            EXPECT_TRUE(u["mailbox"].is_null());
            continue;
        }
        ++listed;
        const std::string mail = u["mail"];
        const auto it = rows.find(mail);
        ASSERT_NE(it, rows.end()) << mail;
        // In the users' order within each list.
        EXPECT_EQ(it->second.second, next[it->second.first]++) << mail;
        if (u["mailbox"].is_null()) {
            ++noMailboxThere;
            EXPECT_EQ(it->second.first, 2) << mail;
        } else {
            velmoran::messaging::MailboxRow row;
            EXPECT_EQ(cloud->FindMailboxByAccount(u["mailbox"].get<std::string>(), row), S_OK);
        }
        hidden += u.value("showInAddressList", true) == false;
        disabled += u["accountEnabled"] == false;
    }
    EXPECT_EQ(listed, rows.size());
    EXPECT_GT(listed, 300u) << "several pages of users";
    EXPECT_GT(withoutMailbox, 0u);
    EXPECT_GT(hidden, 0u);
    EXPECT_GT(disabled, 0u);
    EXPECT_GT(noMailboxThere, 0u);
}

TEST(OrgGen, MixTextsParseOrFailClearly) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"ost=1", true},
        {"ost=0.5,nonost=2,unicode=0", true},
        {"", true},
        {"ost", false},
        {"nosuch=1", false},
        {"ost=-1", false},
        {"ost=abc", false},
        {"ost=0,nonost=0,hidden=0,notop=0,cased=0,noadmin=0,rootfail=0,hierfail=0,duplicate=0,nocn="
         "0,"
         "nolegacydn=0,unicode=0",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        velmoran::orggen::Mix mix;
        std::string error;
        EXPECT_EQ(velmoran::orggen::ParseMix(c.text, mix, error), c.ok) << error;
        EXPECT_EQ(error.empty(), c.ok);
    }
    velmoran::orggen::Mix onlyOst;
    std::string error;
    ASSERT_TRUE(velmoran::orggen::ParseMix(
        "ost=1,nonost=0,hidden=0,notop=0,cased=0,noadmin=0,rootfail=0,hierfail=0,"
        "duplicate=0,nocn=0,nolegacydn=0,unicode=0",
        onlyOst, error));
    Options options;
    options.size = 50;
    options.mix = onlyOst;
    const auto lists = velmoran::orggen::Expected(velmoran::orggen::Build(options));
    EXPECT_EQ(lists.ost.size(), 50u);
    EXPECT_EQ(lists.nonOst.size(), 1u);  // the administrator's own mailbox
    EXPECT_TRUE(lists.errors.empty());
}

TEST(OrgGen, LdifLinesEncodeUnsafeValues) {
    struct Case {
        const char* value;
        const char* line;
    } cases[] = {
        {"plain value", "cn: plain value"}, {"", "cn: "},
        {" leading", "cn:: IGxlYWRpbmc="},  {"trailing ", "cn:: dHJhaWxpbmcg"},
        {":colon", "cn:: OmNvbG9u"},        {"<angle", "cn:: PGFuZ2xl"},
        {"Chloé", "cn:: Q2hsb8Op"},         {"a\nb", "cn:: YQpi"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(velmoran::ldif::LdifLine("cn", c.value), c.line);
    }
}

TEST(OrgGen, ProgramChecksItsArguments) {
    TempDir dir;
    const std::string program = VELMORAN_ORGGEN;
    auto run = [&](const std::string& args) {
        const int status = std::system((program + " " + args + " >/dev/null 2>&1").c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    const std::string out = (dir / "org").string();
    EXPECT_EQ(run("--seed 1 --size 10"), 2);
    EXPECT_EQ(run("--seed x --size 10 --server EXCH01 --out " + out), 2);
    EXPECT_EQ(run("--seed 1 --size 10 --server EXCH01 --out " + out + " --mix bad=1"), 2);
    for (const char* share : {"-0.1", "1.5", "half", ""}) {
        EXPECT_EQ(
            run("--seed 1 --size 10 --server EXCH01 --out " + out + " --localized '" + share + "'"),
            2)
            << share;
    }
    for (const char* share : {"-0.1", "1.5", "half", ""}) {
        EXPECT_EQ(
            run("--seed 1 --size 10 --server EXCH01 --out " + out + " --remote '" + share + "'"), 2)
            << share;
    }
    for (const char* tenant : {"Contoso", "con-toso", "a.b", ""}) {
        EXPECT_EQ(run("--seed 1 --size 10 --server EXCH01 --out " + out +
                      " --remote 0.5 --tenant '" + tenant + "'"),
                  2)
            << tenant;
    }
    // A cloud-only organisation has no server and no remote share.
    EXPECT_EQ(run("--cloud-only --seed 1 --size 10 --server EXCH01 --out " + out), 2);
    EXPECT_EQ(run("--cloud-only --seed 1 --size 10 --remote 0.5 --out " + out), 2);
    EXPECT_FALSE(std::filesystem::exists(dir / "org"));
    EXPECT_EQ(run("--seed 1 --size 10 --server ../../x --out " + out), 1);
    EXPECT_FALSE(std::filesystem::exists(dir / "x.sqlite"));
    EXPECT_EQ(run("--seed 1 --size 10 --server EXCH01 --out " + out), 0);
    EXPECT_TRUE(std::filesystem::exists(dir / "org" / "servers" / "exch01.sqlite"));
    EXPECT_EQ(Lines(ReadFileBytes(dir / "org" / "expected-ost.txt")).size() +
                      Lines(ReadFileBytes(dir / "org" / "expected-nonost.txt")).size() +
                      Lines(ReadFileBytes(dir / "org" / "expected-errors.txt")).size() >
                  0,
              true);
    EXPECT_FALSE(std::filesystem::exists(dir / "org" / "cloud"));
    const std::string cloudOut = (dir / "cloud").string();
    EXPECT_EQ(run("--cloud-only --seed 1 --size 10 --tenant contoso --out " + cloudOut), 0);
    EXPECT_TRUE(std::filesystem::exists(dir / "cloud" / "cloud" / "users.json"));
    EXPECT_NE(ReadFileBytes(dir / "cloud" / "expected-nonost.txt")
                  .find("administrator@contoso.onmicrosoft.com"),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir / "cloud" / "directory.ldif"));
}

}  // namespace
