#pragma once
// The organisation generator: from a seed, a size and a mix of mailbox kinds, the directory
// entries (LDIF for slapd), the matching Exchange server database and the three result lists a
// scan of that organisation must give. The same seed always gives the same organisation.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace velmoran::orggen {

// What a recipient of the directory is, and so how a scan files it.
enum class Kind {
    Ost,             // "Top of Information Store" carries the offline-store identifier
    NonOst,          // it lacks the identifier
    Hidden,          // hidden from the address lists: not scanned
    NoTop,           // no "Top of Information Store" row
    CasedTop,        // the row is named with other case or a trailing blank
    NoAdminRight,    // the mailbox refuses the administrative right
    RootFails,       // the root folder does not open
    HierarchyFails,  // the root's hierarchy table does not open
    DuplicateDn,     // the legacyExchangeDN of an earlier recipient
    NoCn,            // no cn: not scanned
    NoLegacyDn,      // no legacyExchangeDN (and no mailbox): not scanned
    BeyondLatin1,    // names beyond Latin-1; an OST or non-OST mailbox
};
constexpr int kKindCount = 12;

// Relative shares of the kinds (any non-negative numbers; zero leaves a kind out).
struct Mix {
    double share[kKindCount] = {50, 20, 4, 3, 3, 3, 2, 2, 2, 2, 2, 3};
};

// "ost=50,nonost=20,hidden=4,notop=3,cased=3,noadmin=3,rootfail=2,hierfail=2,duplicate=2,
// nocn=2,nolegacydn=2,unicode=3": the named shares replace the defaults.
bool ParseMix(std::string_view text, Mix& mix, std::string& error);
const char* KindName(Kind kind);

struct Options {
    std::uint64_t seed = 1;
    std::size_t size = 100;  // person recipients besides the administrator
    std::string server = "EXCH01";
    Mix mix;
    std::string adminPassword = "velmoran";
    // The share (0 to 1) of OST and non-OST mailboxes whose IPM subtree carries a localized
    // name (German, French or Russian) instead of "Top of Information Store". They are filed
    // by their real state, found by the IPM-subtree mark. 0 gives English organisations only,
    // the same as without the option.
    double localizedShare = 0;
};

struct Mailbox {
    std::string legacyDn;
    std::string account;
    std::string displayName;
    Kind kind = Kind::Ost;  // decides folders and switches
    int topPosition = 0;
    std::string ostId;
    std::string localizedTop;  // the IPM subtree's name when localized; empty: English
};

// The names a mailbox created in another language gives its IPM subtree.
extern const char* const kLocalizedTops[3];

struct Recipient {
    std::string account;  // uid, sAMAccountName and mailNickname
    bool group = false;
    std::optional<std::string> cn;
    std::optional<std::string> legacyDn;
    std::optional<bool> hidden;  // msExchHideFromAddressLists
    Kind kind = Kind::Ost;
    std::size_t mailbox = 0;  // index into Organisation::mailboxes, for a recipient with one
    bool hasMailbox = false;
};

struct Organisation {
    std::string server;
    std::vector<Recipient> recipients;  // directory order; the administrator first
    std::vector<Mailbox> mailboxes;
};

struct ExpectedLists {
    std::vector<std::string> ost, nonOst, errors;
};

Organisation Build(const Options& options);
ExpectedLists Expected(const Organisation& org);

// The LDIF of the whole directory, base entries first.
void WriteLdif(const Organisation& org, const Options& options, std::ostream& out);
// The server database, in one transaction.
bool WriteServerDatabase(const Organisation& org, const std::filesystem::path& file,
                         std::string& error);

// Everything into `dir`: directory.ldif, servers/<host>.sqlite (the data directory layout of
// the messaging subsystem, so `dir` can serve as $VELMORAN_MAPI_HOME) and expected-ost.txt,
// expected-nonost.txt, expected-errors.txt (UTF-8, one entry a line).
bool Generate(const Options& options, const std::filesystem::path& dir, std::string& error);

}  // namespace velmoran::orggen
