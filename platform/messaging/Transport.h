#pragma once
// How the "MSEMS" service reaches its Exchange server. The client side (profiles, sessions,
// stores, folders, tables) asks a server only what this file lists; a transport answers it
// over whatever it speaks. A transport is registered once at startup and chosen per logon by
// the host the profile names, so a new one is added without touching the callers of the
// messaging operations or the profile code.
//
// Every object here may be used from several threads at once (separate MAPI objects share
// them).

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/Secret.h"
#include "platform/messaging/Mapi.h"

namespace velmoran::kerberos {
class KerberosIdentity;
}

namespace velmoran::messaging {

// What the logging-on account proves itself with, held in memory for as long as a session that
// logged on with it lives; never written to a profile or any file. A transport that speaks to
// a real server uses the Kerberos identity when there is one, else the password.
struct LogonCredential {
    LogonCredential() = default;
    LogonCredential(const LogonCredential&) = delete;
    LogonCredential& operator=(const LogonCredential&) = delete;

    std::string user;  // as typed: DOMAIN\account, dns.domain\account or account@dns.domain
    Secret password;   // UTF-8
    // The identity the directory bind obtained for the account (Active Directory), or null.
    std::shared_ptr<const kerberos::KerberosIdentity> kerberos;
};

// While it lives, logons made on this thread hand `credential` to the transport (MAPILogonEx
// has no place for it). Scopes nest; the previous one comes back when this one goes.
class LogonCredentialScope {
public:
    explicit LogonCredentialScope(std::shared_ptr<const LogonCredential> credential);
    ~LogonCredentialScope();
    LogonCredentialScope(const LogonCredentialScope&) = delete;
    LogonCredentialScope& operator=(const LogonCredentialScope&) = delete;

private:
    std::shared_ptr<const LogonCredential> m_previous;
};

// The credential of the innermost scope on this thread, or null.
std::shared_ptr<const LogonCredential> CurrentLogonCredential();

// A transport that waits on a network asks the calling thread's abandon check between short
// slices; a true answer gives the wait up with MAPI_E_USER_CANCEL. The check may be asked from
// any thread. Returns the check it replaces; an empty one never abandons.
using AbandonCheck = std::function<bool()>;
AbandonCheck SetCallAbandonCheck(AbandonCheck check);
// The calling thread's check as it stands (empty when none), for a transport to take along.
AbandonCheck CurrentCallAbandonCheck();

// Why the last transport call of this thread failed, in words for a message's detail line (the
// host, then the server's or the network's reason); empty after a call that succeeded or when
// the transport said nothing. Never holds a secret.
void SetLastTransportError(std::string text);
std::string LastTransportError();

// The way the last mailbox open of this thread took, for a report of each mailbox: the
// transport ("emulated", "ews", "graph") and the access it asked with ("admin right",
// "impersonation", "delegate", "application"). A transport's OpenMailbox sets it, whether the
// open succeeds or not; empty parts when no transport was reached.
struct MailboxRoute {
    std::string transport;
    std::string access;
};
void SetLastMailboxRoute(MailboxRoute route);
MailboxRoute LastMailboxRoute();

// A folder as the server describes it: the five columns of a hierarchy table.
struct FolderEntry {
    std::string id;  // the server's identifier, opaque; also the folder's instance key
    std::string displayName;
    std::optional<std::string> ostId;  // the offline-store identifier, when the folder has one
    bool hasSubfolders = false;
};

// A mailbox as the server names it.
struct MailboxEntry {
    std::string key;  // the server's identifier, opaque; the store's instance and record key
    std::string legacyDn;
    std::string displayName;
};

// A mailbox a caller is about to open with the admin right: its legacyExchangeDN and, when the
// directory gives one, its primary SMTP address (empty when not known). `remote`: the
// directory lists it as a hybrid organisation's cloud mailbox, which the typed server does not
// hold; the session opens it through the remote mailboxes (RegisterRemoteMailboxes) by its
// address.
struct MailboxName {
    std::string legacyDn;
    std::string smtpAddress;
    bool remote = false;
};

// A hybrid's routing address in Exchange Online: user@tenant.mail.onmicrosoft.com (the form a
// remote mailbox's targetAddress takes). Only Exchange Online hosts that domain, so a server
// that points a mailbox there hands it to the cloud.
inline bool IsExchangeOnlineAddress(std::string_view address) {
    constexpr std::string_view kDomain = ".mail.onmicrosoft.com";
    const std::size_t at = address.find('@');
    if (at == std::string_view::npos || at == 0 || address.find('@', at + 1) != address.npos)
        return false;
    const std::string_view domain = address.substr(at + 1);
    if (domain.size() <= kDomain.size()) return false;
    const std::string_view tail = domain.substr(domain.size() - kDomain.size());
    return std::equal(tail.begin(), tail.end(), kDomain.begin(), [](char a, char b) {
        return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
    });
}

// ServerConnection::OpenMailbox's answer for a mailbox its server says lives in Exchange
// Online (a hybrid's cloud mailbox the directory did not mark as one): no mailbox is handed
// out, and CloudAddress names it there. A caller that does not know it sees a failure.
constexpr HRESULT kMailboxInExchangeOnline = MakeHresult(0x80040A01);

// One row of the logged-on account's store list.
struct StoreListing {
    MailboxEntry mailbox;
    bool own = false;        // the account's own mailbox (else opened with the admin right)
    bool isDefault = false;  // listed as the default store
};

// A mailbox the server let the account open.
class MailboxConnection {
public:
    virtual ~MailboxConnection() = default;
    virtual const MailboxEntry& Entry() const = 0;
    // The root folder's identifier; a failure when the server will not open it.
    virtual HRESULT RootFolder(std::string& id) = 0;
    // The direct subfolders of `folderId` in the server's order.
    virtual HRESULT Subfolders(std::string_view folderId, std::vector<FolderEntry>& out) = 0;
    // S_FALSE when the folder is no longer there.
    virtual HRESULT Folder(std::string_view folderId, FolderEntry& out) = 0;
    // The mailbox's IPM subtree, the folder under the root that holds the user's folders: an
    // English mailbox names it "Top of Information Store", one made in another language names
    // it in that language. MAPI_E_NOT_FOUND when the server names none.
    virtual HRESULT IpmSubtree(std::string& folderId) {
        folderId.clear();
        return MAPI_E_NOT_FOUND;
    }
};

// The server as one logged-on account sees it.
class ServerConnection {
public:
    virtual ~ServerConnection() = default;
    // The NAME of "/cn=Configuration/cn=Servers/cn=NAME/cn=Microsoft Private MDB".
    virtual const std::string& ServerName() const = 0;
    // The account's stores: its own mailbox, then any other the server lists as a default.
    virtual HRESULT StoreList(std::vector<StoreListing>& out) = 0;
    // What the server's provider answers to OpenMsgStore flags before it looks at anything
    // else: S_OK, or the failure some providers give (MDB_ONLINE refused, for instance).
    virtual HRESULT CheckStoreFlags(ULONG mdbFlags) = 0;
    // Opens the mailbox `legacyDn` names: MAPI_E_NOT_FOUND when there is none; someone else's
    // only with `useAdminPrivilege` and the account's administrative right on this server,
    // else MAPI_E_NO_ACCESS. MAPI_E_END_OF_SESSION says the server itself no longer answers
    // (for this mailbox and every call after it), never that it refused this one.
    virtual HRESULT OpenMailbox(std::string_view legacyDn, bool useAdminPrivilege,
                                std::shared_ptr<MailboxConnection>& out) = 0;
    // The mailboxes the caller is about to open with the admin right, in the order it will
    // open them (OpenMailbox by each one's legacyDn). A transport on a slow network may start
    // on them ahead of the calls, and may use the addresses instead of looking them up; the
    // calls' answers must not change. Called at most once per connection.
    virtual void WorkAhead(const std::vector<MailboxName>& /*mailboxes*/) {}
    // After OpenMailbox answered kMailboxInExchangeOnline for `legacyDn`: the address Exchange
    // Online knows it by, for the session to open it through its remote mailboxes.
    virtual std::string CloudAddress(std::string_view /*legacyDn*/) { return {}; }
};

// What a logon hands its transport explicitly: who logs on, when the caller gives up, and where
// the words of a failure go. The messaging client takes it from the MAPI call at its boundary
// (MAPILogonEx has no place for it: CallContextOfThisThread) and hands it down; a transport's
// logon reaches none of it through the thread.
struct CallContext {
    std::shared_ptr<const LogonCredential> credential;  // null: the caller gave none
    AbandonCheck stop;                                  // empty: never given up
    std::function<void(std::string)> failure;           // empty: the words are dropped
    bool Stopped() const { return stop && stop(); }
    // Hands `text` (never a secret) to the failure sink; returns `hr`.
    HRESULT Fail(HRESULT hr, std::string text) const {
        if (failure) failure(std::move(text));
        return hr;
    }
};

// This thread's: the innermost LogonCredentialScope's credential, the abandon check, and
// LastTransportError as the failure sink.
CallContext CallContextOfThisThread();

struct Transport {
    std::string name;
    // Whether this transport answers for `host` (as typed into the profile).
    std::function<bool(std::string_view host)> serves;
    // Logs `account` on, proving it with the context's credential and giving up when its stop
    // check says so. When `out` is set a session is handed out and the answer is what the
    // logon returns with it (a provider may report a warning, or even a failure, and still
    // hand out a session); when it is not, the answer is the failure, its words given to the
    // context's failure sink.
    std::function<HRESULT(std::string_view host, std::string_view account,
                          const CallContext& context, std::shared_ptr<ServerConnection>& out)>
        logon;
};

// Where a session opens the mailboxes announced as remote, one object per session, made when
// a list with a remote mailbox is announced (or at the first mailbox its server hands to the
// cloud). OpenMailbox answers as ServerConnection's does; it sets LastTransportError when it
// fails. It opens any mailbox it is asked for, announced or not.
class RemoteMailboxes {
public:
    virtual ~RemoteMailboxes() = default;
    virtual HRESULT OpenMailbox(const MailboxName& mailbox,
                                std::shared_ptr<MailboxConnection>& out) = 0;
    // The remote mailboxes the caller is about to open, in the order it will open them, as
    // ServerConnection::WorkAhead hears them. Called at most once, before the first open.
    virtual void WorkAhead(const std::vector<MailboxName>& /*mailboxes*/) {}
};

// Sets the maker of a session's remote mailboxes (replacing the previous one; empty: none).
// With none, remote mailboxes fail to open with MAPI_E_NO_ACCESS.
void RegisterRemoteMailboxes(std::function<std::shared_ptr<RemoteMailboxes>()> make);
std::shared_ptr<RemoteMailboxes> MakeRemoteMailboxes();

// Adds a transport, or replaces the one of the same name in its place. Earlier transports are
// asked first.
void RegisterTransport(Transport transport);

// The names of the registered transports, in the order they are asked.
std::vector<std::string> RegisteredTransportNames();

// Logs on through the first transport that serves `host`, with `context`;
// MAPI_E_NETWORK_ERROR when none does.
HRESULT LogonToServer(std::string_view host, std::string_view account, const CallContext& context,
                      std::shared_ptr<ServerConnection>& out);
// The same with this thread's context (CallContextOfThisThread).
HRESULT LogonToServer(std::string_view host, std::string_view account,
                      std::shared_ptr<ServerConnection>& out);

}  // namespace velmoran::messaging
