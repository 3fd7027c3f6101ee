// libldap results as the result codes of the directory interfaces.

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
        case LDAP_NO_MEMORY:
            return E_OUTOFMEMORY;
        default:
            return E_FAIL;
    }
}

}  // namespace velmoran::directory::detail
