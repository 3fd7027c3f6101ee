#pragma once
// An HTTPS server on 127.0.0.1 for the emulators: libmicrohttpd with its GnuTLS support, a
// thread per connection (so a slow answer holds up no other), each request's body collected up
// to a limit before the handler sees the request. Only the transport is here: what a request
// means, and every check of it but its size, is the handler's.

#include <microhttpd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmoran::httpsserver {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The whole of `path`; throws std::runtime_error("cannot read <path>") when it cannot be read.
std::string ReadText(const std::filesystem::path& path);

// A Host header fit to be put into a URL: a host name or address and an optional port.
bool PlainHost(std::string_view host);

// The value of a request header, or null when the request has none.
const char* RequestHeader(MHD_Connection* connection, const char* name);

// The server's certificate (its chain after it) and private key, PEM, read from their files.
struct TlsIdentity {
    std::string certificatePem;
    std::string keyPem;
    // Throws std::runtime_error naming the file that cannot be read.
    static TlsIdentity Read(const std::filesystem::path& certFile,
                            const std::filesystem::path& keyFile);
};

// One request, its body read.
struct Request {
    std::string method;
    std::string url;
    std::string body;
    // The body is over the limit (announced so, or found so while read): `body` is empty.
    bool bodyTooLarge = false;
};

// What a handler keeps with a connection across its requests.
class ConnectionState {
public:
    virtual ~ConnectionState() = default;
};

class Handler {
public:
    virtual ~Handler() = default;
    // A request's headers are in and its body not yet read.
    virtual void Begin(MHD_Connection*, const std::string& /*method*/, const std::string& /*url*/) {
    }
    // The whole request: queues an answer (Respond) and gives its result, or gives MHD_NO to
    // close the connection unanswered.
    virtual MHD_Result OnRequest(MHD_Connection* connection, const Request& request) = 0;
    // The state a new connection starts with; none by default.
    virtual std::unique_ptr<ConnectionState> NewConnectionState() { return nullptr; }
};

// Queues `response` (taken over; null: MHD_NO) with its Content-Type and `headers`.
MHD_Result Respond(MHD_Connection* connection, int status, MHD_Response* response,
                   const std::string& contentType, const Headers& headers);
// Queues `body`, copied.
MHD_Result Respond(MHD_Connection* connection, int status, const std::string& body,
                   const std::string& contentType, const Headers& headers);

class Server {
public:
    static constexpr std::size_t kDefaultMaxBody = 1u << 20;

    // Made before it starts, so that every field its requests' threads read is there before
    // they are.
    Server() = default;
    // Listens on 127.0.0.1:`port` (0: any free port) with `identity`, once; throws
    // std::runtime_error with the reason when it cannot. `handler` outlives the server.
    void Start(const TlsIdentity& identity, int port, Handler& handler,
               std::size_t maxBody = kDefaultMaxBody);
    // Stops listening and waits for the requests being answered; Wait returns at once from now.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    int Port() const { return m_port; }
    // Waits `ms`, less when the server is being stopped.
    void Wait(int ms) const;
    // Closes the listening socket: nobody can connect any more.
    void CloseListener();
    // The state Handler::NewConnectionState gave `connection`, or null.
    static ConnectionState* StateOf(MHD_Connection* connection);

private:
    static MHD_Result OnAccess(void* cls, MHD_Connection* connection, const char* url,
                               const char* method, const char* version, const char* upload,
                               std::size_t* uploadSize, void** requestCls);
    static void OnCompleted(void* cls, MHD_Connection* connection, void** requestCls,
                            MHD_RequestTerminationCode code);
    static void OnConnection(void* cls, MHD_Connection* connection, void** socketContext,
                             MHD_ConnectionNotificationCode code);

    Handler* m_handler = nullptr;
    std::size_t m_maxBody = kDefaultMaxBody;
    std::atomic<bool> m_stopping{false};
    MHD_Daemon* m_daemon = nullptr;
    int m_port = 0;
    // Learnt once the daemon's threads run, and read by them.
    std::atomic<int> m_listenFd{-1};
};

}  // namespace velmoran::httpsserver
