#pragma once
// The certificate credential of a confidential client: a JWT signed with the application's
// private key (RS256), the SHA-1 thumbprint of its certificate in the header as "x5t", so that
// the identity platform knows which registered certificate to check it with.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/com/Secret.h"

namespace velmoran::graph {

std::string Base64Url(const unsigned char* data, std::size_t size);
inline std::string Base64Url(const std::string& data) {
    return Base64Url(reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

class ClientCertificate {
public:
    // From the PEM texts of the certificate and its RSA private key (unencrypted). On failure
    // returns null and `error` says why (not yet valid, expired, not RSA, key not the
    // certificate's, not PEM, encrypted). The key's text is not kept.
    static std::unique_ptr<ClientCertificate> Load(const std::string& certificatePem,
                                                   std::string_view privateKeyPem,
                                                   std::string& error);
    ~ClientCertificate();
    ClientCertificate(const ClientCertificate&) = delete;
    ClientCertificate& operator=(const ClientCertificate&) = delete;

    // base64url of the SHA-1 digest of the certificate's DER form.
    const std::string& Thumbprint() const { return m_thumbprint; }
    // The certificate's end of validity has passed (checked at each assertion, for long runs).
    bool Expired() const;

    // A signed assertion for `audience` (the token endpoint's URL) with iss = sub = `clientId`,
    // a random jti, valid from `now` for a few minutes. Empty when signing failed.
    Secret Assertion(const std::string& audience, const std::string& clientId,
                     std::chrono::system_clock::time_point now) const;

private:
    ClientCertificate() = default;
    void* m_certificate = nullptr;  // X509*
    void* m_key = nullptr;          // EVP_PKEY*
    std::string m_thumbprint;
};

}  // namespace velmoran::graph
