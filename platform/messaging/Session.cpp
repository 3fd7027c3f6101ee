// Logon, sessions, message stores, folders and the Exchange management interface, over the
// transport that serves the host configured in the profile's "MSEMS" service.

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/com/HostName.h"
#include "platform/com/Text.h"
#include "platform/messaging/Mapi.h"
#include "platform/messaging/MapiState.h"
#include "platform/messaging/ProfileStore.h"
#include "platform/messaging/PropObject.h"
#include "platform/messaging/RowTable.h"
#include "platform/messaging/StoreCallHook.h"
#include "platform/messaging/Transport.h"
#include "platform/messaging/WorkAhead.h"

namespace velmoran::messaging {

namespace {

std::atomic<int> g_initCount{0};

std::mutex g_observerMutex;
std::function<void(const StoreCall&)> g_storeCallObserver;

void Observe(const StoreCall& call) {
    std::function<void(const StoreCall&)> observer;
    {
        std::lock_guard<std::mutex> lock(g_observerMutex);
        observer = g_storeCallObserver;
    }
    if (observer) observer(call);
}

// Identifies folder entry identifiers: four flag bytes (zero), this, then the server's id.
constexpr BYTE kFolderProvider[16] = {0x56, 0x45, 0x4C, 0x4D, 0x4F, 0x52, 0x41, 0x4E,
                                      0x2D, 0x46, 0x4C, 0x44, 0x2D, 0x76, 0x31, 0x00};

std::string FolderEntryId(std::string_view folderId) {
    std::string bytes(4, '\0');
    bytes.append(reinterpret_cast<const char*>(kFolderProvider), sizeof kFolderProvider);
    bytes.append(folderId);
    return bytes;
}

// The server's folder id in a folder entry identifier; nullopt for anything else.
std::optional<std::string> FolderIdOf(const void* entryId, ULONG size) {
    constexpr std::size_t head = 4 + sizeof kFolderProvider;
    const auto* bytes = static_cast<const BYTE*>(entryId);
    if (!bytes || size <= head) return std::nullopt;
    if (std::memcmp(bytes + 4, kFolderProvider, sizeof kFolderProvider) != 0) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(bytes) + head, size - head);
}

bool AsksFor(LPSPropTagArray tags, ULONG tag) {
    if (!tags) return true;
    for (ULONG i = 0; i < tags->cValues; ++i) {
        if (tags->aulPropTag[i] == tag) return true;
    }
    return false;
}

// Identifies entry identifiers made by this subsystem's store provider.
constexpr BYTE kStoreProvider[16] = {0x56, 0x45, 0x4C, 0x4D, 0x4F, 0x52, 0x41, 0x4E,
                                     0x2D, 0x4D, 0x44, 0x42, 0x2D, 0x76, 0x31, 0x00};
constexpr const char* kServerDnPrefix = "/cn=Configuration/cn=Servers/cn=";
constexpr const char* kServerDnSuffix = "/cn=Microsoft Private MDB";

constexpr ULONG kOpenStoreFlags = MDB_NO_DIALOG | MDB_WRITE | MDB_TEMPORARY | MDB_NO_MAIL |
                                  MDB_ONLINE | MAPI_BEST_ACCESS | MAPI_DEFERRED_ERRORS;
constexpr ULONG kEntryIdFlags = OPENSTORE_USE_ADMIN_PRIVILEGE | OPENSTORE_PUBLIC |
                                OPENSTORE_HOME_LOGON | OPENSTORE_TAKE_OWNERSHIP |
                                OPENSTORE_OVERRIDE_HOME_MDB;

bool AskedInterface(LPCIID wanted, std::initializer_list<IID> offered) {
    if (!wanted) return true;
    for (const IID& iid : offered) {
        if (*wanted == iid) return true;
    }
    return false;
}

class Folder final : public ReadOnlyProps<IMAPIFolder> {
public:
    Folder(std::shared_ptr<MailboxConnection> mailbox, std::string id)
        : m_mailbox(std::move(mailbox)), m_id(std::move(id)) {}

    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        return QueryThisInterface(riid, ppv, {IID_IMAPIProp, IID_IMAPIContainer, IID_IMAPIFolder});
    }

    HRESULT GetProps(LPSPropTagArray tags, ULONG flags, ULONG* count,
                     LPSPropValue* values) override {
        FolderEntry info;
        const HRESULT hr = m_mailbox->Folder(m_id, info);
        if (FAILED(hr)) return hr;
        if (hr == S_FALSE) return MAPI_E_OBJECT_DELETED;
        return GetPropsFrom(FolderProps(info), tags, flags, count, values);
    }

    HRESULT GetHierarchyTable(ULONG ulFlags, LPMAPITABLE* lppTable) override {
        if (!lppTable) return MAPI_E_INVALID_PARAMETER;
        *lppTable = nullptr;
        if (ulFlags & CONVENIENT_DEPTH) return MAPI_E_NO_SUPPORT;
        if (ulFlags & ~(MAPI_UNICODE | MAPI_DEFERRED_ERRORS | SHOW_SOFT_DELETES))
            return MAPI_E_UNKNOWN_FLAGS;
        std::vector<FolderEntry> children;
        const HRESULT hr = m_mailbox->Subfolders(m_id, children);
        if (FAILED(hr)) return hr;
        std::vector<PropertyList> rows;
        rows.reserve(children.size());
        for (const FolderEntry& child : children) rows.push_back(FolderProps(child));
        const ULONG name = (ulFlags & MAPI_UNICODE) ? PR_DISPLAY_NAME_W : PR_DISPLAY_NAME_A;
        *lppTable = new RowTable(std::move(rows), {name, PR_INSTANCE_KEY, PR_SUBFOLDERS});
        return S_OK;
    }

private:
    static PropertyList FolderProps(const FolderEntry& f) {
        PropertyList props{Property::String(PR_DISPLAY_NAME_A, f.displayName),
                           Property::Binary(PR_ENTRYID, FolderEntryId(f.id)),
                           Property::Binary(PR_INSTANCE_KEY, f.id),
                           Property::Bool(PR_SUBFOLDERS, f.hasSubfolders),
                           Property::Number(PR_OBJECT_TYPE, MAPI_FOLDER)};
        if (f.ostId) props.push_back(Property::Binary(PR_OST_IDENTIFIER, *f.ostId));
        return props;
    }

    std::shared_ptr<MailboxConnection> m_mailbox;
    std::string m_id;
};

class ManageStore final : public RefCounted<IExchangeManageStore> {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        return QueryThisInterface(riid, ppv, {IID_IExchangeManageStore});
    }

    // The names are checked when the store is opened, as the server does.
    HRESULT CreateStoreEntryID(const char* lpszMsgStoreDN, const char* lpszMailboxDN, ULONG ulFlags,
                               ULONG* lpcbEntryID, LPENTRYID* lppEntryID) override {
        if (!lpcbEntryID || !lppEntryID) return MAPI_E_INVALID_PARAMETER;
        *lpcbEntryID = 0;
        *lppEntryID = nullptr;
        if (!lpszMsgStoreDN || !lpszMailboxDN) return MAPI_E_INVALID_PARAMETER;
        if (ulFlags & ~kEntryIdFlags) return MAPI_E_UNKNOWN_FLAGS;
        const std::string bytes = EncodeStoreEntryId(ulFlags, lpszMsgStoreDN, lpszMailboxDN);
        void* mem = nullptr;
        const HRESULT hr = MAPIAllocateBuffer(static_cast<ULONG>(bytes.size()), &mem);
        if (FAILED(hr)) return hr;
        std::memcpy(mem, bytes.data(), bytes.size());
        *lppEntryID = static_cast<LPENTRYID>(mem);
        *lpcbEntryID = static_cast<ULONG>(bytes.size());
        return S_OK;
    }
};

class MsgStore final : public ReadOnlyProps<IMsgStore> {
public:
    MsgStore(std::shared_ptr<MailboxConnection> mailbox, std::string entryId)
        : m_mailbox(std::move(mailbox)), m_entryId(std::move(entryId)) {}

    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (ppv && riid == IID_IExchangeManageStore) {
            *ppv = static_cast<IExchangeManageStore*>(new ManageStore());
            return S_OK;
        }
        return QueryThisInterface(riid, ppv, {IID_IMAPIProp, IID_IMsgStore});
    }

    HRESULT GetProps(LPSPropTagArray tags, ULONG flags, ULONG* count,
                     LPSPropValue* values) override {
        PropertyList props{
            Property::String(PR_DISPLAY_NAME_A, "Mailbox - " + m_mailbox->Entry().displayName),
            Property::Binary(PR_ENTRYID, m_entryId), Property::Number(PR_OBJECT_TYPE, MAPI_STORE)};
        // Asked of the server only when wanted: it may cost a request.
        if (AsksFor(tags, PR_IPM_SUBTREE_ENTRYID)) {
            std::string subtree;
            if (m_mailbox->IpmSubtree(subtree) == S_OK)
                props.push_back(Property::Binary(PR_IPM_SUBTREE_ENTRYID, FolderEntryId(subtree)));
        }
        return GetPropsFrom(props, tags, flags, count, values);
    }

    HRESULT OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags,
                      ULONG* lpulObjType, IUnknown** lppUnk) override {
        if (!lppUnk) return MAPI_E_INVALID_PARAMETER;
        *lppUnk = nullptr;
        if (lpulObjType) *lpulObjType = 0;
        if (m_loggedOff) return MAPI_E_END_OF_SESSION;
        if (ulFlags &
            ~(MAPI_MODIFY | MAPI_DEFERRED_ERRORS | MAPI_BEST_ACCESS | SHOW_SOFT_DELETES)) {
            return MAPI_E_UNKNOWN_FLAGS;
        }
        // The root (no entry identifier), or a folder by the entry identifier this store gave.
        std::optional<std::string> id;
        if (cbEntryID != 0) {
            id = FolderIdOf(lpEntryID, cbEntryID);
            if (!id) return MAPI_E_INVALID_ENTRYID;
        }
        if (!AskedInterface(lpInterface,
                            {IID_IUnknown, IID_IMAPIProp, IID_IMAPIContainer, IID_IMAPIFolder})) {
            return MAPI_E_INTERFACE_NOT_SUPPORTED;
        }
        std::string folderId;
        if (id) {
            FolderEntry info;
            const HRESULT hr = m_mailbox->Folder(*id, info);
            if (FAILED(hr)) return hr;
            if (hr == S_FALSE) return MAPI_E_NOT_FOUND;
            folderId = std::move(*id);
        } else {
            const HRESULT hr = m_mailbox->RootFolder(folderId);
            if (FAILED(hr)) return hr;
        }
        auto* folder = new Folder(m_mailbox, std::move(folderId));
        *lppUnk = static_cast<IMAPIFolder*>(folder);
        if (lpulObjType) *lpulObjType = MAPI_FOLDER;
        return S_OK;
    }

    HRESULT StoreLogoff(ULONG* lpulFlags) override {
        if (!lpulFlags) return MAPI_E_INVALID_PARAMETER;
        Observe({StoreCall::Kind::Logoff, *lpulFlags, 0, m_mailbox->Entry().legacyDn});
        m_loggedOff = true;
        return S_OK;
    }

private:
    std::shared_ptr<MailboxConnection> m_mailbox;
    std::string m_entryId;
    bool m_loggedOff = false;
};

class Session final : public RefCounted<IMAPISession> {
public:
    explicit Session(std::shared_ptr<ServerConnection> server) : m_server(std::move(server)) {}

    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        return QueryThisInterface(riid, ppv, {IID_IMAPISession});
    }

    HRESULT GetMsgStoresTable(ULONG ulFlags, LPMAPITABLE* lppTable) override {
        if (!lppTable) return MAPI_E_INVALID_PARAMETER;
        *lppTable = nullptr;
        if (m_loggedOff) return MAPI_E_END_OF_SESSION;
        if (ulFlags & ~MAPI_UNICODE) return MAPI_E_UNKNOWN_FLAGS;
        std::vector<StoreListing> stores;
        const HRESULT hr = m_server->StoreList(stores);
        if (FAILED(hr)) return hr;
        const std::string serverDn = ServerDn(m_server->ServerName());
        std::vector<PropertyList> rows;
        for (const StoreListing& store : stores) {
            const MailboxEntry& box = store.mailbox;
            const ULONG flags = store.own ? OPENSTORE_HOME_LOGON : OPENSTORE_USE_ADMIN_PRIVILEGE;
            rows.push_back(
                {Property::Binary(PR_ENTRYID, EncodeStoreEntryId(flags, serverDn, box.legacyDn)),
                 Property::Bool(PR_DEFAULT_STORE, store.isDefault),
                 Property::String(PR_DISPLAY_NAME_A, "Mailbox - " + box.displayName),
                 Property::Binary(PR_INSTANCE_KEY, box.key),
                 Property::Binary(PR_RECORD_KEY, box.key)});
        }
        const ULONG name = (ulFlags & MAPI_UNICODE) ? PR_DISPLAY_NAME_W : PR_DISPLAY_NAME_A;
        *lppTable = new RowTable(std::move(rows), {PR_ENTRYID, name, PR_DEFAULT_STORE});
        return S_OK;
    }

    HRESULT OpenMsgStore(ULONG_PTR /*ulUIParam*/, ULONG cbEntryID, LPENTRYID lpEntryID,
                         LPCIID lpInterface, ULONG ulFlags, LPMDB* lppMDB) override {
        if (!lppMDB) return MAPI_E_INVALID_PARAMETER;
        *lppMDB = nullptr;
        if (m_loggedOff) return MAPI_E_END_OF_SESSION;
        if (!lpEntryID || cbEntryID == 0) return MAPI_E_INVALID_ENTRYID;
        ULONG openFlags = 0;
        std::string serverDn, mailboxDn;
        const bool decoded = DecodeStoreEntryId(reinterpret_cast<const BYTE*>(lpEntryID), cbEntryID,
                                                openFlags, serverDn, mailboxDn);
        Observe({StoreCall::Kind::Open, ulFlags, openFlags, mailboxDn});
        if (ulFlags & ~kOpenStoreFlags) return MAPI_E_UNKNOWN_FLAGS;
        HRESULT hr = m_server->CheckStoreFlags(ulFlags);
        if (FAILED(hr)) return hr;
        if (!AskedInterface(lpInterface, {IID_IUnknown, IID_IMAPIProp, IID_IMsgStore})) {
            return MAPI_E_INTERFACE_NOT_SUPPORTED;
        }
        if (!decoded) return MAPI_E_INVALID_ENTRYID;
        if (!ServerDnNames(serverDn, m_server->ServerName())) return MAPI_E_NOT_FOUND;
        std::shared_ptr<MailboxConnection> mailbox;
        const bool admin = (openFlags & OPENSTORE_USE_ADMIN_PRIVILEGE) != 0;
        if (const MailboxName* remote = admin ? RemoteName(mailboxDn) : nullptr) {
            hr = OpenRemote(*remote, mailbox);
        } else {
            hr = m_server->OpenMailbox(mailboxDn, admin, mailbox);
            // The server handed it to Exchange Online: opened there, under the same name.
            if (hr == kMailboxInExchangeOnline)
                hr = OpenRemote({mailboxDn, m_server->CloudAddress(mailboxDn), true}, mailbox);
        }
        if (FAILED(hr)) return hr;
        const std::string entryId(reinterpret_cast<const char*>(lpEntryID), cbEntryID);
        *lppMDB = new MsgStore(std::move(mailbox), entryId);
        return S_OK;
    }

    HRESULT Logoff(ULONG_PTR /*ulUIParam*/, ULONG /*ulFlags*/, ULONG /*ulReserved*/) override {
        m_loggedOff = true;
        return S_OK;
    }

    // The connection hears the list once, as its interface asks, without the remote mailboxes:
    // those are not the typed server's to work on.
    void Announce(const std::vector<MailboxName>& mailboxes) {
        if (m_loggedOff || m_announced.exchange(true)) return;
        std::vector<MailboxName> local;
        std::vector<MailboxName> remoteInOrder;
        std::map<std::string, MailboxName> remote;
        for (const MailboxName& m : mailboxes) {
            if (m.remote) {
                remote.emplace(m.legacyDn, m);
                remoteInOrder.push_back(m);
            } else {
                local.push_back(m);
            }
        }
        if (!remote.empty()) {
            std::shared_ptr<RemoteMailboxes> opener = MakeRemoteMailboxes();
            if (opener) opener->WorkAhead(remoteInOrder);
            std::lock_guard<std::mutex> lock(m_remoteMutex);
            m_remote = std::move(remote);
            m_remoteOpener = std::move(opener);
        }
        m_server->WorkAhead(local);
    }

private:
    const MailboxName* RemoteName(const std::string& legacyDn) {
        std::lock_guard<std::mutex> lock(m_remoteMutex);
        const auto it = m_remote.find(legacyDn);
        return it == m_remote.end() ? nullptr : &it->second;
    }

    HRESULT OpenRemote(const MailboxName& name, std::shared_ptr<MailboxConnection>& out) {
        std::shared_ptr<RemoteMailboxes> opener;
        {
            std::lock_guard<std::mutex> lock(m_remoteMutex);
            // A list without remote mailboxes made none; a mailbox the server hands to the
            // cloud needs one all the same.
            if (!m_remoteOpener) m_remoteOpener = MakeRemoteMailboxes();
            opener = m_remoteOpener;
        }
        if (!opener) {
            SetLastTransportError(name.legacyDn +
                                  ": a cloud mailbox, and no transport reaches the cloud");
            return MAPI_E_NO_ACCESS;
        }
        SetLastTransportError({});
        return opener->OpenMailbox(name, out);
    }

    std::shared_ptr<ServerConnection> m_server;
    // Set once by Announce, read by the opens after it; the entries never change after that.
    // The opener is made by Announce, or by the first open of a mailbox the server hands on.
    std::mutex m_remoteMutex;
    std::map<std::string, MailboxName> m_remote;
    std::shared_ptr<RemoteMailboxes> m_remoteOpener;
    bool m_loggedOff = false;
    std::atomic<bool> m_announced{false};
};

HRESULT LogonToProfile(std::string_view profileName, ULONG ulFlags, LPMAPISESSION* lppSession) {
    constexpr ULONG kLogonFlags = MAPI_UNICODE | MAPI_LOGON_UI | MAPI_NEW_SESSION |
                                  MAPI_ALLOW_OTHERS | MAPI_EXPLICIT_PROFILE | MAPI_EXTENDED |
                                  MAPI_USE_DEFAULT | MAPI_FORCE_DOWNLOAD | MAPI_SERVICE_UI_ALWAYS |
                                  MAPI_NO_MAIL | MAPI_NT_SERVICE | MAPI_PASSWORD_UI;
    if (ulFlags & ~kLogonFlags) return MAPI_E_UNKNOWN_FLAGS;
    // No default profile exists here, and no dialog to pick one.
    if (profileName.empty()) return MAPI_E_NOT_FOUND;
    ProfileData data;
    HRESULT hr = ReadProfiles(data);
    if (FAILED(hr)) return hr;
    StoredProfile* profile = data.Find(profileName);
    if (!profile) return MAPI_E_NOT_FOUND;
    const Property* server = nullptr;
    const Property* account = nullptr;
    for (const StoredService& s : profile->services) {
        if (s.type != "MSEMS") continue;
        server = FindProperty(s.props, PR_PROFILE_UNRESOLVED_SERVER);
        account = FindProperty(s.props, PR_PROFILE_UNRESOLVED_NAME);
        if (server && account && !server->bytes.empty() && !account->bytes.empty()) break;
        server = account = nullptr;
    }
    if (!server || !account) return MAPI_E_UNCONFIGURED;
    std::shared_ptr<ServerConnection> connection;
    // The boundary: MAPILogonEx's caller hands the transport its context through the thread.
    hr = LogonToServer(server->bytes, account->bytes, CallContextOfThisThread(), connection);
    if (!connection) return hr;
    *lppSession = new Session(std::move(connection));
    return hr;
}

}  // namespace

void AnnounceMailboxes(IMAPISession* session, const std::vector<MailboxName>& mailboxes) {
    if (auto* own = dynamic_cast<Session*>(session)) own->Announce(mailboxes);
}

bool IsInitialized() {
    return g_initCount.load() > 0;
}

std::string EncodeStoreEntryId(ULONG openFlags, std::string_view serverDn,
                               std::string_view mailboxDn) {
    std::string bytes(4, '\0');
    bytes.append(reinterpret_cast<const char*>(kStoreProvider), sizeof kStoreProvider);
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>((openFlags >> (8 * i)) & 0xFF);
    bytes.append(serverDn);
    bytes += '\0';
    bytes.append(mailboxDn);
    bytes += '\0';
    return bytes;
}

void testing::SetStoreCallObserver(std::function<void(const StoreCall&)> observer) {
    std::lock_guard<std::mutex> lock(g_observerMutex);
    g_storeCallObserver = std::move(observer);
}

bool DecodeStoreEntryId(const BYTE* bytes, ULONG size, ULONG& openFlags, std::string& serverDn,
                        std::string& mailboxDn) {
    constexpr std::size_t head = 4 + sizeof kStoreProvider + 4;
    if (!bytes || size < head + 2) return false;
    if (std::memcmp(bytes + 4, kStoreProvider, sizeof kStoreProvider) != 0) return false;
    openFlags = 0;
    for (int i = 0; i < 4; ++i)
        openFlags |= static_cast<ULONG>(bytes[4 + sizeof kStoreProvider + i]) << (8 * i);
    const std::string_view rest(reinterpret_cast<const char*>(bytes) + head, size - head);
    const std::size_t nul = rest.find('\0');
    if (nul == std::string_view::npos || rest.back() != '\0' ||
        rest.find('\0', nul + 1) != rest.size() - 1) {
        return false;
    }
    serverDn.assign(rest.substr(0, nul));
    mailboxDn.assign(rest.substr(nul + 1, rest.size() - nul - 2));
    return true;
}

std::string ServerDn(std::string_view serverName) {
    return std::string(kServerDnPrefix) + std::string(serverName) + kServerDnSuffix;
}

bool ServerDnNames(std::string_view dn, std::string_view serverName) {
    const std::string_view prefix(kServerDnPrefix);
    const std::string_view suffix(kServerDnSuffix);
    if (dn.size() < prefix.size() + suffix.size() || !StartsWithIgnoreAsciiCase(dn, prefix) ||
        !EndsWithIgnoreAsciiCase(dn, suffix)) {
        return false;
    }
    const std::string_view name =
        dn.substr(prefix.size(), dn.size() - prefix.size() - suffix.size());
    if (name.empty() || name.find('/') != std::string_view::npos) return false;
    return HostWithoutPort(name) == HostWithoutPort(serverName);
}

}  // namespace velmoran::messaging

HRESULT MAPIInitialize(LPVOID /*lpMapiInit*/) {
    ++velmoran::messaging::g_initCount;
    return S_OK;
}

void MAPIUninitialize() {
    int count = velmoran::messaging::g_initCount.load();
    while (count > 0 && !velmoran::messaging::g_initCount.compare_exchange_weak(count, count - 1)) {
    }
}

HRESULT MAPILogonEx(ULONG_PTR /*ulUIParam*/, const char16_t* lpszProfileName,
                    const char16_t* /*lpszPassword*/, ULONG ulFlags, LPMAPISESSION* lppSession) {
    if (!lppSession) return MAPI_E_INVALID_PARAMETER;
    *lppSession = nullptr;
    if (!velmoran::messaging::IsInitialized()) return MAPI_E_NOT_INITIALIZED;
    if (!(ulFlags & MAPI_UNICODE)) return MAPI_E_BAD_CHARWIDTH;
    return velmoran::messaging::LogonToProfile(velmoran::messaging::ToUtf8(lpszProfileName),
                                               ulFlags, lppSession);
}

HRESULT MAPILogonEx(ULONG_PTR /*ulUIParam*/, const char* lpszProfileName,
                    const char* /*lpszPassword*/, ULONG ulFlags, LPMAPISESSION* lppSession) {
    if (!lppSession) return MAPI_E_INVALID_PARAMETER;
    *lppSession = nullptr;
    if (!velmoran::messaging::IsInitialized()) return MAPI_E_NOT_INITIALIZED;
    if (ulFlags & MAPI_UNICODE) return MAPI_E_BAD_CHARWIDTH;
    return velmoran::messaging::LogonToProfile(lpszProfileName ? lpszProfileName : "", ulFlags,
                                               lppSession);
}
