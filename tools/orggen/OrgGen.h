#pragma once
// The organisation generator: from a seed, a size and a mix of mailbox kinds, the directory
// entries (LDIF for slapd), the matching Exchange server database and the three result lists a
// scan of that organisation must give. The same seed always gives the same organisation.
//
// Two kinds of organisation besides one with all its mailboxes on its own server:
//
// - Hybrid (`remoteShare` > 0): a share of the mailboxes lives in Exchange Online. Their
//   directory entries are remote mailboxes (msExchRecipientTypeDetails 2147483648,
//   RemoteUserMailbox; targetAddress SMTP:<alias>@<tenant>.mail.onmicrosoft.com; mail
//   <alias>@velmoran.test, the address Graph opens them by), their mailboxes are in the cloud's
//   server database and the tenant's users file the Graph emulator serves, not in the
//   organisation's own server database. A few the cloud does not know, and a few it knows
//   without a mailbox enabled there (the users file names no mailbox: Graph answers
//   MailboxNotEnabledForRESTAPI): both are "-Login failed.". The rows keep the directory's
//   names and order.
//
// - Cloud-only (`cloudOnly`): no directory and no server of its own; every user is the
//   tenant's, listed by Graph's /users in the users file's order. The expected lists follow
//   this rule, which the cloud-only scan keeps:
//     * a user counts when Graph gives it a `mail` (its primary SMTP address); a user whose
//       `mail` is null has no mailbox and is left out;
//     * the rows are in the order Graph's /users pages list the users, each row the user's
//       `mail` as Graph spells it; the users file is in userPrincipalName order (the
//       administrator, then u000001, u000002, ...), so the emulator's stable order (the
//       file's) and $orderby=userPrincipalName give the same rows in the same order;
//     * hidden mailboxes are NOT left out: Graph's user resource marks showInAddressList "Do
//       not use in Microsoft Graph", so a cloud-only scan cannot tell them reliably; the
//       hidden user is listed and filed by its folders like any other;
//     * a disabled account (accountEnabled false, as a shared mailbox's is) is listed and
//       filed by its folders: the application's permission still reads its mailbox;
//     * a user with a `mail` but no mailbox in Exchange Online (Graph answers
//       MailboxNotEnabledForRESTAPI) is "-Login failed.".
//   How the mix's kinds become users there: CloudUserOf in OrgGen.cpp.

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

// Where a mailbox lives, and what the cloud makes of one the directory says is remote.
enum class Cloud {
    None,        // on the organisation's own server
    Mailbox,     // in Exchange Online, with its folders
    NotEnabled,  // the tenant knows the user, but Exchange Online holds no mailbox for it
    Unknown,     // the tenant does not know the address
};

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
    // The share (0 to 1) of mailboxes that live in Exchange Online (a hybrid organisation).
    // The administrator's and those whose faults only the organisation's own server shows
    // (root or hierarchy that do not open) stay local. 0 gives the same organisation as
    // without the option.
    double remoteShare = 0;
    // Every mailbox in Exchange Online and no directory: the tenant's users file, the cloud's
    // server database and the expected lists only.
    bool cloudOnly = false;
    // The tenant: <tenant>.onmicrosoft.com, and <tenant>.mail.onmicrosoft.com for the routing
    // addresses. Lower-case letters and digits (ValidTenantName).
    std::string tenant = "velmoran";
};

bool ValidTenantName(std::string_view tenant);

struct Mailbox {
    std::string legacyDn;
    std::string account;
    std::string displayName;
    Kind kind = Kind::Ost;  // decides folders and switches
    int topPosition = 0;
    std::string ostId;
    std::string localizedTop;  // the IPM subtree's name when localized; empty: English
    Cloud cloud = Cloud::None;
    std::string smtpAddress;  // the primary SMTP address of a mailbox in the cloud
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

// A user of the tenant as Graph lists it (tools/graphemulator/Tenant.h's users file).
struct CloudUser {
    std::string id;
    std::string userPrincipalName;
    std::optional<std::string> mail;  // none: the user has no mailbox
    std::string displayName;
    std::optional<std::size_t> mailbox;  // index into Organisation::mailboxes, when one is there
    std::optional<bool> showInAddressList;
    bool accountEnabled = true;
};

struct Organisation {
    std::string server;
    bool cloudOnly = false;
    std::vector<Recipient> recipients;  // directory order; the administrator first
    std::vector<Mailbox> mailboxes;
    std::vector<CloudUser> cloudUsers;  // the order Graph lists them in; none: no cloud
};

struct ExpectedLists {
    std::vector<std::string> ost, nonOst, errors;
    // For each entry of `errors`, the fault the servers were set to give it: "admin-refused"
    // (the administrative right refused), "root-fails", "hierarchy-fails", "cloud-not-enabled"
    // (the tenant knows the user, Exchange Online holds no mailbox), "cloud-unknown" (the tenant
    // does not know the address), "no-mailbox" (no mailbox on any side).
    std::vector<std::string> errorCauses;
};

// Where the generated directory says an on-premises mailbox lives: msExchHomeServerName of
// `server` and the homeMDB of one of its two databases.
std::string HomeServerName(const std::string& server);
std::string HomeDatabase(std::size_t mailbox);

Organisation Build(const Options& options);
ExpectedLists Expected(const Organisation& org);

// The LDIF of the whole directory, base entries first.
void WriteLdif(const Organisation& org, const Options& options, std::ostream& out);
// The server database (the mailboxes on the organisation's own server), in one transaction.
bool WriteServerDatabase(const Organisation& org, const std::filesystem::path& file,
                         std::string& error);
// The cloud's server database: the mailboxes Exchange Online holds, for the Graph emulator.
bool WriteCloudDatabase(const Organisation& org, const std::filesystem::path& file,
                        std::string& error);
// The tenant's users file for the Graph emulator (JSON).
void WriteCloudUsers(const Organisation& org, std::ostream& out);

// Everything into `dir`: directory.ldif, servers/<host>.sqlite (the data directory layout of
// the messaging subsystem, so `dir` can serve as $VELMORAN_MAPI_HOME) and expected-ost.txt,
// expected-nonost.txt, expected-errors.txt (UTF-8, one entry a line) and expected-causes.txt
// (the cause of each line of expected-errors.txt, ExpectedLists::errorCauses). With a cloud (hybrid
// or cloud-only) also cloud/server.sqlite and cloud/users.json, what the Graph emulator serves
// (--database, --users, --tenant-name <tenant>.onmicrosoft.com); a cloud-only organisation
// has no directory.ldif and no servers/.
bool Generate(const Options& options, const std::filesystem::path& dir, std::string& error);

}  // namespace velmoran::orggen
