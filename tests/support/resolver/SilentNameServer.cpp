#include "tests/support/resolver/SilentNameServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "tests/support/EnvironmentVariables.h"

namespace velmoran::testing {

SilentNameServer::SilentNameServer(const char* address, int timeoutSeconds)
    : m_conf(GetEnv("RESOLV_WRAPPER_CONF")),
      m_hosts(GetEnv("RESOLV_WRAPPER_HOSTS")),
      m_options(GetEnv("RES_OPTIONS")) {
    m_socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    ::inet_pton(AF_INET, address, &addr.sin_addr);
    if (m_socket < 0 || ::bind(m_socket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        m_problem = std::string("cannot listen on ") + address +
                    ":53 (the port needs the right to bind below 1024)";
        return;
    }
    WriteFileBytes(m_dir / "resolv.conf", std::string("nameserver ") + address + "\n");
    ::setenv("RESOLV_WRAPPER_CONF", (m_dir / "resolv.conf").c_str(), 1);
    // Without a records file the wrapper passes every query on to the name server.
    ::unsetenv("RESOLV_WRAPPER_HOSTS");
    const std::string options = "timeout:" + std::to_string(timeoutSeconds) + " attempts:1";
    ::setenv("RES_OPTIONS", options.c_str(), 1);
}

SilentNameServer::~SilentNameServer() {
    RestoreEnv("RESOLV_WRAPPER_CONF", m_conf);
    RestoreEnv("RESOLV_WRAPPER_HOSTS", m_hosts);
    RestoreEnv("RES_OPTIONS", m_options);
    if (m_socket >= 0) ::close(m_socket);
}

bool SilentNameServer::Asked() const {
    char buffer[512];
    return ::recv(m_socket, buffer, sizeof buffer, MSG_DONTWAIT | MSG_PEEK) > 0;
}

}  // namespace velmoran::testing
