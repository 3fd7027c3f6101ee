// The root DSE and the schema: what the server is and how its attributes are typed.

#include <ldap_schema.h>

#include "platform/directory/DirectoryInternal.h"

namespace velmoran::directory::detail {

namespace {
constexpr const char* kActiveDirectoryCapability = "1.2.840.113556.1.4.800";
}  // namespace

std::vector<std::string> Values(LDAP* ld, LDAPMessage* entry, const char* attr) {
    std::vector<std::string> out;
    berval** values = ldap_get_values_len(ld, entry, attr);
    if (!values) return out;
    for (int i = 0; values[i]; ++i) out.emplace_back(values[i]->bv_val, values[i]->bv_len);
    ldap_value_free_len(values);
    return out;
}

int ReadRootDse(LDAP* ld, RootDse& out, const WaitBudget& budget) {
    const char* attrs[] = {"defaultNamingContext", "namingContexts", "supportedCapabilities",
                           "subschemaSubentry",    "dnsHostName",    nullptr};
    MessagePtr res;
    const int rc = SearchAll(ld, "", LDAP_SCOPE_BASE, "(objectClass=*)", attrs, 1, budget, res);
    if (rc != LDAP_SUCCESS) return rc;
    LDAPMessage* entry = ldap_first_entry(ld, res.get());
    if (!entry) return LDAP_NO_SUCH_OBJECT;
    const auto dnc = Values(ld, entry, "defaultNamingContext");
    if (!dnc.empty()) out.defaultNamingContext = dnc.front();
    out.namingContexts = Values(ld, entry, "namingContexts");
    const auto host = Values(ld, entry, "dnsHostName");
    if (host.size() == 1) out.dnsHostName = host.front();
    const auto sub = Values(ld, entry, "subschemaSubentry");
    if (!sub.empty()) out.subschemaSubentry = sub.front();
    for (const auto& cap : Values(ld, entry, "supportedCapabilities")) {
        if (cap == kActiveDirectoryCapability) out.activeDirectory = true;
    }
    return LDAP_SUCCESS;
}

// Attribute name (lower case) -> the ADSI type its syntax maps to, from the server's schema.
// Without the schema's word on an attribute (a directory that does not let its users read the
// schema), values that are all LDAP booleans are taken as one: read as a string, a FALSE would
// count as true wherever a caller asks for the value as a boolean.
ADSTYPE TypeFromValues(const berval* values) {
    for (int i = 0; values[i].bv_val; ++i) {
        const std::string_view raw(values[i].bv_val, values[i].bv_len);
        if (raw != "TRUE" && raw != "FALSE") return ADSTYPE_CASE_IGNORE_STRING;
    }
    return ADSTYPE_BOOLEAN;
}

std::map<std::string, ADSTYPE> ReadAttributeTypes(LDAP* ld, const std::string& subschema,
                                                  const WaitBudget& budget) {
    std::map<std::string, ADSTYPE> types;
    if (subschema.empty()) return types;
    const char* attrs[] = {"attributeTypes", nullptr};
    MessagePtr res;
    const int rc =
        SearchAll(ld, subschema, LDAP_SCOPE_BASE, "(objectClass=subschema)", attrs, 1, budget, res);
    if (rc != LDAP_SUCCESS) return types;
    LDAPMessage* entry = ldap_first_entry(ld, res.get());
    if (!entry) return types;
    std::map<std::string, std::string> syntaxOf;  // name -> syntax OID, or "^sup" when inherited
    for (const auto& text : Values(ld, entry, "attributeTypes")) {
        int code = 0;
        const char* err = nullptr;
        LDAPAttributeType* at =
            ldap_str2attributetype(text.c_str(), &code, &err, LDAP_SCHEMA_ALLOW_ALL);
        if (!at) continue;
        // "^" marks a supertype's name still to be resolved to its syntax.
        std::string syntax;
        if (at->at_syntax_oid) {
            syntax = at->at_syntax_oid;
        } else if (at->at_sup_oid) {
            syntax = '^';
            syntax += Lower(at->at_sup_oid);
        }
        if (at->at_names) {
            for (int i = 0; at->at_names[i]; ++i) syntaxOf[Lower(at->at_names[i])] = syntax;
        }
        ldap_attributetype_free(at);
    }
    for (const auto& [name, first] : syntaxOf) {
        std::string syntax = first;
        for (int depth = 0; depth < 16 && syntax.starts_with("^"); ++depth) {
            const auto sup = syntaxOf.find(syntax.substr(1));
            syntax = sup == syntaxOf.end() ? std::string() : sup->second;
        }
        ADSTYPE type = ADSTYPE_CASE_IGNORE_STRING;
        if (syntax == "1.3.6.1.4.1.1466.115.121.1.7")
            type = ADSTYPE_BOOLEAN;
        else if (syntax == "1.3.6.1.4.1.1466.115.121.1.27")
            type = ADSTYPE_INTEGER;
        else if (syntax == "1.3.6.1.4.1.1466.115.121.1.12")
            type = ADSTYPE_DN_STRING;
        else if (syntax == "1.3.6.1.4.1.1466.115.121.1.44")
            type = ADSTYPE_PRINTABLE_STRING;
        else if (syntax == "1.3.6.1.4.1.1466.115.121.1.36")
            type = ADSTYPE_NUMERIC_STRING;
        types[name] = type;
    }
    return types;
}

}  // namespace velmoran::directory::detail
