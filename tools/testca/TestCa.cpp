#include "tools/testca/TestCa.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "tools/process/Spawn.h"

namespace velmoran::testca {

namespace fs = std::filesystem;

namespace {

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

fs::path MakeServerCertificate(const ServerCertificateRequest& request) {
    const fs::path& dir = request.directory;
    const fs::path caKey = dir / "ca.key";
    const fs::path caFile = dir / "ca.pem";
    const fs::path key = dir / "server.key";
    const fs::path csr = dir / "server.csr";
    const fs::path cert = dir / "server.pem";
    const fs::path ext = dir / "server.ext";
    const fs::path log = dir / "openssl.log";
    std::string san = "subjectAltName=IP:127.0.0.1";
    for (const auto& name : request.dnsNames) san += ",DNS:" + name;
    {
        std::ofstream out(ext, std::ios::binary | std::ios::trunc);
        out << san << "\nbasicConstraints=CA:FALSE\nkeyUsage=" << request.keyUsage
            << "\nextendedKeyUsage=serverAuth\n";
        if (!out.flush()) throw std::runtime_error("cannot write " + ext.string());
    }
    const std::vector<std::vector<std::string>> steps = {
        {"/usr/bin/openssl",
         "req",
         "-x509",
         "-newkey",
         "ec",
         "-pkeyopt",
         "ec_paramgen_curve:prime256v1",
         "-nodes",
         "-keyout",
         caKey.string(),
         "-out",
         caFile.string(),
         "-days",
         "2",
         "-subj",
         "/CN=" + request.caName,
         "-addext",
         "basicConstraints=critical,CA:TRUE",
         "-addext",
         "keyUsage=critical,keyCertSign,cRLSign"},
        {"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", key.string(), "-out", csr.string(), "-subj",
         "/CN=" + request.subject},
        {"/usr/bin/openssl", "x509", "-req", "-in", csr.string(), "-CA", caFile.string(), "-CAkey",
         caKey.string(), "-CAcreateserial", "-out", cert.string(), "-days", "2", "-extfile",
         ext.string()},
    };
    for (const auto& step : steps) {
        process::ChildSetup setup;
        setup.log = log;
        if (process::WaitForExit(process::Spawn(step, setup)) != 0)
            throw std::runtime_error("openssl failed:\n" + ReadText(log));
    }
    return caFile;
}

}  // namespace velmoran::testca
