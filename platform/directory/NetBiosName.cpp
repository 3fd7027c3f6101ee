// The directory's own word on its domain's NetBIOS name: read over a connection already bound, or
// anonymously before the bind of a controller found only as a search domain.

#include "platform/directory/DirectoryInternal.h"

namespace velmoran::directory {

namespace {

using detail::MessagePtr;
using detail::SearchAll;
using detail::Values;
using detail::WaitBudget;

// The single value of `attr` in the single entry of `res`; empty otherwise.
std::string OnlyValue(LDAP* ld, LDAPMessage* res, const char* attr) {
    if (ldap_count_entries(ld, res) != 1) return {};
    const auto values = Values(ld, ldap_first_entry(ld, res), attr);
    return values.size() == 1 ? values.front() : std::string();
}

}  // namespace

namespace detail {

std::string ReadDomainNetBiosName(LDAP* ld, const WaitBudget& budget) {
    const char* rootAttrs[] = {"configurationNamingContext", "defaultNamingContext", nullptr};
    MessagePtr root;
    if (SearchAll(ld, "", LDAP_SCOPE_BASE, "(objectClass=*)", rootAttrs, 1, budget, root) !=
        LDAP_SUCCESS) {
        return {};
    }
    const std::string configuration = OnlyValue(ld, root.get(), "configurationNamingContext");
    const std::string domain = OnlyValue(ld, root.get(), "defaultNamingContext");
    if (configuration.empty() || domain.empty()) return {};

    // The naming context comes from the server; escaped, it stays one value of the filter.
    berval raw{static_cast<ber_len_t>(domain.size()), const_cast<char*>(domain.data())};
    berval escaped{0, nullptr};
    if (ldap_bv2escaped_filter_value(&raw, &escaped) != 0 || escaped.bv_val == nullptr) return {};
    const std::string filter =
        "(&(objectClass=crossRef)(nCName=" + std::string(escaped.bv_val, escaped.bv_len) + "))";
    ber_memfree(escaped.bv_val);

    const char* attrs[] = {"nETBIOSName", nullptr};
    MessagePtr partitions;
    // Two entries are asked for so that a second one shows the answer is not unique.
    const int rc = SearchAll(ld, "CN=Partitions," + configuration, LDAP_SCOPE_ONELEVEL,
                             filter.c_str(), attrs, 2, budget, partitions);
    if (rc != LDAP_SUCCESS) return {};
    return OnlyValue(ld, partitions.get(), "nETBIOSName");
}

}  // namespace detail

std::u16string DomainNetBiosName(IDirectorySearch* bound) {
    LDAP* ld = detail::ConnectionOf(bound);
    if (ld == nullptr) return {};
    return AnsiToWide(detail::ReadDomainNetBiosName(ld, WaitBudget()));
}

}  // namespace velmoran::directory
