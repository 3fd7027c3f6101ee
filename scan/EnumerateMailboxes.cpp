// Step 1 of a scan: the directory search for the organisation's visible mailboxes.

#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "platform/com/Com.h"
#include "platform/com/Text.h"
#include "platform/com/WideString.h"
#include "platform/directory/Ads.h"
#include "platform/graph/TenantSettings.h"
#include "platform/messaging/Transport.h"
#include "platform/services/Services.h"
#include "scan/MailboxDirectory.h"
#include "scan/MailboxScan.h"
#include "scan/NetBiosDomain.h"
#include "scan/NetworkStop.h"
#include "scan/StopFlag.h"
#include "scan/TenantScan.h"

namespace {

// The first value of a column, when it is a text. A value of another type counts as absent:
// a directory that hides its schema may hand a text attribute over typed by its values.
const char16_t* TextValue(const ADS_SEARCH_COLUMN& column) {
    if (column.dwNumValues == 0 || !column.pADsValues) return nullptr;
    const ADSVALUE& value = column.pADsValues[0];
    switch (value.dwType) {
        case ADSTYPE_DN_STRING:
        case ADSTYPE_CASE_EXACT_STRING:
        case ADSTYPE_CASE_IGNORE_STRING:
        case ADSTYPE_PRINTABLE_STRING:
        case ADSTYPE_NUMERIC_STRING:
            return value.CaseIgnoreString;
        default:
            return nullptr;
    }
}

// The first value of a column as a flag: a boolean, or the LDAP texts TRUE and FALSE.
std::optional<bool> FlagValue(const ADS_SEARCH_COLUMN& column) {
    if (column.dwNumValues == 0 || !column.pADsValues) return std::nullopt;
    const ADSVALUE& value = column.pADsValues[0];
    if (value.dwType == ADSTYPE_BOOLEAN) return value.Boolean != 0;
    if (const char16_t* text = TextValue(column)) {
        std::u16string upper(text);
        for (auto& c : upper) {
            if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
        }
        if (upper == u"TRUE") return true;
        if (upper == u"FALSE") return false;
    }
    return std::nullopt;
}

// The row's first text value of `attribute`; empty when it has none.
std::u16string TextColumn(IDirectorySearch* search, ADS_SEARCH_HANDLE handle, LPCWSTR attribute) {
    ADS_SEARCH_COLUMN column;
    std::u16string text;
    if (search->GetColumn(handle, attribute, &column) == S_OK) {
        if (const char16_t* value = TextValue(column)) text = value;
        search->FreeColumn(&column);
    }
    return text;
}

// RemoteUserMailbox: the mailbox lives in Exchange Online, the account in this directory.
constexpr unsigned long long kRemoteUserMailbox = 2147483648ULL;

// A targetAddress names its address type before a colon: "SMTP:" (in any case) for a mail
// address.
constexpr std::string_view kSmtpPrefix = "smtp:";

// Whether a forwarding address is a tenant's cloud routing address, by messaging's one rule.
bool IsCloudTargetAddress(std::u16string_view target) {
    std::string address = WideToAnsi(target);
    if (velmoran::StartsWithIgnoreAsciiCase(address, kSmtpPrefix))
        address.erase(0, kSmtpPrefix.size());
    return velmoran::messaging::IsExchangeOnlineAddress(address);
}

// The row's recipient type says RemoteUserMailbox (an integer here, a large integer's text on
// Active Directory), or its forwarding address is a tenant's cloud routing address.
bool IsRemoteMailbox(IDirectorySearch* search, ADS_SEARCH_HANDLE handle) {
    ADS_SEARCH_COLUMN column;
    bool remote = false;
    if (search->GetColumn(handle, u"msExchRecipientTypeDetails", &column) == S_OK) {
        if (column.dwNumValues > 0 && column.pADsValues) {
            const ADSVALUE& value = column.pADsValues[0];
            if (value.dwType == ADSTYPE_INTEGER) {
                remote = value.Integer == kRemoteUserMailbox;
            } else if (const char16_t* text = TextValue(column)) {
                remote = std::u16string_view(text) == u"2147483648";
            }
        }
        search->FreeColumn(&column);
    }
    if (!remote && search->GetColumn(handle, u"targetAddress", &column) == S_OK) {
        if (const char16_t* text = TextValue(column)) {
            remote = IsCloudTargetAddress(text);
        }
        search->FreeColumn(&column);
    }
    return remote;
}

// The last directory failure, with the directory that was asked.
std::u16string AskedCause(const CMailboxDirectory& directory) {
    return u"The mailbox search asked " + directory.description + u": " +
           velmoran::directory::LastErrorText();
}

}  // namespace

bool CMailboxScan::EnumerateMailboxes() {
    if (StopRequested()) return false;
    // A tenant of Microsoft 365 alone has no directory of its own to search: Graph lists it.
    if (velmoran::graph::IsTenantName(WideToAnsi(m_strServer)))
        return EnumerateTenantMailboxes(*this);
    const CStopAbandonsNetworkWaits abandonOnStop;

    // The field names a server and nothing more: a typed "/DN" would move the search elsewhere
    // in the directory and leave the other mailboxes out of the report.
    if (m_strServer.find(u'/') != std::u16string::npos) {
        AfxMessageBox(u"Login failed.", MB_ICONERROR);
        return false;
    }
    // The typed server is the Exchange server; the search goes to it only when it is a
    // directory, and otherwise to the account's domain controller or its forest's catalog.
    CMailboxDirectory directory;
    std::u16string cause;
    if (!FindMailboxDirectory(m_strServer, m_strUser, directory, cause)) {
        if (g_nStop.load() <= 0 && !cause.empty())
            AfxMessageBox(u"Login failed.", MB_ICONERROR, cause);
        return false;
    }
    m_strDirectory = directory.description;
    CoInitialize(nullptr);
    IDirectorySearch* search = nullptr;
    // On Active Directory a NetBIOS domain is named by its DNS domain, the Kerberos realm's.
    const CNetBiosDomainsByDns realms;
    // A directory DNS named is held to what proves it before any bind; a typed one is the
    // user's own choice, bound as the user typed it.
    HRESULT hr =
        directory.typed
            ? ADsOpenObject(directory.path.c_str(), directory.user.c_str(), m_strPassword.c_str(),
                            ADS_SECURE_AUTHENTICATION, IID_IDirectorySearch,
                            reinterpret_cast<void**>(&search))
            : velmoran::directory::OpenLocatedDirectory(
                  directory.path, directory.user, m_strPassword.view(), directory.located, &search);
    if (FAILED(hr)) {
        // A bind given up for a stop is the stop's ending, not a failed login.
        if (hr == HRESULT_CANCELLED || g_nStop.load() > 0) return false;
        AfxMessageBox(u"Login failed.", MB_ICONERROR, AskedCause(directory));
        return false;
    }
    if (StopRequested()) {
        search->Release();
        return false;
    }
    // Kept for the messaging logon, so that it signs in as the principal the directory took.
    auto identity = velmoran::directory::BoundKerberosIdentity(search);
    // The NetBIOS domain typed counts as the credential check counts it.
    std::u16string misnamed;
    // A located directory named its NetBIOS domain before the bind.
    const bool accepted = !directory.typed || ScanAcceptsNetBiosDomain(
                                                  search, m_strUser, identity != nullptr, misnamed);
    if (!accepted) {
        search->Release();
        if (g_nStop.load() <= 0) AfxMessageBox(u"Login failed.", MB_ICONERROR, misnamed);
        return false;
    }
    m_kerberosIdentity = std::move(identity);

    ADS_SEARCHPREF_INFO prefs[5];
    prefs[0].dwSearchPref = ADS_SEARCHPREF_TIMEOUT;
    prefs[0].vValue.dwType = ADSTYPE_INTEGER;
    prefs[0].vValue.Integer = 120;
    prefs[1].dwSearchPref = ADS_SEARCHPREF_SEARCH_SCOPE;
    prefs[1].vValue.dwType = ADSTYPE_INTEGER;
    prefs[1].vValue.Integer = ADS_SCOPE_SUBTREE;
    prefs[2].dwSearchPref = ADS_SEARCHPREF_PAGESIZE;
    prefs[2].vValue.dwType = ADSTYPE_INTEGER;
    prefs[2].vValue.Integer = 100000000;
    prefs[3].dwSearchPref = ADS_SEARCHPREF_CACHE_RESULTS;
    prefs[3].vValue.dwType = ADSTYPE_BOOLEAN;
    prefs[3].vValue.Boolean = 1;
    prefs[4].dwSearchPref = ADS_SEARCHPREF_ASYNCHRONOUS;
    prefs[4].vValue.dwType = ADSTYPE_BOOLEAN;
    prefs[4].vValue.Boolean = 1;
    if (search->SetSearchPreference(prefs, 5) != S_OK) {
        search->Release();
        return false;
    }

    // `mail`, the primary SMTP address Exchange keeps on every mail-enabled account, spares
    // the transport a lookup per mailbox.
    // The recipient type and the forwarding address tell a hybrid's cloud mailboxes.
    // The name, the entry and where the mailbox lives, for the reports beside the lists.
    LPCWSTR attributes[] = {
        u"cn",          u"legacyExchangeDN",           u"msExchHideFromAddressLists",
        u"mail",        u"msExchRecipientTypeDetails", u"targetAddress",
        u"displayName", u"distinguishedName",          u"msExchHomeServerName",
        u"homeMDB"};
    ADS_SEARCH_HANDLE handle = nullptr;
    if (search->ExecuteSearch(u"(&(mailnickname=*)(objectCategory=person))", attributes,
                              static_cast<DWORD>(std::size(attributes)), &handle) != S_OK) {
        search->Release();
        return false;
    }
    if (StopRequested()) {
        search->CloseSearchHandle(handle);
        search->Release();
        return false;
    }
    const HRESULT first = search->GetFirstRow(handle);
    if (first != S_OK) {
        if (first == S_ADS_NOMORE_ROWS) {
            AfxMessageBox(u"No mailboxes found.", MB_ICONINFORMATION);
        } else if (first != HRESULT_CANCELLED && g_nStop.load() <= 0) {
            // The directory did not say it holds no mailbox: its search failed.
            AfxMessageBox(u"The directory search for mailboxes failed.", MB_ICONERROR,
                          AskedCause(directory));
        }
        search->CloseSearchHandle(handle);
        search->Release();
        return false;
    }

    std::u16string cn;
    std::u16string name;
    std::size_t rowsRead = 1;
    // The cause of the row reads failing since the last row that came; empty while they do not.
    std::optional<std::u16string> failing;
    for (;;) {
        if (StopRequested()) break;
        cn.clear();
        name.clear();
        ADS_SEARCH_COLUMN column;
        bool hasCn = false;
        if (search->GetColumn(handle, u"cn", &column) == S_OK) {
            if (const char16_t* text = TextValue(column)) {
                cn = text;
                hasCn = true;
            }
            search->FreeColumn(&column);
        }
        bool hasName = false;
        if (hasCn && search->GetColumn(handle, u"legacyExchangeDN", &column) == S_OK) {
            if (const char16_t* text = TextValue(column)) {
                name = text;
                hasName = true;
            }
            search->FreeColumn(&column);
        }
        bool visible = hasName;
        if (hasName && search->GetColumn(handle, u"msExchHideFromAddressLists", &column) == S_OK) {
            // A flag of another type counts as absent, as a missing one does: visible.
            visible = !FlagValue(column).value_or(false);
            search->FreeColumn(&column);
        }
        if (visible) {
            std::u16string mail;
            if (search->GetColumn(handle, u"mail", &column) == S_OK) {
                if (const char16_t* text = TextValue(column)) mail = text;
                search->FreeColumn(&column);
            }
            m_arrMailboxes.push_back(name);
            m_arrMailAddresses.push_back(std::move(mail));
            m_arrRemote.push_back(IsRemoteMailbox(search, handle));
            m_arrDetails.push_back({TextColumn(search, handle, u"displayName"),
                                    TextColumn(search, handle, u"distinguishedName"),
                                    TextColumn(search, handle, u"msExchHomeServerName"),
                                    TextColumn(search, handle, u"homeMDB")});
        }
        const HRESULT next = search->GetNextRow(handle);
        if (next == S_ADS_NOMORE_ROWS) break;
        if (next == S_OK) {
            ++rowsRead;
            failing.reset();
        } else if (!failing) {
            failing = velmoran::directory::LastErrorText();
        }
    }
    // Rows that ended right after failed reads were cut short: the scan goes on with what it
    // has and says so when it ends.
    if (failing && g_nStop.load() <= 0) {
        m_nSearchCutAfter = rowsRead;
        m_strSearchCutCause =
            u"The mailbox search asked " + directory.description + u": " + *failing;
    }

    search->CloseSearchHandle(handle);
    search->Release();
    return true;
}
