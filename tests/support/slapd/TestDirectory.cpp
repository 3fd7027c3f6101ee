#include "tests/support/slapd/TestDirectory.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "platform/com/WideString.h"

namespace velmoran::testing {

std::string DirectoryLdif(const std::vector<dirserver::Recipient>& recipients,
                          const std::string& baseDn) {
    std::string ldif = dirserver::LdifHeader(baseDn);
    dirserver::Recipient admin;
    admin.account = kAdminAccount;
    admin.cn = "Administrator";
    admin.sAMAccountName = kAdminAccount;
    admin.mailEnabled = false;
    admin.password = kAdminPassword;
    ldif += dirserver::LdifEntry(admin, baseDn);
    for (const auto& r : recipients) ldif += dirserver::LdifEntry(r, baseDn);
    return ldif;
}

dirserver::Recipient Mailbox(const std::string& account) {
    dirserver::Recipient r;
    r.account = account;
    r.cn = account;
    r.legacyExchangeDN = "/o=Velmoran/ou=First Administrative Group/cn=Recipients/cn=" + account;
    return r;
}

TestDirectory::TestDirectory(const std::vector<dirserver::Recipient>& recipients,
                             dirserver::Options options) {
    if (options.ldif.empty()) options.ldif = DirectoryLdif(recipients, options.baseDn);
    // The name DNS gives the lab's directory as the controller of VELMORAN.example.test.
    options.dnsNames.push_back("dc1.velmoran.example.test");
    m_server = std::make_unique<dirserver::DirServer>(std::move(options));
    if (!m_server->CaFile().empty()) ::setenv("LDAPTLS_CACERT", m_server->CaFile().c_str(), 1);
}

std::u16string TestDirectory::HostPort() const {
    return AnsiToWide(m_server->HostPort());
}

std::u16string TestDirectory::Path() const {
    return u"LDAP://" + HostPort();
}

PlainListener::PlainListener(Answer answer) : m_answer(answer) {
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (m_listenFd < 0 ||
        ::bind(m_listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(m_listenFd, 8) != 0 ||
        ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::pipe(m_wakeFds) != 0) {
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    m_port = ntohs(addr.sin_port);
    m_thread = std::thread([this] { Serve(); });
}

PlainListener::~PlainListener() {
    StopAndCollect();
    ::close(m_listenFd);
    ::close(m_wakeFds[0]);
    ::close(m_wakeFds[1]);
}

std::string PlainListener::StopAndCollect() {
    if (m_thread.joinable()) {
        m_stopping.store(true);
        const char byte = 1;
        [[maybe_unused]] const auto n = ::write(m_wakeFds[1], &byte, 1);
        m_thread.join();
    }
    std::lock_guard lock(m_mutex);
    return m_received;
}

std::vector<int> PlainListener::OperationTags() const {
    std::lock_guard lock(m_mutex);
    return m_tags;
}

void PlainListener::Serve() {
    for (;;) {
        pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_wakeFds[0], POLLIN, 0}};
        // Once stopping, only connections already waiting are taken.
        const int ready = ::poll(fds, m_stopping.load() ? 1 : 2, m_stopping.load() ? 0 : -1);
        if (ready <= 0) return;
        if (fds[0].revents & POLLIN) {
            const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                ++m_connections;
                ServeConnection(fd);
            }
            continue;
        }
        if (m_stopping.load()) continue;
        return;
    }
}

void PlainListener::ServeConnection(int fd) {
    std::string pending;
    char buf[4096];
    // A silent server takes every byte and answers none, until the client gives up.
    bool silent = m_answer == Answer::Silent;
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        {
            std::lock_guard lock(m_mutex);
            m_received.append(buf, static_cast<size_t>(n));
        }
        if (silent) continue;
        pending.append(buf, static_cast<size_t>(n));
        // Answer every complete message: SEQUENCE { messageID INTEGER, protocolOp, ... }.
        bool close = false;
        while (pending.size() >= 2) {
            const auto b = [&](size_t i) { return static_cast<unsigned char>(pending[i]); };
            size_t header = 2;
            size_t length = b(1);
            if (length & 0x80) {
                const size_t count = length & 0x7f;
                if (count == 0 || count > 4 || pending.size() < 2 + count) break;
                length = 0;
                for (size_t i = 0; i < count; ++i) length = (length << 8) | b(2 + i);
                header += count;
            }
            if (pending.size() < header + length) break;
            const std::string message = pending.substr(0, header + length);
            pending.erase(0, header + length);
            // messageID: tag 0x02, a short length, the value.
            if (message.size() < header + 2) {
                close = true;
                break;
            }
            const size_t idLen = static_cast<unsigned char>(message[header + 1]);
            if (message.size() < header + 2 + idLen + 1) {
                close = true;
                break;
            }
            const std::string id = message.substr(header, 2 + idLen);
            const int tag = static_cast<unsigned char>(message[header + 2 + idLen]);
            {
                std::lock_guard lock(m_mutex);
                m_tags.push_back(tag);
            }
            if (tag == 0x77 && m_answer == Answer::StartTlsThenSilent) {
                // ExtendedResponse { resultCode success(0), matchedDN "", diagnostic "" }, and
                // then not a byte of TLS.
                const std::string op = std::string("\x78\x07\x0a\x01\x00\x04\x00\x04\x00", 9);
                std::string reply = "\x30";
                reply += static_cast<char>(id.size() + op.size());
                reply += id + op;
                [[maybe_unused]] const auto w = ::write(fd, reply.data(), reply.size());
                silent = true;
                pending.clear();
                break;
            }
            if (tag == 0x77 && m_answer == Answer::ProtocolError) {
                // ExtendedResponse { resultCode protocolError(2), matchedDN "", diagnostic "" }
                const std::string op = std::string("\x78\x07\x0a\x01\x02\x04\x00\x04\x00", 9);
                std::string reply = "\x30";
                reply += static_cast<char>(id.size() + op.size());
                reply += id + op;
                [[maybe_unused]] const auto w = ::write(fd, reply.data(), reply.size());
                continue;
            }
            if (tag == 0x63) {
                // The anonymous root DSE read a client may send first: SearchResultDone
                // { resultCode success(0), matchedDN "", diagnostic "" }, no entry.
                const std::string op = std::string("\x65\x07\x0a\x01\x00\x04\x00\x04\x00", 9);
                std::string reply = "\x30";
                reply += static_cast<char>(id.size() + op.size());
                reply += id + op;
                [[maybe_unused]] const auto w = ::write(fd, reply.data(), reply.size());
                continue;
            }
            if (tag == 0x42) continue;  // unbind: the client closes next
            close = true;
            break;
        }
        if (close) break;
    }
    ::close(fd);
}

namespace {

// A listening TCP socket on 127.0.0.1, and its port.
int ListenOnLoopback(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("cannot make a socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port = ntohs(addr.sin_port);
    return fd;
}

int ConnectToLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

RecordingRelay::RecordingRelay(int targetPort) : m_targetPort(targetPort) {
    m_listenFd = ListenOnLoopback(m_port);
    if (::pipe2(m_wakeFds, O_CLOEXEC) != 0) {
        ::close(m_listenFd);
        throw std::runtime_error("cannot make a pipe");
    }
    m_thread = std::thread([this] { Serve(); });
}

RecordingRelay::~RecordingRelay() {
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write(m_wakeFds[1], &byte, 1);
    m_thread.join();
    ::close(m_listenFd);
    ::close(m_wakeFds[0]);
    ::close(m_wakeFds[1]);
}

std::string RecordingRelay::Captured() const {
    std::lock_guard lock(m_mutex);
    return m_captured;
}

void RecordingRelay::Serve() {
    // Each relayed connection is a pair: the client's socket and the one to the server. A pair
    // whose either side closes is closed whole.
    std::vector<std::pair<int, int>> pairs;
    char buf[16384];
    for (;;) {
        std::vector<pollfd> fds = {{m_wakeFds[0], POLLIN, 0}, {m_listenFd, POLLIN, 0}};
        for (const auto& [client, server] : pairs) {
            fds.push_back({client, POLLIN, 0});
            fds.push_back({server, POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents != 0) break;
        // The pairs this poll watched; one accepted below joins the watch on the next round.
        const std::size_t polled = pairs.size();
        if (fds[1].revents & POLLIN) {
            const int client = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                const int server = ConnectToLoopback(m_targetPort);
                if (server < 0) {
                    ::close(client);
                } else {
                    ++m_connections;
                    pairs.emplace_back(client, server);
                }
            }
        }
        std::vector<std::pair<int, int>> open;
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            const auto [client, server] = pairs[i];
            if (i >= polled) {
                open.emplace_back(client, server);
                continue;
            }
            bool closed = false;
            for (const auto& [from, to, event] :
                 {std::tuple{client, server, fds[2 + 2 * i].revents},
                  std::tuple{server, client, fds[3 + 2 * i].revents}}) {
                if (closed || event == 0) continue;
                const ssize_t n = ::read(from, buf, sizeof buf);
                if (n <= 0) {
                    closed = true;
                    continue;
                }
                {
                    std::lock_guard lock(m_mutex);
                    m_captured.append(buf, static_cast<std::size_t>(n));
                }
                for (ssize_t sent = 0; sent < n;) {
                    const ssize_t w = ::write(to, buf + sent, static_cast<std::size_t>(n - sent));
                    if (w <= 0) {
                        closed = true;
                        break;
                    }
                    sent += w;
                }
            }
            if (closed) {
                ::close(client);
                ::close(server);
            } else {
                open.emplace_back(client, server);
            }
        }
        pairs = std::move(open);
    }
    for (const auto& [client, server] : pairs) {
        ::close(client);
        ::close(server);
    }
}

std::string MakeUnrelatedCa(const std::string& directory) {
    const std::string key = directory + "/other-ca.key";
    const std::string cert = directory + "/other-ca.pem";
    const int rc =
        dirserver::RunProgram({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                               "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out",
                               cert, "-days", "2", "-subj", "/CN=Unrelated CA"});
    if (rc != 0) throw std::runtime_error("openssl failed");
    return cert;
}

}  // namespace velmoran::testing
