/*
 * Tries the steps of a scan in order and prints their outcomes. RunCheckCommand reads the password
 * and hands it to a Checker, which follows a tenant or a domain path according to the server name.
 * Within a path one CMailboxScan carries the state: credentials are set, mailboxes listed, the
 * Exchange logon made, and only then a sample mailbox opened, since that needs both the list and
 * the session. Engine errors reach the output through PieceMessages, and Failed adds the fix of
 * the first matching rule. g_nStop is tested between steps and cuts the run short.
 */
#include "cli/CheckCommand.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cli/ConsoleServices.h"
#include "cli/ScanCommand.h"
#include "cli/StopSignals.h"
#include "platform/com/WideString.h"
#include "platform/dclookup/NetApi.h"
#include "platform/directory/Ads.h"
#include "platform/directory/DcLocator.h"
#include "platform/graph/TenantSettings.h"
#include "platform/messaging/WorkAhead.h"
#include "platform/services/Services.h"
#include "scan/DomainControllerLocation.h"
#include "scan/MailboxDirectory.h"
#include "scan/MailboxScan.h"
#include "scan/NetworkStop.h"
#include "scan/StopFlag.h"
#include "scan/TenantScan.h"

namespace velmoran::cli {

namespace {

// The messages the engine shows while a piece is tried: the last error is the piece's cause.
class PieceMessages : public MessageBoxService {
public:
    // Takes over the message service for this object's lifetime and remembers the one before. Two
    // of these must end in the reverse order of their making, or the wrong service is put back.
    PieceMessages() : m_previous(InstallMessageBoxService(this)) {}
    ~PieceMessages() override { InstallMessageBoxService(m_previous); }
    PieceMessages(const PieceMessages&) = delete;
    PieceMessages& operator=(const PieceMessages&) = delete;
    // Keeps errors only, a later one replacing an earlier one. Answers IDOK at once, so the engine
    // does not wait for a user.
    int Show(const std::u16string& text, MessageIcon icon, const std::u16string& detail) override {
        std::lock_guard lock(m_mutex);
        if (icon == MessageIcon::Error) m_last = ConsoleMessage{text, icon, detail};
        return IDOK;
    }
    // The last error shown since the previous call, "text (detail)"; empty when none.
    std::string TakeCause() {
        // Reading and clearing happen under one lock, so an error shown on another thread is
        // either returned now or kept for the next call.
        std::lock_guard lock(m_mutex);
        std::string line = m_last ? m_last->Line() : std::string();
        m_last.reset();
        return line;
    }

private:
    std::mutex m_mutex;
    std::optional<ConsoleMessage> m_last;
    // Must stay the last member: its initializer installs this object as the service, and by then
    // the mutex and m_last that Show uses are already constructed.
    MessageBoxService* m_previous;
};

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The piece is compared with the start of the name, so "Microsoft 365" also covers "Microsoft 365
// sign-in" and "Microsoft 365 users". The cause part is a case-sensitive substring.
struct FixRule {
    const char* piece;  // nullptr: any piece
    // Order decides when a cause holds several parts: an Exchange failure with both "401" and
    // "Negotiate" gets the service principal advice, whose row stands above the "401" one.
    const char* cause;  // a part of the cause
    const char* fix;    // with <server> and <account> put in
};

// The first rule whose piece and cause part match gives the fix: Microsoft 365's first, since
// its causes name files and certificates in words of their own.
constexpr FixRule kFixes[] = {
    {"Microsoft 365", "microsoft365.conf",
     "register the application in the tenant and describe it in "
     "$XDG_CONFIG_HOME/velmoran/microsoft365.conf (README: Mailboxes in Microsoft 365)"},
    {"Microsoft 365", "AADSTS",
     "correct the tenant, application id or credential in microsoft365.conf as the AADSTS "
     "code says"},
    {"Microsoft 365", "User.Read.All",
     "grant the application the Microsoft Graph application permission User.Read.All with an "
     "administrator's consent"},
    {"Microsoft 365", "consent",
     "grant the application the Microsoft Graph application permission Mail.Read with an "
     "administrator's consent, and take the mailbox into its RBAC for Applications scope"},
    {"Microsoft 365", "403",
     "grant the application the Microsoft Graph application permission Mail.Read with an "
     "administrator's consent, and take the mailbox into its RBAC for Applications scope"},
    {"Microsoft 365", "certificate",
     "make the server's certificate name its host and trust its CA (the system store; "
     "SSL_CERT_FILE)"},
    {nullptr, "No domain controller record",
     "have this machine ask the domain's DNS servers (/etc/resolv.conf), which publish "
     "_ldap._tcp.dc._msdcs.<domain>, or type the domain's DNS name (dns.domain\\user)"},
    {nullptr, "names no domain", "type the account as DOMAIN\\user or user@dns.domain"},
    {nullptr, "serves the domain",
     "type the NetBIOS name of the domain the account belongs to, or its DNS name"},
    {nullptr, "password incorrect", "type the account's current password"},
    {nullptr, "no such account", "type an account of the domain (DOMAIN\\user)"},
    {nullptr, "account disabled", "enable the account, or use another one"},
    {nullptr, "expired", "change the account's password, then type the new one"},
    {nullptr, "no service principal ldap/",
     "type the controller's host name rather than its address"},
    {nullptr, "No password was typed",
     "give --password-file or --password-stdin, or kinit as the account first"},
    {"Domain controller", "timed out",
     "let this machine reach the controller on TCP 389 and its KDC on port 88 (UDP and TCP)"},
    {"Domain controller", "refused",
     "let this machine reach the controller on TCP 389 and its KDC on port 88 (UDP and TCP)"},
    {"Directory", "timed out",
     "let this machine reach the directory on TCP 389, or 3268 for the global catalog"},
    {"Directory", "refused",
     "let this machine reach the directory on TCP 389, or 3268 for the global catalog"},
    {"Exchange", "Impersonat",
     "grant <account> the right to open other mailboxes: in the Exchange Management Shell "
     "New-ManagementRoleAssignment -Name VelmoranImpersonation -Role ApplicationImpersonation "
     "-User <account>, or per mailbox Add-MailboxPermission -Identity <mailbox> -User <account> "
     "-AccessRights FullAccess -InheritanceType All"},
    {"Exchange", "ErrorAccessDenied",
     "grant <account> the right to open other mailboxes: in the Exchange Management Shell "
     "New-ManagementRoleAssignment -Name VelmoranImpersonation -Role ApplicationImpersonation "
     "-User <account>, or per mailbox Add-MailboxPermission -Identity <mailbox> -User <account> "
     "-AccessRights FullAccess -InheritanceType All"},
    {"Exchange", "Kerberos",
     "register the service principal HTTP/<server> for the Exchange server's account "
     "(setspn -S HTTP/<server> <server's computer account>), or let the EWS virtual directory "
     "offer NTLM"},
    {"Exchange", "Negotiate",
     "register the service principal HTTP/<server> for the Exchange server's account "
     "(setspn -S HTTP/<server> <server's computer account>), or let the EWS virtual directory "
     "offer NTLM"},
    {"Exchange", "401",
     "check the account and password; the EWS virtual directory must offer Windows "
     "authentication (Negotiate, NTLM)"},
    {nullptr, "certificate",
     "make the server's certificate name its host and trust its CA (the system store; "
     "SSL_CERT_FILE for Exchange, LDAPTLS_CACERT for the directory)"},
    {"Exchange", "",
     "type the Exchange server's host name; VELMORAN_EXCHANGE_URL names another address for "
     "its EWS"},
};

// The search goes on behind the inserted value, so a value that itself contains the name cannot
// make the loop endless.
std::string Replaced(std::string text, const std::string& name, const std::string& value) {
    for (std::size_t at = text.find(name); at != std::string::npos;
         at = text.find(name, at + value.size()))
        text.replace(at, name.size(), value);
    return text;
}

// Keeps the options and the console by reference, so both must outlive it. The failure flag is not
// reset, so one object serves one Run.
class Checker {
public:
    Checker(const ScanOptions& options, WideSecret password, Console& out)
        : m_options(options),
          m_server(AnsiToWide(options.server)),
          m_user(AnsiToWide(options.user)),
          m_password(std::move(password)),
          m_out(out) {}
    Checker(const Checker&) = delete;
    Checker& operator=(const Checker&) = delete;

    int Run() {
        // A stop gives up whatever network wait a piece is in.
        const CStopAbandonsNetworkWaits abandonOnStop;
        if (graph::IsTenantName(m_options.server)) {
            CheckTenant();
        } else {
            CheckDomain();
        }
        // A stop yields the failed exit code even if the lines printed so far were ok, because
        // pieces may have been left untried without a line.
        return m_failed || g_nStop.load() > 0 ? kExitFailed : kExitCompleted;
    }

private:
    void Ok(const std::string& piece, const std::string& what) {
        m_out.Line(piece + ": ok: " + what);
    }
    // Leaves m_failed alone: a piece that is not needed does not change the exit code.
    void NotNeeded(const std::string& piece, const std::string& why) {
        m_out.Line(piece + ": not needed: " + why);
    }
    // The failure lines all pass through here, the "not tried" ones included, so a skipped piece
    // fails the check as well.
    void Failed(const std::string& piece, std::string cause) {
        m_failed = true;
        // After a stop, the error in hand may come only from the abandoned wait, so "stopped"
        // replaces it and no fix is offered.
        if (g_nStop.load() > 0) cause = "stopped";
        if (cause.empty()) cause = "failed without a cause";
        std::string line = piece + ": FAILED: " + cause;
        if (g_nStop.load() <= 0) {
            // m_account may still be empty here; the fix then says "the account" instead.
            const std::string fix = FixFor(piece, cause, m_options.server, m_account);
            if (!fix.empty()) line += " Fix: " + fix + ".";
        }
        m_out.Line(line);
    }

    // DNS and the domain controller, as the credential check finds and binds it.
    void CheckDomainController() {
        CDomainUser user;
        // Without a domain there is nothing to look up, so both pieces get their line here.
        // CheckDomain still goes on to the directory.
        if (!ParseDomainUser(m_user, user)) {
            Failed("DNS", "the user name " + m_options.user + " names no domain");
            Failed("Domain controller", "not tried: the user name names no domain");
            return;
        }
        m_account = WideToAnsi(user.principalForm ? user.account.substr(0, user.account.rfind(u'@'))
                                                  : user.account);
        CDomainControllerLocation dc;
        std::u16string message;
        std::u16string cause;
        if (!LocateDomainController(user, true, dc, message, cause)) {
            // The status tells the two failures apart. Other than NERR_Success, no controller was
            // found and DNS gets the cause; with NERR_Success one was found, so DNS is ok and the
            // same cause goes to the controller.
            if (dc.controller.status != NERR_Success) {
                Failed("DNS", WideToAnsi(cause));
                Failed("Domain controller", "not tried: no controller was found");
            } else {
                Ok("DNS", DnsFound(dc));
                Failed("Domain controller", WideToAnsi(cause));
            }
            return;
        }
        Ok("DNS", DnsFound(dc));
        IDirectorySearch* search = nullptr;
        // As the credential check binds it: proved before the bind.
        directory::LocatedController located;
        located.sourceDomain = dc.controller.dnsDomain;
        // The typed domain is passed on only if the location still needs confirming; otherwise the
        // field keeps its default.
        if (dc.needsConfirmation) located.netBiosName = user.domain;
        const HRESULT hr = directory::OpenLocatedDirectory(dc.path, dc.bindUser, m_password.view(),
                                                           located, &search);
        // Must be asked while the search object is still held, since the Release below may destroy
        // it.
        const bool kerberos =
            search != nullptr && directory::BoundKerberosIdentity(search) != nullptr;
        // Released before hr is looked at, so that the early return leaves no reference behind.
        if (search != nullptr) search->Release();
        // Anything but S_OK fails the piece, other success codes included.
        if (hr != S_OK) {
            // The cause names the controller's host and port first.
            Failed("Domain controller", WideToAnsi(directory::LastErrorText()));
            return;
        }
        std::string what = WideToAnsi(dc.path.substr(7)) + ": ";
        // A controller without a ping answer still passes once the bind has succeeded; the line
        // then only says so.
        if (dc.ping) {
            what += "serves " + dc.ping->netbiosDomainName + " (" + dc.ping->dnsDomainName + ")";
            if ((dc.ping->flags & directory::kNetlogonGlobalCatalog) != 0)
                what += " and holds the global catalog";
        } else {
            what += "answers no LDAP ping (not Active Directory)";
        }
        what += "; " + WideToAnsi(dc.bindUser) + " signed in with " +
                (kerberos ? "Kerberos" : "a simple bind over TLS");
        Ok("Domain controller", what);
    }

    // Used on the failure path too, so dc.path must be filled whenever a controller was found:
    // substr throws if the path has fewer than seven characters.
    static std::string DnsFound(const CDomainControllerLocation& dc) {
        return WideToAnsi(dc.user.domain) + ": domain controller " + WideToAnsi(dc.path.substr(7)) +
               " (_ldap._tcp.dc._msdcs." + dc.controller.dnsDomain + ")";
    }

    // The controller check shares only m_account with the rest, so the scan starts afresh with the
    // same credentials and is tried whatever that check found.
    void CheckDomain() {
        CheckDomainController();
        if (g_nStop.load() > 0) return;
        CMailboxScan scan;
        scan.SetCredentials(m_server, m_user, m_password.view());
        // Needed only when the user name could not be parsed above; otherwise the name taken there
        // stays.
        if (m_account.empty()) m_account = WideToAnsi(scan.m_strAccount);
        const bool listed = CheckDirectory(scan, "Directory");
        if (g_nStop.load() > 0) return;
        // Tried even when the listing failed, as the logon is a piece of its own; only the choice
        // of mailboxes depends on the list.
        const bool loggedOn = CheckExchangeLogon(scan);
        const std::optional<std::size_t> local = FirstMailbox(scan, false);
        const std::optional<std::size_t> remote = FirstMailbox(scan, true);
        // Both mailboxes go in one announcement, before either is opened. It needs the session,
        // hence the test of the logon.
        if (loggedOn) AnnounceChecked(scan, {local, remote});
        if (loggedOn) CheckOtherMailbox(scan, local, listed);
        if (g_nStop.load() > 0) return;
        // The order of the cases matters: with no cloud mailbox the piece is not needed, whatever
        // became of the logon; only with one does a failed logon fail this piece too.
        if (!remote) {
            NotNeeded("Microsoft 365", listed ? "the directory lists no cloud mailbox"
                                              : "no mailbox was listed to tell");
        } else if (!loggedOn) {
            Failed("Microsoft 365",
                   "not tried: the cloud mailboxes are opened through the "
                   "Exchange logon, which failed");
        } else {
            CheckMailboxPiece(scan, *remote, "Microsoft 365", "its root folder read over Graph");
        }
    }

    // A failed sign-in does not end the path, as the listing can still be tried. A failed listing
    // or logon does, because no mailbox can be opened without them.
    void CheckTenant() {
        {
            // The inner block ends this collector before CheckDirectory installs its own, so that
            // errors of the sign-in and of the listing stay apart.
            PieceMessages messages;
            if (VerifyTenantCredentials(m_server, m_user, m_password.view())) {
                Ok("Microsoft 365 sign-in",
                   "the application signed in to " + m_options.server + " and read a user");
            } else {
                Failed("Microsoft 365 sign-in", messages.TakeCause());
            }
        }
        if (g_nStop.load() > 0) return;
        CMailboxScan scan;
        scan.SetCredentials(m_server, m_user, m_password.view());
        const bool listed = CheckDirectory(scan, "Microsoft 365 users");
        if (g_nStop.load() > 0) return;
        if (!listed) {
            Failed("Microsoft 365 mailbox", "not tried: no mailbox was listed");
            return;
        }
        if (!CheckExchangeLogon(scan, "Microsoft 365 logon")) return;
        // Asks for mailboxes not flagged remote, and takes the first whose name is not the
        // account's own if there is one.
        const std::optional<std::size_t> first = FirstMailbox(scan, false);
        if (!first) {
            Ok("Microsoft 365 mailbox", "the tenant lists no mailbox");
            return;
        }
        AnnounceChecked(scan, {first});
        CheckMailboxPiece(scan, *first, "Microsoft 365 mailbox", "its root folder read over Graph");
    }

    // True only when mailboxes were listed. False covers both a failure and an empty listing,
    // which differ in their line and in whether m_failed is set, so callers use the result only to
    // choose what to try or say next.
    bool CheckDirectory(CMailboxScan& scan, const std::string& piece) {
        PieceMessages messages;
        if (!scan.EnumerateMailboxes()) {
            const std::string cause = messages.TakeCause();
            // The stop must be tested as well: a stopped listing may show no error either, and
            // would otherwise pass for an empty one.
            if (cause.empty() && g_nStop.load() <= 0) {
                // "No mailboxes found." is no failure of the directory.
                Ok(piece, WideToAnsi(scan.m_strDirectory) + ": no mailbox entry");
                return false;
            }
            Failed(piece, cause);
            return false;
        }
        // The flags give the cloud share: 40 entries with 3 flags set print "40 mailbox entries, 3
        // of them in Exchange Online".
        const auto remote = static_cast<std::size_t>(
            std::count(scan.m_arrRemote.begin(), scan.m_arrRemote.end(), true));
        const std::string count = std::to_string(scan.m_arrMailboxes.size());
        if (graph::IsTenantName(m_options.server)) {
            Ok(piece, "Microsoft Graph lists " + count + " mailboxes");
        } else {
            Ok(piece, WideToAnsi(scan.m_strDirectory) + ": " + count + " mailbox entries, " +
                          std::to_string(remote) + " of them in Exchange Online");
        }
        return true;
    }

    // Prints only a failure. After a success the caller reports the piece, once it knows whether a
    // mailbox could be opened too. The default store is opened only if the logon worked.
    bool CheckExchangeLogon(CMailboxScan& scan, const std::string& piece = "Exchange") {
        PieceMessages messages;
        if (!scan.LogonToExchange() || !scan.OpenDefaultStore()) {
            Failed(piece, messages.TakeCause());
            return false;
        }
        return true;
    }

    // The first listed mailbox of the kind, local or remote; of the local ones, one that is not
    // the account's own (by its legacyExchangeDN's last cn or its address), so that opening it
    // proves the right to open others.
    static std::optional<std::size_t> FirstMailbox(const CMailboxScan& scan, bool remote) {
        std::optional<std::size_t> own;
        for (std::size_t i = 0; i < scan.m_arrMailboxes.size(); ++i) {
            // The flags may be fewer than the mailboxes; an entry without one counts as local.
            const bool isRemote = i < scan.m_arrRemote.size() && scan.m_arrRemote[i];
            if (isRemote != remote) continue;
            // With the list own, cloud, other, the local choice is index 2 and the remote one
            // index 1. A cloud mailbox is taken without the ownership test.
            if (remote || !IsOwnMailbox(scan, i)) return i;
            if (!own) own = i;
        }
        // Falls back to the account's own mailbox when it is the only local one, and is empty when
        // none of the kind is listed.
        return own;
    }

    static bool IsOwnMailbox(const CMailboxScan& scan, std::size_t i) {
        const std::u16string& dn = scan.m_arrMailboxes[i];
        // Keeping "cn=" in the compared tail makes the whole last name count: for account "svc",
        // ".../cn=svc" matches and ".../cn=xsvc" does not. Case is ignored.
        const std::u16string tail = u"cn=" + scan.m_strAccount;
        if (dn.size() >= tail.size() && EqualsIgnoreCase(dn.substr(dn.size() - tail.size()), tail))
            return true;
        const std::u16string mail =
            i < scan.m_arrMailAddresses.size() ? scan.m_arrMailAddresses[i] : std::u16string();
        const std::u16string local = scan.m_strAccount + u"@";
        // The "@" in the compared part keeps "svc2@..." from matching account "svc", and the
        // strict size test asks for something after the "@".
        return mail.size() > local.size() && EqualsIgnoreCase(mail.substr(0, local.size()), local);
    }

    // Only the mailboxes the check opens, so that the transport works ahead on nothing else.
    static void AnnounceChecked(CMailboxScan& scan,
                                const std::vector<std::optional<std::size_t>>& indexes) {
        std::vector<messaging::MailboxName> names;
        for (const auto& index : indexes) {
            // A kind without a mailbox has no index; skipping it lets callers pass both choices
            // unchecked.
            if (!index) continue;
            const std::size_t i = *index;
            // Addresses and flags may be fewer than the mailboxes, so a missing one becomes an
            // empty address or a local mailbox rather than a read past the end.
            names.push_back({WideToAnsi(scan.m_arrMailboxes[i]),
                             i < scan.m_arrMailAddresses.size()
                                 ? WideToAnsi(scan.m_arrMailAddresses[i])
                                 : std::string(),
                             i < scan.m_arrRemote.size() && scan.m_arrRemote[i]});
        }
        messaging::AnnounceMailboxes(scan.m_pSession, names);
    }

    // Runs only after a successful logon and gives the Exchange piece its line. The listed flag
    // merely picks the wording when there is no local mailbox to open.
    void CheckOtherMailbox(CMailboxScan& scan, const std::optional<std::size_t>& local,
                           bool listed) {
        const std::string loggedOn = "logged on to " + m_options.server + " as " +
                                     WideToAnsi(scan.m_strAccount) + " and opened its own mailbox";
        if (!local) {
            Ok("Exchange", loggedOn + "; " +
                               (listed ? "the directory lists no mailbox on it"
                                       : "no mailbox was listed to try the right on"));
            return;
        }
        CheckMailboxPiece(scan, *local, "Exchange", "opened with the right to open other mailboxes",
                          loggedOn + "; ");
    }

    // CheckMailbox's outcome is read from the scan's state: a grown error list or m_bServerGone
    // means failure. The index must lie within m_arrMailboxes.
    void CheckMailboxPiece(CMailboxScan& scan, std::size_t index, const std::string& piece,
                           const std::string& what, const std::string& before = {}) {
        PieceMessages messages;
        const std::u16string mailbox = scan.m_arrMailboxes[index];
        const std::size_t errors = scan.m_arrErrors.size();
        // Cleared so that a cause left by a mailbox opened earlier is not reported for this one.
        scan.m_strFirstLoginFailureCause.clear();
        scan.CheckMailbox(mailbox);
        // A stopped attempt proves nothing either way, so no line is printed; Run still returns
        // the failed code because of the stop.
        if (g_nStop.load() > 0) return;
        if (scan.m_arrErrors.size() == errors && !scan.m_bServerGone) {
            Ok(piece, before + WideToAnsi(mailbox) + ": " + what);
            return;
        }
        // If the server went away without a new error entry, the mailbox's name stands in, so the
        // line still says where it happened.
        std::string cause = scan.m_arrErrors.size() > errors ? WideToAnsi(scan.m_arrErrors.back())
                                                             : WideToAnsi(mailbox);
        const std::u16string why =
            scan.m_bServerGone ? scan.m_strServerGoneCause : scan.m_strFirstLoginFailureCause;
        if (!why.empty()) cause += ": " + WideToAnsi(why);
        // The parts join as "entry: why (shown)", the last two only when not empty. FixFor
        // searches the whole, so a marker in any of the three can choose the fix.
        const std::string shown = messages.TakeCause();
        if (!shown.empty()) cause += " (" + shown + ")";
        Failed(piece, cause);
    }

    const ScanOptions& m_options;
    const std::u16string m_server;
    const std::u16string m_user;
    WideSecret m_password;
    Console& m_out;
    std::string m_account;
    bool m_failed = false;
};

}  // namespace

// The first matching row returns at once, so later rows count only if the earlier ones fail on
// piece or cause. No match gives an empty string, and Failed then prints no fix.
std::string FixFor(const std::string& piece, const std::string& cause, const std::string& server,
                   const std::string& account) {
    for (const FixRule& rule : kFixes) {
        if (rule.piece != nullptr && piece.rfind(rule.piece, 0) != 0) continue;
        if (!Contains(cause, rule.cause)) continue;
        // Only the exact names are replaced: "<server's computer account>", "<mailbox>" and
        // "<domain>" stay in the text for the administrator to fill in.
        std::string fix = Replaced(rule.fix, "<server>", server);
        fix = Replaced(std::move(fix), "<account>", account.empty() ? "the account" : account);
        return fix;
    }
    return {};
}

// The password is read before anything is set up, so a failure there returns without touching the
// network.
int RunCheckCommand(const ScanOptions& options, Console& out, Console& err) {
    WideSecret password;
    if (!ReadScanPassword(options, err, password)) return kExitUsage;
    ConsoleProfileNames profileNames(err);
    // Made before the checker, so the watcher is in place while Run works and ends only after the
    // checker is destroyed.
    StopSignalWatcher signals(err);
    Checker checker(options, std::move(password), out);
    return checker.Run();
}

}  // namespace velmoran::cli
