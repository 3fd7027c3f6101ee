// What the request layer answers an NTLM challenge with, against a small HTTPS server that
// plays the server's side of MS-NLMP's three messages: a CHALLENGE_MESSAGE with target
// information gets an NTLMv2 answer (an NTChallengeResponse longer than NTLMv1's 24 bytes), and
// one without it, which libcurl would answer with NTLMv1, gets no answer at all. No Exchange
// emulator offers the second, so this server stands in for such a server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/com/Text.h"
#include "platform/http/HttpEngine.h"
#include "tests/support/EnvironmentVariables.h"
#include "tests/support/TempDir.h"
#include "tools/httpsserver/HttpsServer.h"
#include "tools/testca/TestCa.h"

namespace velmoran::http {
namespace {

using ::testing::HasSubstr;

std::string Base64(const std::string& bytes) {
    static const char* kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const unsigned v =
            static_cast<unsigned char>(bytes[i]) << 16 |
            (i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) << 8 : 0) |
            (i + 2 < bytes.size() ? static_cast<unsigned char>(bytes[i + 2]) : 0);
        out += kB64[(v >> 18) & 63];
        out += kB64[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? kB64[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kB64[v & 63] : '=';
    }
    return out;
}

void Le16(std::string& m, std::uint16_t v) {
    m += static_cast<char>(v & 0xFF);
    m += static_cast<char>(v >> 8);
}

void Le32(std::string& m, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) m += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// MS-NLMP 2.2.1.2, with or without the target information NTLMv2 is computed over.
std::string ChallengeMessage(bool targetInfo) {
    // MsvAvNbDomainName "X", then MsvAvEOL.
    const std::string info =
        targetInfo ? std::string("\x02\x00\x02\x00X\x00\x00\x00\x00\x00", 10) : std::string();
    std::string m("NTLMSSP\0", 8);
    Le32(m, 2);
    Le16(m, 0), Le16(m, 0), Le32(m, 56);  // TargetNameFields: none
    // NTLM, Unicode, extended session security, and target information when there is some.
    Le32(m, 0x00080201u | (targetInfo ? 0x00800000u : 0u));
    m += std::string("\x11\x22\x33\x44\x55\x66\x77\x88", 8);  // ServerChallenge
    m += std::string(8, '\0');                                // Reserved
    Le16(m, static_cast<std::uint16_t>(info.size())),
        Le16(m, static_cast<std::uint16_t>(info.size()));
    Le32(m, 56);
    m += std::string(8, '\0');  // Version
    return m + info;
}

// The server's side: the bare offer, the challenge to a NEGOTIATE_MESSAGE, and what the
// AUTHENTICATE_MESSAGE carried.
class NtlmServer final : public httpsserver::Handler {
public:
    explicit NtlmServer(bool targetInfo) : m_targetInfo(targetInfo) {}

    MHD_Result OnRequest(MHD_Connection* connection, const httpsserver::Request&) override {
        const char* header = httpsserver::RequestHeader(connection, "Authorization");
        const std::string value = header ? header : "";
        if (!StartsWithIgnoreAsciiCase(value, "NTLM ")) {
            return httpsserver::Respond(connection, 401, "", "text/plain",
                                        {{"WWW-Authenticate", "NTLM"}});
        }
        const std::optional<std::string> message = DecodeBase64(value.substr(5));
        if (!message || message->size() < 28) return MHD_NO;
        const std::uint32_t type = static_cast<unsigned char>((*message)[8]);
        if (type == 1) {
            return httpsserver::Respond(
                connection, 401, "", "text/plain",
                {{"WWW-Authenticate", "NTLM " + Base64(ChallengeMessage(m_targetInfo))}});
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // NtChallengeResponseFields: its length first.
            m_ntResponseLength = static_cast<unsigned char>((*message)[20]) |
                                 static_cast<unsigned char>((*message)[21]) << 8;
            ++m_answers;
        }
        return httpsserver::Respond(connection, 200, "signed in", "text/plain", {});
    }

    int Answers() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_answers;
    }
    int NtResponseLength() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_ntResponseLength;
    }

private:
    const bool m_targetInfo;
    std::mutex m_mutex;
    int m_answers = 0;
    int m_ntResponseLength = 0;
};

TEST(NtlmAnswerTest, OnlyAChallengeWithTargetInformationIsAnsweredAndWithNtlmV2) {
    testing::TempDir dir;
    const std::filesystem::path ca =
        testca::MakeServerCertificate({dir.Path(), "Velmoran NTLM Test CA", "127.0.0.1", {}});
    const auto savedCa = velmoran::testing::GetEnv("SSL_CERT_FILE");
    ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
    const httpsserver::TlsIdentity identity =
        httpsserver::TlsIdentity::Read(dir.Path() / "server.pem", dir.Path() / "server.key");
    for (const bool targetInfo : {true, false}) {
        SCOPED_TRACE(targetInfo ? "with target information" : "without target information");
        NtlmServer handler(targetInfo);
        httpsserver::Server server;
        server.Start(identity, 0, handler);
        const std::string origin = "https://127.0.0.1:" + std::to_string(server.Port());
        HttpEngine engine(std::chrono::seconds(20));
        HttpRequest request;
        request.method = HttpRequest::Method::Get;
        request.url = origin + "/EWS/Exchange.asmx";
        request.authentication = NtlmAuthentication(
            "CORP\\administrator", std::make_shared<const Secret>(std::string_view("pw")), origin);
        const HttpResult r = Fetch(engine, std::move(request));
        if (targetInfo) {
            ASSERT_EQ(r.outcome, HttpResult::Outcome::Answered) << r.error;
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(handler.Answers(), 1);
            EXPECT_GT(handler.NtResponseLength(), 24) << "an NTLMv1 response";
        } else {
            EXPECT_EQ(r.outcome, HttpResult::Outcome::Failed);
            EXPECT_THAT(r.error, HasSubstr("NTLMv2 only"));
            EXPECT_EQ(handler.Answers(), 0) << "an answer went out to an NTLMv1 challenge";
        }
        engine.Close();
    }
    velmoran::testing::RestoreEnv("SSL_CERT_FILE", savedCa);
}

}  // namespace
}  // namespace velmoran::http
