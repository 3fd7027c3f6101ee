#include "tools/graphemulator/ClientAssertion.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace velmoran::graphemulator {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// The clock difference tolerated between the client and the identity platform.
constexpr std::time_t kSkewSeconds = 300;

int Sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

std::string Digest(const EVP_MD* md, const std::string& der) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(der.data(), der.size(), out, &size, md, nullptr) != 1)
        throw std::runtime_error("cannot take the certificate's digest");
    return Base64Url(std::string_view(reinterpret_cast<const char*>(out), size));
}

TokenError Refused(int code, const std::string& text) {
    return {401, "invalid_client", code, "AADSTS" + std::to_string(code) + ": " + text};
}

bool ParseJson(std::string_view part, nlohmann::json& out) {
    std::string bytes;
    if (!Base64UrlDecode(part, bytes)) return false;
    out = nlohmann::json::parse(bytes, nullptr, false);
    return out.is_object();
}

}  // namespace

std::string Base64Url(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        if (rest == 2) out += kAlphabet[(v >> 6) & 63];
    }
    return out;
}

bool Base64UrlDecode(std::string_view text, std::string& out) {
    out.clear();
    if (text.size() % 4 == 1) return false;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        const int v = Sextet(c);
        if (v < 0) return false;
        buffer = (buffer << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    return true;
}

struct RegisteredCertificate::Key {
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    ~Key() {
        EVP_PKEY_free(key);
        X509_free(cert);
    }
};

RegisteredCertificate::RegisteredCertificate(const std::filesystem::path& pemFile)
    : m_key(std::make_unique<Key>()) {
    FILE* f = std::fopen(pemFile.c_str(), "rb");
    if (!f) throw std::runtime_error("cannot read the certificate " + pemFile.string());
    m_key->cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (!m_key->cert) throw std::runtime_error(pemFile.string() + " holds no PEM certificate");
    m_key->key = X509_get_pubkey(m_key->cert);
    if (!m_key->key || EVP_PKEY_base_id(m_key->key) != EVP_PKEY_RSA)
        throw std::runtime_error(pemFile.string() + ": the certificate's key is not RSA");
    unsigned char* der = nullptr;
    const int size = i2d_X509(m_key->cert, &der);
    if (size <= 0) throw std::runtime_error("cannot encode the certificate");
    const std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size));
    OPENSSL_free(der);
    m_sha1 = Digest(EVP_sha1(), bytes);
    m_sha256 = Digest(EVP_sha256(), bytes);
}

RegisteredCertificate::~RegisteredCertificate() = default;

bool RegisteredCertificate::Verify(std::string_view assertion, std::string_view clientId,
                                   std::string_view audience, std::time_t now,
                                   TokenError& error) const {
    const auto dot1 = assertion.find('.');
    const auto dot2 = dot1 == std::string_view::npos ? dot1 : assertion.find('.', dot1 + 1);
    nlohmann::json header;
    nlohmann::json claims;
    std::string signature;
    if (dot2 == std::string_view::npos || assertion.find('.', dot2 + 1) != std::string_view::npos ||
        !ParseJson(assertion.substr(0, dot1), header) ||
        !ParseJson(assertion.substr(dot1 + 1, dot2 - dot1 - 1), claims) ||
        !Base64UrlDecode(assertion.substr(dot2 + 1), signature)) {
        error = Refused(50027, "JWT token is invalid or malformed.");
        return false;
    }
    const auto text = [](const nlohmann::json& object, const char* name) -> std::string {
        const auto it = object.find(name);
        return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (text(header, "alg") != "RS256") {
        error = Refused(700027,
                        "Client assertion failed signature validation. [Reason - The "
                        "algorithm is not supported; RS256 is expected.]");
        return false;
    }
    // The identity platform takes a thumbprint with or without its base64 padding, in either
    // alphabet.
    const auto unpadded = [](std::string t) {
        while (!t.empty() && t.back() == '=') t.pop_back();
        for (char& c : t) {
            if (c == '+') c = '-';
            if (c == '/') c = '_';
        }
        return t;
    };
    const std::string x5tS256 = unpadded(text(header, "x5t#S256"));
    const std::string x5t = unpadded(text(header, "x5t"));
    const bool known = !x5tS256.empty() ? x5tS256 == m_sha256 : (!x5t.empty() && x5t == m_sha1);
    if (!known) {
        error = Refused(700027,
                        "The certificate with identifier used to sign the client assertion is not "
                        "registered on application. [Reason - The key was not found., Thumbprint "
                        "of key used by client: '" +
                            (x5tS256.empty() ? x5t : x5tS256) + "']");
        return false;
    }
    if (X509_cmp_time(X509_get0_notAfter(m_key->cert), &now) < 0) {
        error = Refused(700027,
                        "Client assertion contains an invalid signature. [Reason - The "
                        "key used is expired.]");
        return false;
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const std::string_view signedPart = assertion.substr(0, dot2);
    const bool good =
        ctx && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, m_key->key) == 1 &&
        EVP_DigestVerify(
            ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
            reinterpret_cast<const unsigned char*>(signedPart.data()), signedPart.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!good) {
        error = Refused(700027, "Client assertion failed signature validation.");
        return false;
    }
    if (text(claims, "aud") != audience) {
        error = Refused(50013, "Assertion is invalid: its audience '" + text(claims, "aud") +
                                   "' is not the token endpoint '" + std::string(audience) + "'.");
        return false;
    }
    if (text(claims, "iss") != clientId || text(claims, "sub") != clientId) {
        error = Refused(700021,
                        "Client assertion application identifier doesn't match "
                        "'client_id' parameter.");
        return false;
    }
    if (text(claims, "jti").empty()) {
        error = Refused(50027, "JWT token is invalid or malformed. [Reason - jti is missing.]");
        return false;
    }
    const auto exp = claims.find("exp");
    const auto nbf = claims.find("nbf");
    if (exp == claims.end() || !exp->is_number() || (nbf != claims.end() && !nbf->is_number())) {
        error = Refused(50027,
                        "JWT token is invalid or malformed. [Reason - exp or nbf is not "
                        "a number.]");
        return false;
    }
    const double expires = exp->get<double>();
    const double notBefore = nbf == claims.end() ? 0.0 : nbf->get<double>();
    if (expires + static_cast<double>(kSkewSeconds) <= static_cast<double>(now) ||
        notBefore - static_cast<double>(kSkewSeconds) > static_cast<double>(now)) {
        error = Refused(700024, "Client assertion is not within its valid time range.");
        return false;
    }
    return true;
}

}  // namespace velmoran::graphemulator
