// The account lookup of a simple bind on a directory that is not Active Directory.

#include "platform/directory/DirectoryInternal.h"
#include "platform/directory/LdapPath.h"

namespace velmoran::directory::detail {

int FindAccountDn(LDAP* ld, const std::string& base, const std::string& account, std::string& dn,
                  const WaitBudget& budget) {
    const std::string value = velmoran::directory::EscapeFilterValue(account);
    const std::string filter = "(|(sAMAccountName=" + value + ")(uid=" + value + "))";
    const char* attrs[] = {LDAP_NO_ATTRS, nullptr};
    MessagePtr res;
    const int rc = SearchAll(ld, base, LDAP_SCOPE_SUBTREE, filter.c_str(), attrs, 2, budget, res);
    if (rc != LDAP_SUCCESS) return rc == LDAP_SIZELIMIT_EXCEEDED ? LDAP_INVALID_CREDENTIALS : rc;
    if (ldap_count_entries(ld, res.get()) != 1) return LDAP_INVALID_CREDENTIALS;
    char* found = ldap_get_dn(ld, ldap_first_entry(ld, res.get()));
    if (!found) return LDAP_INVALID_CREDENTIALS;
    dn = found;
    ldap_memfree(found);
    return LDAP_SUCCESS;
}

}  // namespace velmoran::directory::detail
