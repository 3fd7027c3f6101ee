#pragma once
// The identity platform's side of a certificate credential: an application's registered
// certificate, and the check of a signed JWT client assertion (RFC 7523) against it, answered
// with the error the token endpoint gives for each fault. OpenSSL's libcrypto does the
// cryptography.

#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace velmoran::graphemulator {

// base64url without padding (RFC 4648 section 5), as JWTs and thumbprints are written.
std::string Base64Url(std::string_view bytes);
// False for a character outside the alphabet or an impossible length.
bool Base64UrlDecode(std::string_view text, std::string& out);

// An OAuth error the token endpoint answers: the HTTP status, `error`, the AADSTS number
// and its description.
struct TokenError {
    int status = 400;
    std::string error;
    int code = 0;
    std::string description;
};

class RegisteredCertificate {
public:
    // Reads a PEM certificate; throws std::runtime_error when the file holds none.
    explicit RegisteredCertificate(const std::filesystem::path& pemFile);
    ~RegisteredCertificate();
    RegisteredCertificate(const RegisteredCertificate&) = delete;
    RegisteredCertificate& operator=(const RegisteredCertificate&) = delete;

    // base64url of the SHA-1 and SHA-256 digests of the certificate's DER form (the JWT
    // header's x5t and x5t#S256).
    const std::string& Sha1Thumbprint() const { return m_sha1; }
    const std::string& Sha256Thumbprint() const { return m_sha256; }

    // Checks `assertion` as the client assertion of `clientId` sent to the token endpoint
    // whose URL is `audience`, at time `now`. True when it is accepted; otherwise `error`
    // says why.
    bool Verify(std::string_view assertion, std::string_view clientId, std::string_view audience,
                std::time_t now, TokenError& error) const;

private:
    struct Key;
    std::unique_ptr<Key> m_key;
    std::string m_sha1;
    std::string m_sha256;
};

}  // namespace velmoran::graphemulator
