#pragma once
// A throw-away certificate authority and one server certificate signed by it, made with openssl
// for the private servers the tests, benchmarks and tools start on 127.0.0.1.

#include <filesystem>
#include <string>
#include <vector>

namespace velmoran::testca {

struct ServerCertificateRequest {
    // Where the files go: ca.key, ca.pem, server.key, server.pem (and openssl's working files).
    std::filesystem::path directory;
    // The common names of the authority and of the server certificate.
    std::string caName;
    std::string subject;
    // Host names the certificate is valid for, besides the address 127.0.0.1.
    std::vector<std::string> dnsNames;
    // The server certificate's keyUsage extension.
    std::string keyUsage = "digitalSignature";
};

// Makes the authority and the certificate; throws std::runtime_error with openssl's output when
// a step fails. Answers the authority's certificate file.
std::filesystem::path MakeServerCertificate(const ServerCertificateRequest& request);

}  // namespace velmoran::testca
