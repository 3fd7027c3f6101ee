#pragma once
// Velmoran's own Kerberos settings, never written to /etc/krb5.conf: KDCs are found by DNS
// service records of the realm (as Kerberos finds them), and a host name is used as given,
// with no forward or reverse DNS canonicalisation (a spoofed PTR answer must not choose the
// service principal).
//
// The settings live in a small file of this process's own (in a private temporary directory,
// removed at exit) that comes FIRST in the list of profile files, followed by the files the
// user's Kerberos would read: those of KRB5_CONFIG when it is set, else /etc/krb5.conf. For a
// single-valued setting the first file that has it wins, so these few libdefaults override
// the user's, while everything else of theirs (realms with explicit KDCs, domain_realm,
// enctypes, clock skew, included directories) still applies. A realm the user lists with
// explicit KDCs is reached through those; only realms without them are looked up in DNS.

#include <string>

#include <krb5/krb5.h>

namespace velmoran::kerberos {

class KerberosProfile {
public:
    // The process's profile, made at the first call from the KRB5_CONFIG of that moment.
    static const KerberosProfile& Instance();

    // The profile files in the order read, joined by ':' (the form of KRB5_CONFIG).
    const std::string& Path() const { return m_path; }
    // Velmoran's own file (the first in Path()).
    const std::string& OwnFile() const { return m_ownFile; }

    // A new library context on this profile; 0 or the library's error code.
    krb5_error_code NewContext(krb5_context* context) const;

    // Makes the process's profile the one every Kerberos and GSS-API call of this process
    // reads, by pointing KRB5_CONFIG at Path(). GSS-API makes its own library contexts (for the
    // service ticket of a SASL GSSAPI bind, for Negotiate) from the environment, so this is
    // what keeps the service principal ldap/<host as given> there too. It changes the
    // environment: call it once at start, before any other thread runs.
    static void ApplyToProcess();

    // The text of the own file.
    static const char* OwnSettings();

    // A profile of the own settings followed by `userPath` (KRB5_CONFIG's form; empty means
    // /etc/krb5.conf). Throws std::runtime_error when the own file cannot be written.
    explicit KerberosProfile(const std::string& userPath);
    ~KerberosProfile();
    KerberosProfile(const KerberosProfile&) = delete;
    KerberosProfile& operator=(const KerberosProfile&) = delete;

private:
    std::string m_dir;
    std::string m_ownFile;
    std::string m_path;
};

}  // namespace velmoran::kerberos
