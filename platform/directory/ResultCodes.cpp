// libldap results as the result codes of the directory interfaces.

#include <cstring>

#include "platform/directory/DirectoryInternal.h"

namespace velmoran::directory::detail {

HRESULT HresultFromLdap(int rc) {
    switch (rc) {
        case LDAP_SUCCESS:
            return S_OK;
        case LDAP_INVALID_CREDENTIALS:
        case LDAP_INAPPROPRIATE_AUTH:
        case LDAP_CONFIDENTIALITY_REQUIRED:
        case LDAP_STRONG_AUTH_REQUIRED:
        case LDAP_UNWILLING_TO_PERFORM:
            return HRESULT_LOGON_FAILURE;
        case LDAP_SERVER_DOWN:
        case LDAP_CONNECT_ERROR:
            return HRESULT_SERVER_DOWN;
        case LDAP_TIMEOUT:
        case LDAP_TIMELIMIT_EXCEEDED:
            return HRESULT_TIMEOUT;
        case LDAP_FILTER_ERROR:
        case LDAP_PARAM_ERROR:
        case LDAP_INVALID_DN_SYNTAX:
            return E_ADS_BAD_PARAMETER;
        case LDAP_CANCELLED:
            return HRESULT_CANCELLED;
        case LDAP_NO_MEMORY:
            return E_OUTOFMEMORY;
        default:
            return E_FAIL;
    }
}

namespace {

thread_local HRESULT t_lastHr = S_OK;
thread_local std::string t_lastText;

// Active Directory names the reason a bind was refused in its diagnostic text ("... data 533");
// the reasons an administrator can act on.
const char* ActiveDirectoryBindReason(const std::string& diagnostic) {
    static const struct {
        const char* code;
        const char* reason;
    } kReasons[] = {
        {"data 525", "no such account"},         {"data 52e", "wrong password"},
        {"data 530", "logon not permitted now"}, {"data 531", "logon not permitted here"},
        {"data 532", "password expired"},        {"data 533", "account disabled"},
        {"data 701", "account expired"},         {"data 773", "password must be changed"},
        {"data 775", "account locked out"},
    };
    const std::string text = Lower(diagnostic);
    for (const auto& r : kReasons) {
        if (text.find(r.code) != std::string::npos) return r.reason;
    }
    return nullptr;
}

}  // namespace

void ClearLastError() {
    t_lastHr = S_OK;
    t_lastText.clear();
}

void RecordLastError(HRESULT hr, const std::string& text) {
    t_lastHr = hr;
    t_lastText = text;
}

std::string DescribeLdapFailure(LDAP* ld, int rc) {
    std::string reason = ldap_err2string(rc);
    char* diagnostic = nullptr;
    if (ld && ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diagnostic) == LDAP_OPT_SUCCESS &&
        diagnostic) {
        const std::string text = diagnostic;
        ldap_memfree(diagnostic);
        if (const char* known = ActiveDirectoryBindReason(text)) {
            reason = known;
        } else if (!text.empty()) {
            reason += " (" + text + ")";
        }
    }
    return reason;
}

}  // namespace velmoran::directory::detail

HRESULT ADsGetLastError(LPDWORD lpError, LPWSTR lpErrorBuf, DWORD dwErrorBufLen, LPWSTR lpNameBuf,
                        DWORD dwNameBufLen) {
    using namespace velmoran::directory::detail;
    if (lpError) *lpError = static_cast<DWORD>(t_lastHr);
    const auto copy = [](const std::u16string& text, LPWSTR buffer, DWORD length) {
        if (!buffer || length == 0) return;
        const std::size_t n = std::min<std::size_t>(text.size(), length - 1);
        std::copy_n(text.data(), n, buffer);
        buffer[n] = u'\0';
    };
    copy(AnsiToWide(t_lastText), lpErrorBuf, dwErrorBufLen);
    copy(u"LDAP Provider", lpNameBuf, dwNameBufLen);
    return S_OK;
}

std::u16string velmoran::directory::LastErrorText() {
    return AnsiToWide(detail::t_lastText);
}
