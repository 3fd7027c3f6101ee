#include "platform/graph/ClientAssertion.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <array>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <vector>

namespace velmoran::graph {

namespace {

// Long enough for a clock a little ahead of the server's, short enough that a copy is useless
// soon after.
constexpr std::chrono::minutes kAssertionLifetime{5};

// Never asks a terminal for a pass phrase: an encrypted key is refused instead.
int NoPassphrase(char*, int, int, void*) {
    return -1;
}

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

BioPtr MemoryBio(std::string_view text) {
    return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string RandomId() {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return {};
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    char out[37];
    std::snprintf(out, sizeof out,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                  bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return out;
}

}  // namespace

std::string Base64Url(const unsigned char* data, std::size_t size) {
    static const char* kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    out.reserve((size + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < size; i += 3) {
        const unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (size - i == 1) {
        const unsigned v = data[i] << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
    } else if (size - i == 2) {
        const unsigned v = (data[i] << 16) | (data[i + 1] << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
    }
    return out;
}

std::unique_ptr<ClientCertificate> ClientCertificate::Load(const std::string& certificatePem,
                                                           std::string_view privateKeyPem,
                                                           std::string& error) {
    std::unique_ptr<ClientCertificate> result(new ClientCertificate());
    {
        BioPtr bio = MemoryBio(certificatePem);
        X509* cert = bio ? PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr) : nullptr;
        ERR_clear_error();
        if (!cert) {
            error = "the certificate file holds no PEM certificate";
            return nullptr;
        }
        result->m_certificate = cert;
    }
    {
        BioPtr bio = MemoryBio(privateKeyPem);
        EVP_PKEY* key =
            bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr) : nullptr;
        ERR_clear_error();
        if (!key) {
            error =
                "the private key file holds no PEM private key, or it is encrypted (give it "
                "without a pass phrase, readable by you alone)";
            return nullptr;
        }
        result->m_key = key;
    }
    auto* cert = static_cast<X509*>(result->m_certificate);
    auto* key = static_cast<EVP_PKEY*>(result->m_key);
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        error = "the private key is not an RSA key (the signature is RS256)";
        return nullptr;
    }
    if (X509_check_private_key(cert, key) != 1) {
        ERR_clear_error();
        error = "the private key does not belong to the certificate";
        return nullptr;
    }
    if (X509_cmp_current_time(X509_get0_notBefore(cert)) > 0) {
        error = "the certificate is not valid yet";
        return nullptr;
    }
    if (result->Expired()) {
        error = "the certificate has expired; register a new one with the application";
        return nullptr;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(cert, EVP_sha1(), digest, &length) != 1) {
        ERR_clear_error();
        error = "the certificate's thumbprint could not be computed";
        return nullptr;
    }
    result->m_thumbprint = Base64Url(digest, length);
    return result;
}

ClientCertificate::~ClientCertificate() {
    X509_free(static_cast<X509*>(m_certificate));
    EVP_PKEY_free(static_cast<EVP_PKEY*>(m_key));
}

bool ClientCertificate::Expired() const {
    return X509_cmp_current_time(X509_get0_notAfter(static_cast<X509*>(m_certificate))) <= 0;
}

Secret ClientCertificate::Assertion(const std::string& audience, const std::string& clientId,
                                    std::chrono::system_clock::time_point now) const {
    const std::string jti = RandomId();
    if (jti.empty()) return {};
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch());
    const nlohmann::json header = {{"alg", "RS256"}, {"typ", "JWT"}, {"x5t", m_thumbprint}};
    const nlohmann::json claims = {
        {"aud", audience},
        {"iss", clientId},
        {"sub", clientId},
        {"jti", jti},
        {"iat", seconds.count()},
        {"nbf", seconds.count()},
        {"exp", (seconds + kAssertionLifetime).count()},
    };
    const std::string input = Base64Url(header.dump()) + "." + Base64Url(claims.dump());

    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx) return {};
    std::size_t size = 0;
    auto* key = static_cast<EVP_PKEY*>(m_key);
    if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &size,
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
        ERR_clear_error();
        return {};
    }
    std::vector<unsigned char> signature(size);
    if (EVP_DigestSign(ctx.get(), signature.data(), &size,
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
        ERR_clear_error();
        return {};
    }
    // The signature makes the assertion a credential: it goes only into wiping storage.
    std::string encoded = Base64Url(signature.data(), size);
    WipeMemory(signature.data(), signature.size());
    Secret assertion;
    assertion.Reserve(input.size() + 1 + encoded.size());
    assertion.Append(input);
    assertion.Append(".");
    assertion.Append(encoded);
    WipeString(encoded);
    return assertion;
}

}  // namespace velmoran::graph
