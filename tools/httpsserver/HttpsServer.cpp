/*
 * Runs an HTTPS listener on the loopback address with libmicrohttpd, gathers each request's body
 * in memory and passes the finished request to a Handler, which answers through Respond. Start
 * registers static callbacks that get the Server back through their cls pointer: OnConnection
 * keeps a state for each connection, OnAccess builds a Request over several calls, and OnCompleted
 * frees it. Every connection has its own thread, so the handler is called from several threads at
 * once. The destructor raises the stop flag that Wait polls, then stops the daemon.
 */
#include "tools/httpsserver/HttpsServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace velmoran::httpsserver {

// Binary mode keeps the bytes as they are. An empty file gives an empty string; only a file that
// cannot be opened throws.
std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Checks length and characters, not the syntax of a host. "localhost:8443" and "[::1]:8443" pass,
// while a slash, a space, a quote or a line break does not.
bool PlainHost(std::string_view host) {
    if (host.empty() || host.size() > 255) return false;
    return std::all_of(host.begin(), host.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' ||
               c == '[' || c == ']' || c == '_';
    });
}

// Null when the request has no such header. The text belongs to the connection, so copy it if it
// has to outlive the request.
const char* RequestHeader(MHD_Connection* connection, const char* name) {
    return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
}

// Reads the files only; whether the PEM texts are usable shows when Start hands them to the
// daemon.
TlsIdentity TlsIdentity::Read(const std::filesystem::path& certFile,
                              const std::filesystem::path& keyFile) {
    TlsIdentity identity;
    identity.certificatePem = ReadText(certFile);
    identity.keyPem = ReadText(keyFile);
    return identity;
}

// Takes over the response: the caller must neither use nor destroy it afterwards, whatever the
// result.
MHD_Result Respond(MHD_Connection* connection, int status, MHD_Response* response,
                   const std::string& contentType, const Headers& headers) {
    // Creating a response gives null on failure, and MHD_NO makes the library close the
    // connection.
    if (!response) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, contentType.c_str());
    for (const auto& [name, value] : headers)
        MHD_add_response_header(response, name.c_str(), value.c_str());
    const MHD_Result result =
        MHD_queue_response(connection, static_cast<unsigned>(status), response);
    // Drops only this function's reference; a queued response holds its own until it has been
    // sent.
    MHD_destroy_response(response);
    return result;
}

MHD_Result Respond(MHD_Connection* connection, int status, const std::string& body,
                   const std::string& contentType, const Headers& headers) {
    // The library sends the body after this function has returned, when the caller's string may be
    // gone, hence the copy. The const_cast only suits the C signature.
    MHD_Response* response = MHD_create_response_from_buffer(
        body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    return Respond(connection, status, response, contentType, headers);
}

// The handler is kept by address and has to outlive the server. After a failed start m_daemon is
// null, so Start may be called again.
void Server::Start(const TlsIdentity& identity, int port, Handler& handler, std::size_t maxBody) {
    if (m_daemon) throw std::logic_error("the server is listening already");
    // Set before the daemon starts, because a callback can run on another thread before
    // MHD_start_daemon has returned.
    m_handler = &handler;
    m_maxBody = maxBody;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const unsigned flags = MHD_USE_TLS | MHD_USE_INTERNAL_POLLING_THREAD |
                           MHD_USE_THREAD_PER_CONNECTION | MHD_USE_ERROR_LOG;
    // The address option decides where to listen, and the port argument is then ignored. The
    // options are an untyped list closed by MHD_OPTION_END, so each value must have exactly the
    // type its option expects. The callbacks keep `this`, so the server must stay at its address
    // while it runs.
    m_daemon = MHD_start_daemon(
        flags, static_cast<uint16_t>(port), nullptr, nullptr, &Server::OnAccess, this,
        MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&addr), MHD_OPTION_HTTPS_MEM_KEY,
        identity.keyPem.c_str(), MHD_OPTION_HTTPS_MEM_CERT, identity.certificatePem.c_str(),
        MHD_OPTION_NOTIFY_COMPLETED, &Server::OnCompleted, this, MHD_OPTION_NOTIFY_CONNECTION,
        &Server::OnConnection, this, MHD_OPTION_CONNECTION_TIMEOUT, 120u,
        MHD_OPTION_CONNECTION_LIMIT, 256u, MHD_OPTION_END);
    if (!m_daemon) {
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) +
                                 " (port taken, or the certificate or key is not usable)");
    }
    // For port 0 the system picks the port, so the real one has to be asked for.
    const MHD_DaemonInfo* bound = MHD_get_daemon_info(m_daemon, MHD_DAEMON_INFO_BIND_PORT);
    m_port = bound ? bound->port : 0;
    const MHD_DaemonInfo* fd = MHD_get_daemon_info(m_daemon, MHD_DAEMON_INFO_LISTEN_FD);
    m_listenFd = fd ? fd->listen_fd : -1;
    // m_daemon is cleared before the throw so that the destructor does not stop the same daemon a
    // second time.
    if (m_port == 0) {
        MHD_stop_daemon(m_daemon);
        m_daemon = nullptr;
        throw std::runtime_error("cannot learn the port listened on");
    }
}

Server::~Server() {
    // The flag comes first: stopping the daemon waits for the connection threads, and one inside
    // Wait would otherwise sleep out its full time.
    m_stopping = true;
    if (m_daemon) MHD_stop_daemon(m_daemon);
}

// Short sleeps, so that a stop is seen soon; the last one ends at the time asked, so that an
// answer held N ms is held N ms and not up to a sleep longer.
void Server::Wait(int ms) const {
    // A steady clock, so a change of the system time neither shortens nor stretches the wait. For
    // 12 ms the sleeps asked for are 5, 5 and at most 2 ms.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (auto now = std::chrono::steady_clock::now(); !m_stopping && now < end;
         now = std::chrono::steady_clock::now()) {
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(5), end - now));
    }
}

void Server::CloseListener() {
    // Shut down but not closed, because the descriptor still belongs to the daemon; closing it
    // here could let its number be reused under the daemon.
    if (const int fd = m_listenFd; fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

// The connection owns the state and OnConnection deletes it at the end, so callers must not keep
// the pointer beyond that.
ConnectionState* Server::StateOf(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<ConnectionState*>(info->socket_context) : nullptr;
}

namespace {

// A Content-Length over `limit`: such a body is refused before it is read.
bool AnnouncedOver(MHD_Connection* connection, std::size_t limit) {
    const char* length = RequestHeader(connection, MHD_HTTP_HEADER_CONTENT_LENGTH);
    // Eighteen digits always fit an unsigned 64-bit number, so stoull cannot overflow. A longer or
    // non-numeric length counts as not over, and OnAccess then measures the body as it arrives.
    return length && std::strlen(length) <= 18 &&
           std::strspn(length, "0123456789") == std::strlen(length) && std::stoull(length) > limit;
}

}  // namespace

MHD_Result Server::OnAccess(void* cls, MHD_Connection* connection, const char* url,
                            const char* method, const char*, const char* upload,
                            std::size_t* uploadSize, void** requestCls) {
    auto* self = static_cast<Server*>(cls);
    auto* request = static_cast<Request*>(*requestCls);
    // The library calls first with the headers alone, then once per piece of the body, and finally
    // with a size of 0. Returning MHD_YES without an answer asks for the body; an announced length
    // over the limit falls through to the handler at once instead.
    if (!request) {
        request = new Request();
        *requestCls = request;
        request->method = method ? method : "";
        request->url = url ? url : "";
        self->m_handler->Begin(connection, request->method, request->url);
        if (!AnnouncedOver(connection, self->m_maxBody)) return MHD_YES;
        request->bodyTooLarge = true;
    }
    if (*uploadSize > 0) {
        // With a limit of 10 and 8 bytes held, a piece of 4 sets the flag and empties the body.
        // Later pieces may fit the emptied body again, so the flag is what keeps them out.
        if (request->body.size() + *uploadSize > self->m_maxBody) {
            request->bodyTooLarge = true;
            request->body.clear();
        } else if (!request->bodyTooLarge) {
            request->body.append(upload, *uploadSize);
        }
        *uploadSize = 0;
        // The size set to 0 tells the library the piece was consumed, dropped pieces included, so
        // an unannounced oversized body is still read to its end before the answer.
        return MHD_YES;
    }
    // Reached with a complete body or with bodyTooLarge set, so the handler has to look at the
    // flag before using the body.
    return self->m_handler->OnRequest(connection, *request);
}

// Called when a request ends, whether answered or broken off, which makes it the one place that
// frees the Request.
void Server::OnCompleted(void*, MHD_Connection*, void** requestCls, MHD_RequestTerminationCode) {
    delete static_cast<Request*>(*requestCls);
    *requestCls = nullptr;
}

// The state spans all requests of a kept-alive connection. release() hands it to the raw socket
// context, and the closing notification deletes it.
void Server::OnConnection(void* cls, MHD_Connection*, void** socketContext,
                          MHD_ConnectionNotificationCode code) {
    auto* self = static_cast<Server*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        *socketContext = self->m_handler->NewConnectionState().release();
    } else {
        delete static_cast<ConnectionState*>(*socketContext);
        *socketContext = nullptr;
    }
}

}  // namespace velmoran::httpsserver
