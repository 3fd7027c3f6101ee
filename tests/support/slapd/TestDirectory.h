#pragma once
// Test fixtures for the directory: a real slapd with a login account, and a plain TCP listener
// that plays a server without TLS and records every byte a client sends it.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/dirserver/DirServer.h"

namespace velmoran::testing {

inline constexpr const char* kAdminAccount = "administrator";
inline constexpr const char* kAdminPassword = "Secret-1";
inline constexpr const char16_t* kAdminUser = u"VELMORAN\\administrator";
inline constexpr const char16_t* kAdminPasswordW = u"Secret-1";

// The LDIF of a directory holding the login account (not mail-enabled) and `recipients`.
std::string DirectoryLdif(const std::vector<dirserver::Recipient>& recipients,
                          const std::string& baseDn = "dc=velmoran,dc=test");

// A mail-enabled, visible person: cn and legacyExchangeDN derived from the account.
dirserver::Recipient Mailbox(const std::string& account);

// A started slapd whose CA this process trusts (LDAPTLS_CACERT), stopped with the object.
class TestDirectory {
public:
    explicit TestDirectory(const std::vector<dirserver::Recipient>& recipients = {},
                           dirserver::Options options = {});
    dirserver::DirServer& Server() { return *m_server; }
    // "127.0.0.1:<port>", as typed into the server field.
    std::u16string HostPort() const;
    // "LDAP://127.0.0.1:<port>"
    std::u16string Path() const;

private:
    std::unique_ptr<dirserver::DirServer> m_server;
};

// A server on 127.0.0.1 that offers no TLS. It answers a StartTLS request (and any other
// extended request) with protocolError, or by closing the connection, and closes on anything
// else; or it stays silent: from the first byte (Silent, which plays an ldaps:// server that
// stalls its handshake too), or after answering StartTLS with success (StartTlsThenSilent). It
// keeps every byte received.
class PlainListener {
public:
    enum class Answer { ProtocolError, Close, Silent, StartTlsThenSilent };
    explicit PlainListener(Answer answer);
    ~PlainListener();
    int Port() const { return m_port; }
    // Stops accepting, reads what connected clients still send until they close, and returns
    // everything received.
    std::string StopAndCollect();
    int Connections() const { return m_connections.load(); }
    // The protocol operation tags of the LDAP messages received (0x60 bind, 0x77 extended).
    std::vector<int> OperationTags() const;

private:
    void Serve();
    void ServeConnection(int fd);

    Answer m_answer;
    int m_listenFd = -1;
    int m_wakeFds[2] = {-1, -1};
    int m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_connections{0};
    mutable std::mutex m_mutex;
    std::string m_received;
    std::vector<int> m_tags;
    std::thread m_thread;
};

// A TCP relay on 127.0.0.1 in front of a server on 127.0.0.1:`targetPort`: every connection
// made to Port() is forwarded to the server and back, and every byte is kept, both directions
// together, as the wire between client and server carries it.
class RecordingRelay {
public:
    explicit RecordingRelay(int targetPort);
    ~RecordingRelay();
    RecordingRelay(const RecordingRelay&) = delete;
    RecordingRelay& operator=(const RecordingRelay&) = delete;
    int Port() const { return m_port; }
    int Connections() const { return m_connections.load(); }
    // Everything relayed so far, in both directions.
    std::string Captured() const;

private:
    void Serve();

    int m_targetPort;
    int m_listenFd = -1;
    int m_wakeFds[2] = {-1, -1};
    int m_port = 0;
    std::atomic<int> m_connections{0};
    mutable std::mutex m_mutex;
    std::string m_captured;
    std::thread m_thread;
};

// A self-signed CA certificate that signed nothing the test servers use.
std::string MakeUnrelatedCa(const std::string& directory);

}  // namespace velmoran::testing
