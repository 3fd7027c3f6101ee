// Why a TLS handshake with libldap failed. libldap on GnuTLS gives no reason for a refused
// certificate ("Connect error"), so that a server with an unknown issuer and one that offers no
// TLS look alike. Once libldap has refused, a handshake of our own on a second connection, with
// the same trust anchors and the same host name, asks GnuTLS what it found; nothing is sent on it
// but StartTLS and the handshake, and its verdict only names the cause: libldap's own check is
// what refused.

#include <gnutls/gnutls.h>
#include <poll.h>

#include <cstdlib>
#include <memory>

#include "platform/directory/DirectoryInternal.h"

namespace velmoran::directory::detail {

namespace {

struct Credentials {
    gnutls_certificate_credentials_t value = nullptr;
    ~Credentials() {
        if (value) gnutls_certificate_free_credentials(value);
    }
};

struct Session {
    gnutls_session_t value = nullptr;
    ~Session() {
        if (value) gnutls_deinit(value);
    }
};

struct Connection {
    LDAP* ld = nullptr;
    // Closes the socket without an unbind: the socket is inside a TLS handshake by then.
    ~Connection() {
        if (ld) ldap_destroy(ld);
    }
};

// GnuTLS's verdict on the server's certificate over the connected socket `fd`: its text, or
// empty when the handshake went through or ended for another reason.
std::string VerifyOver(int fd, const std::string& host, const WaitBudget& budget) {
    Credentials credentials;
    if (gnutls_certificate_allocate_credentials(&credentials.value) < 0) return {};
    const std::string anchors = TrustAnchorFile();
    if (gnutls_certificate_set_x509_trust_file(credentials.value, anchors.c_str(),
                                               GNUTLS_X509_FMT_PEM) < 0)
        return "no trust anchors could be read from " + anchors;
    Session session;
    if (gnutls_init(&session.value, GNUTLS_CLIENT | GNUTLS_NONBLOCK) < 0) return {};
    if (gnutls_set_default_priority(session.value) < 0 ||
        gnutls_credentials_set(session.value, GNUTLS_CRD_CERTIFICATE, credentials.value) < 0)
        return {};
    const bool literal = IsAddressLiteral(host);
    std::string name = host;
    if (name.size() > 2 && name.front() == '[') name = name.substr(1, name.size() - 2);
    if (!literal) gnutls_server_name_set(session.value, GNUTLS_NAME_DNS, name.data(), name.size());
    gnutls_session_set_verify_cert(session.value, name.c_str(), 0);
    gnutls_transport_set_int(session.value, fd);
    ReadWithoutBlocking(fd);
    int rc = 0;
    for (;;) {
        rc = gnutls_handshake(session.value);
        if (rc != GNUTLS_E_AGAIN && rc != GNUTLS_E_INTERRUPTED) break;
        const short events = gnutls_record_get_direction(session.value) ? POLLOUT : POLLIN;
        if (budget.AwaitSocket(fd, events) != 1) return {};
    }
    if (rc != GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) return {};
    gnutls_datum_t text{nullptr, 0};
    const unsigned status = gnutls_session_get_verify_cert_status(session.value);
    if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) < 0)
        return "refused by the TLS library";
    std::string reason(reinterpret_cast<const char*>(text.data), text.size);
    gnutls_free(text.data);
    // GnuTLS begins with "The certificate is NOT trusted. " and ends with a full stop.
    constexpr std::string_view kLead = "The certificate is NOT trusted. ";
    if (reason.starts_with(kLead)) reason.erase(0, kLead.size());
    while (!reason.empty() && (reason.back() == '.' || reason.back() == ' ')) reason.pop_back();
    return reason;
}

}  // namespace

std::string TrustAnchorFile() {
    const char* ca = std::getenv("LDAPTLS_CACERT");
    return ca && *ca ? std::string(ca) : std::string(kSystemCaBundle);
}

std::string DiagnoseCertificate(const std::string& host, int port, bool ssl,
                                const WaitBudget& budget) {
    Connection connection;
    int fd = -1;
    std::string reason;
    if (OpenLdapConnection(host, port, ssl, budget, &connection.ld, fd, reason) != LDAP_SUCCESS)
        return {};
    if (!ssl && StartTls(connection.ld, budget) != LDAP_SUCCESS) return {};
    return VerifyOver(fd, host, budget);
}

}  // namespace velmoran::directory::detail
