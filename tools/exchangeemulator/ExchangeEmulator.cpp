#include "tools/exchangeemulator/ExchangeEmulator.h"

#include <arpa/inet.h>
#include <gssapi/gssapi.h>
#include <gssapi/gssapi_krb5.h>
#include <libxml/parser.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tools/ldif/Ldif.h"

namespace velmoran::exchangeemulator {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxBody = 1u << 20;
constexpr std::uint64_t kHugeSize = 17u << 20;

std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    return Lower(a) == Lower(b);
}

bool ListedNoCase(const std::vector<std::string>& list, std::string_view value) {
    return !value.empty() && std::any_of(list.begin(), list.end(), [&](const std::string& x) {
        return EqualsNoCase(x, value);
    });
}

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A Host header fit to be put into a URL: a host name or address and an optional port.
bool PlainHost(std::string_view host) {
    if (host.empty() || host.size() > 255) return false;
    return std::all_of(host.begin(), host.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' ||
               c == '[' || c == ']' || c == '_';
    });
}

// The account a Basic user name names: DOMAIN\account, account@domain or account.
std::string AccountOfUser(std::string_view user) {
    if (const auto slash = user.rfind('\\'); slash != std::string_view::npos)
        return std::string(user.substr(slash + 1));
    if (const auto at = user.find('@'); at != std::string_view::npos)
        return std::string(user.substr(0, at));
    return std::string(user);
}

// What the handler decided to send.
struct Reply {
    enum class Kind { Normal, Drop, Malformed, Cut, Huge };
    Kind kind = Kind::Normal;
    int status = 200;
    std::string contentType = "text/xml; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

Reply TextReply(int status, const std::string& text) {
    Reply r;
    r.status = status;
    r.contentType = "text/plain; charset=utf-8";
    r.body = text + "\n";
    return r;
}

struct RequestState {
    std::string body;
    bool tooLarge = false;
};

// A Negotiate exchange that needs another round keeps its context with the connection.
struct ConnectionState {
    gss_ctx_id_t context = GSS_C_NO_CONTEXT;
    ~ConnectionState() {
        OM_uint32 minor = 0;
        if (context != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &context, GSS_C_NO_BUFFER);
    }
};

// Streams a long answer without holding it in memory: XML that opens and never closes, then
// blanks.
ssize_t HugeReader(void*, std::uint64_t pos, char* buf, std::size_t max) {
    static const std::string head =
        std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<s:Envelope xmlns:s=\"") +
        kSoapNs + "\"><s:Body>";
    if (pos >= kHugeSize) return MHD_CONTENT_READER_END_OF_STREAM;
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(max, kHugeSize - pos));
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t at = pos + i;
        buf[i] = at < head.size() ? head[static_cast<std::size_t>(at)] : ' ';
    }
    return static_cast<ssize_t>(n);
}

// Sends the first half of an answer and then ends the connection, its stated length unmet.
struct CutBody {
    std::string text;
};

ssize_t CutReader(void* cls, std::uint64_t pos, char* buf, std::size_t max) {
    const auto* cut = static_cast<const CutBody*>(cls);
    const std::uint64_t half = cut->text.size() / 2;
    if (pos >= half) return MHD_CONTENT_READER_END_WITH_ERROR;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(max, half - pos));
    std::memcpy(buf, cut->text.data() + pos, n);
    return static_cast<ssize_t>(n);
}

void FreeCut(void* cls) {
    delete static_cast<CutBody*>(cls);
}

// The library's words for a GSS-API failure (they name principals and causes, never keys).
std::string GssMessage(OM_uint32 major, OM_uint32 minor) {
    std::string text;
    for (const auto& [code, type] :
         {std::pair{major, GSS_C_GSS_CODE}, std::pair{minor, GSS_C_MECH_CODE}}) {
        OM_uint32 context = 0;
        do {
            OM_uint32 ignored = 0;
            gss_buffer_desc part{0, nullptr};
            if (GSS_ERROR(gss_display_status(&ignored, code, type, GSS_C_NO_OID, &context, &part)))
                break;
            if (!text.empty()) text += "; ";
            text.append(static_cast<const char*>(part.value), part.length);
            gss_release_buffer(&ignored, &part);
        } while (context != 0);
    }
    return text;
}

}  // namespace

std::map<std::string, std::string> ReadPasswordFile(const fs::path& file) {
    std::istringstream in(ReadText(file));
    std::map<std::string, std::string> out;
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        const auto colon = line.find(':');
        if (colon == std::string::npos || colon == 0) {
            throw std::runtime_error(file.string() + ": line " + std::to_string(number) +
                                     " is not account:password");
        }
        out[Lower(line.substr(0, colon))] = line.substr(colon + 1);
    }
    return out;
}

struct Emulator::Impl {
    Options options;
    std::shared_ptr<messaging::ServerDatabase> db;
    std::string certPem;
    std::string keyPem;
    bool negotiate = false;
    bool basic = false;
    MHD_Daemon* daemon = nullptr;
    int listenFd = -1;
    std::atomic<bool> stopping{false};
    std::atomic<long> authenticated{0};
    std::atomic<long> ewsRequests{0};
    std::atomic<long> requests{0};
    std::mutex logMutex;
    std::ofstream log;

    Reply Handle(MHD_Connection* connection, const std::string& url, const std::string& method,
                 const RequestState& request, std::string& operation, bool& hadAuth,
                 std::string& subject, std::string& access);
    // The account a request authenticated as; empty with `challenge` set when it did not.
    std::string Authenticate(MHD_Connection* connection, Reply& challenge,
                             std::vector<std::pair<std::string, std::string>>& extraHeaders);
    std::string Negotiate(MHD_Connection* connection, const std::string& token, Reply& challenge,
                          std::vector<std::pair<std::string, std::string>>& extraHeaders);
    Reply Challenge() const;
    void Wait(int ms) const;
    void Log(const std::string& method, const std::string& url, const std::string& operation,
             bool hadAuth, const std::string& status, const std::string& subject,
             const std::string& access = {});
    [[noreturn]] void Vanish(const std::string& method, const std::string& url);

    static MHD_Result OnRequest(void* cls, MHD_Connection* connection, const char* url,
                                const char* method, const char* version, const char* upload,
                                std::size_t* uploadSize, void** requestCls);
    static void OnCompleted(void* cls, MHD_Connection* connection, void** requestCls,
                            MHD_RequestTerminationCode code);
    static void OnConnection(void* cls, MHD_Connection* connection, void** socketContext,
                             MHD_ConnectionNotificationCode code);
};

Emulator::Emulator(Options options) : m_impl(std::make_unique<Impl>()) {
    Impl& s = *m_impl;
    s.options = std::move(options);
    const HRESULT hr = messaging::ServerDatabase::Open(s.options.database, s.db);
    if (FAILED(hr) || !s.db) {
        throw std::runtime_error("cannot open the server database " + s.options.database.string());
    }
    s.certPem = ReadText(s.options.certFile);
    s.keyPem = ReadText(s.options.keyFile);
    const bool haveKeytab = !s.options.keytab.empty();
    const bool havePasswords = !s.options.basicPasswords.empty();
    const AuthMode mode = s.options.auth.value_or(
        haveKeytab && havePasswords ? AuthMode::Both
                                    : (haveKeytab ? AuthMode::Negotiate : AuthMode::Basic));
    s.negotiate = mode != AuthMode::Basic;
    s.basic = mode != AuthMode::Negotiate;
    if (s.negotiate && !haveKeytab) throw std::runtime_error("Negotiate needs --keytab");
    if (s.basic && !havePasswords) throw std::runtime_error("Basic needs --basic-passwords");
    if (s.negotiate) {
        std::ifstream probe(s.options.keytab, std::ios::binary);
        if (!probe) throw std::runtime_error("cannot read the keytab " + s.options.keytab.string());
        // The acceptor takes its keys from this keytab alone, whatever KRB5_KTNAME says.
        if (krb5_gss_register_acceptor_identity(s.options.keytab.c_str()) != GSS_S_COMPLETE)
            throw std::runtime_error("the GSS-API library refused the keytab");
    }
    if (!s.options.requestLog.empty()) {
        s.log.open(s.options.requestLog, std::ios::app);
        if (!s.log) throw std::runtime_error("cannot write " + s.options.requestLog.string());
    }
    xmlInitParser();

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(s.options.port));
    const unsigned flags = MHD_USE_TLS | MHD_USE_INTERNAL_POLLING_THREAD |
                           MHD_USE_THREAD_PER_CONNECTION | MHD_USE_ERROR_LOG;
    s.daemon = MHD_start_daemon(
        flags, static_cast<uint16_t>(s.options.port), nullptr, nullptr, &Impl::OnRequest, &s,
        MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&addr), MHD_OPTION_HTTPS_MEM_KEY,
        s.keyPem.c_str(), MHD_OPTION_HTTPS_MEM_CERT, s.certPem.c_str(), MHD_OPTION_NOTIFY_COMPLETED,
        &Impl::OnCompleted, &s, MHD_OPTION_NOTIFY_CONNECTION, &Impl::OnConnection, &s,
        MHD_OPTION_CONNECTION_TIMEOUT, 120u, MHD_OPTION_CONNECTION_LIMIT, 256u, MHD_OPTION_END);
    if (!s.daemon) {
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(s.options.port) +
                                 " (port taken, or the certificate or key is not usable)");
    }
    const MHD_DaemonInfo* info = MHD_get_daemon_info(s.daemon, MHD_DAEMON_INFO_BIND_PORT);
    m_port = info ? info->port : 0;
    const MHD_DaemonInfo* fd = MHD_get_daemon_info(s.daemon, MHD_DAEMON_INFO_LISTEN_FD);
    s.listenFd = fd ? fd->listen_fd : -1;
    if (m_port == 0) {
        MHD_stop_daemon(s.daemon);
        throw std::runtime_error("cannot learn the port listened on");
    }
}

Emulator::~Emulator() {
    m_impl->stopping = true;
    MHD_stop_daemon(m_impl->daemon);
}

void Emulator::Impl::Wait(int ms) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stopping && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

void Emulator::Impl::Log(const std::string& method, const std::string& url,
                         const std::string& operation, bool hadAuth, const std::string& status,
                         const std::string& subject, const std::string& access) {
    if (!log.is_open()) return;
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
    // Method and path come from the client: keep the line one line.
    auto clean = [](std::string text) {
        for (char& c : text) {
            if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f) c = '_';
        }
        return text.substr(0, 200);
    };
    std::lock_guard<std::mutex> lock(logMutex);
    log << stamp << ' ' << clean(method) << ' ' << clean(url) << ' ' << operation
        << " auth=" << (hadAuth ? "yes" : "no") << ' ' << status
        << " mailbox=" << (subject.empty() ? "-" : clean(subject));
    if (!access.empty()) log << " access=" << access;
    log << '\n';
    log.flush();
}

void Emulator::Impl::Vanish(const std::string& method, const std::string& url) {
    Log(method, url, "-", false, "vanished", {});
    // The listener goes first, so no client that saw its connection end can still connect.
    if (listenFd >= 0) ::shutdown(listenFd, SHUT_RDWR);
    // As a crashed or powered-off server: no orderly close, nothing more answered.
    std::_Exit(0);
}

Reply Emulator::Impl::Challenge() const {
    Reply r = TextReply(401, "401 Unauthorized");
    if (!options.challengeHeaders.empty()) {
        for (const auto& value : options.challengeHeaders)
            r.headers.emplace_back(MHD_HTTP_HEADER_WWW_AUTHENTICATE, value);
        return r;
    }
    if (negotiate) r.headers.emplace_back(MHD_HTTP_HEADER_WWW_AUTHENTICATE, "Negotiate");
    if (basic) {
        r.headers.emplace_back(MHD_HTTP_HEADER_WWW_AUTHENTICATE,
                               "Basic realm=\"" + options.serviceHost + "\"");
    }
    return r;
}

std::string Emulator::Impl::Negotiate(MHD_Connection* connection, const std::string& token,
                                      Reply& challenge,
                                      std::vector<std::pair<std::string, std::string>>& extra) {
    std::string input;
    if (!Base64Decode(token, input) || input.empty()) {
        challenge = Challenge();
        return {};
    }
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    auto* state = info ? static_cast<ConnectionState*>(info->socket_context) : nullptr;
    gss_ctx_id_t local = GSS_C_NO_CONTEXT;
    gss_ctx_id_t& context = state ? state->context : local;
    gss_buffer_desc in{input.size(), input.data()};
    gss_buffer_desc out{0, nullptr};
    gss_name_t source = GSS_C_NO_NAME;
    OM_uint32 minor = 0;
    OM_uint32 minorStatus = 0;
    const OM_uint32 major = gss_accept_sec_context(&minorStatus, &context, GSS_C_NO_CREDENTIAL, &in,
                                                   GSS_C_NO_CHANNEL_BINDINGS, &source, nullptr,
                                                   &out, nullptr, nullptr, nullptr);
    const std::string reply =
        out.length > 0 ? ldif::Base64(std::string(static_cast<const char*>(out.value), out.length))
                       : std::string();
    gss_release_buffer(&minor, &out);
    std::string account;
    if (major == GSS_S_COMPLETE) {
        gss_buffer_desc name{0, nullptr};
        if (gss_display_name(&minor, source, &name, nullptr) == GSS_S_COMPLETE) {
            const std::string principal(static_cast<const char*>(name.value), name.length);
            const auto at = principal.rfind('@');
            // account@REALM; a principal with an instance (service/host@REALM) is no user.
            if (at != std::string::npos && principal.find('/') == std::string::npos)
                account = principal.substr(0, at);
            gss_release_buffer(&minor, &name);
        }
        if (!reply.empty())
            extra.emplace_back(MHD_HTTP_HEADER_WWW_AUTHENTICATE, "Negotiate " + reply);
    }
    gss_release_name(&minor, &source);
    if (GSS_ERROR(major))
        std::cerr << "exchange-emulator: Negotiate refused: " << GssMessage(major, minorStatus)
                  << std::endl;
    if (major == GSS_S_COMPLETE || GSS_ERROR(major)) {
        if (context != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &context, GSS_C_NO_BUFFER);
    }
    if (major == GSS_S_CONTINUE_NEEDED && state) {
        challenge = TextReply(401, "401 Unauthorized");
        challenge.headers.emplace_back(MHD_HTTP_HEADER_WWW_AUTHENTICATE, "Negotiate " + reply);
        return {};
    }
    if (major == GSS_S_CONTINUE_NEEDED) {
        gss_delete_sec_context(&minor, &context, GSS_C_NO_BUFFER);
    }
    if (account.empty()) challenge = Challenge();
    return account;
}

std::string Emulator::Impl::Authenticate(MHD_Connection* connection, Reply& challenge,
                                         std::vector<std::pair<std::string, std::string>>& extra) {
    const char* header =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
    if (!header) {
        challenge = Challenge();
        return {};
    }
    const std::string value(header);
    const auto space = value.find(' ');
    const std::string scheme = Lower(value.substr(0, space));
    std::string credentials = space == std::string::npos ? std::string() : value.substr(space + 1);
    while (!credentials.empty() && credentials.front() == ' ') credentials.erase(0, 1);
    while (!credentials.empty() && credentials.back() == ' ') credentials.pop_back();
    std::string account;
    if (scheme == "negotiate" && negotiate) {
        account = Negotiate(connection, credentials, challenge, extra);
        if (account.empty()) return {};
    } else if (scheme == "basic" && basic) {
        std::string decoded;
        const bool ok = Base64Decode(credentials, decoded);
        const auto colon = decoded.find(':');
        if (!ok || colon == std::string::npos) {
            challenge = Challenge();
            return {};
        }
        account = AccountOfUser(decoded.substr(0, colon));
        const auto it = options.basicPasswords.find(Lower(account));
        const bool match = it != options.basicPasswords.end() &&
                           it->second == std::string_view(decoded).substr(colon + 1);
        std::fill(decoded.begin(), decoded.end(), '\0');
        if (!match) {
            challenge = Challenge();
            return {};
        }
    } else {
        challenge = Challenge();
        return {};
    }
    // The account must own a mailbox here, as an Exchange user must.
    messaging::MailboxRow row;
    if (db->FindMailboxByAccount(account, row) != S_OK) {
        challenge = Challenge();
        return {};
    }
    return row.account;
}

Reply Emulator::Impl::Handle(MHD_Connection* connection, const std::string& url,
                             const std::string& method, const RequestState& request,
                             std::string& operation, bool& hadAuth, std::string& subject,
                             std::string& access) {
    hadAuth = MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                          MHD_HTTP_HEADER_AUTHORIZATION) != nullptr;
    if (options.delayMs > 0) Wait(options.delayMs);
    const std::string path = Lower(url);
    const bool autodiscover = path == "/autodiscover/autodiscover.xml";
    const bool ews = path == "/ews/exchange.asmx";
    if (!autodiscover && !ews) return TextReply(404, "404 Not Found");
    if (method != "POST") {
        Reply r = TextReply(405, "405 Method Not Allowed");
        r.headers.emplace_back(MHD_HTTP_HEADER_ALLOW, "POST");
        return r;
    }
    Reply challenge;
    std::vector<std::pair<std::string, std::string>> extra;
    const std::string account = Authenticate(connection, challenge, extra);
    if (account.empty()) return challenge;

    const long n = ++authenticated;
    if (options.drop > 0 && n % options.drop == 0) {
        Reply r;
        r.kind = Reply::Kind::Drop;
        return r;
    }
    if (n <= options.unavailable) {
        Reply r = TextReply(503, "503 Service Unavailable");
        r.headers.emplace_back(MHD_HTTP_HEADER_RETRY_AFTER,
                               std::to_string(options.retryAfterSeconds));
        return r;
    }
    if (request.tooLarge) return TextReply(413, "413 Request Entity Too Large");
    const char* type =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE);
    if (!type || !Lower(type).starts_with("text/xml")) {
        return TextReply(415, "415 Unsupported Media Type: the body must be text/xml");
    }

    Answer answer;
    if (autodiscover) {
        const char* host =
            MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
        if (!host || !PlainHost(host)) return TextReply(400, "400 Bad Request: Host");
        answer = Autodiscover(*db, options.protocol, request.body, host);
    } else {
        if (++ewsRequests <= options.busy) {
            answer = ServerBusyFault(options.busyBackOffMs);
        } else {
            Caller caller;
            caller.account = account;
            caller.administrator = db->IsAdministrator(account) == S_OK;
            answer = Ews(*db, options.protocol, caller, request.body);
        }
    }
    operation = answer.operation;
    subject = answer.subject;
    access = answer.access;
    Reply r;
    r.status = answer.status;
    r.body = std::move(answer.body);
    r.headers = std::move(extra);
    if (ListedNoCase(options.hugeFor, subject)) {
        r.kind = Reply::Kind::Huge;
    } else if (ListedNoCase(options.cutFor, subject)) {
        r.kind = Reply::Kind::Cut;
    } else if (ListedNoCase(options.malformedFor, subject)) {
        r.kind = Reply::Kind::Malformed;
    }
    return r;
}

MHD_Result Emulator::Impl::OnRequest(void* cls, MHD_Connection* connection, const char* url,
                                     const char* method, const char*, const char* upload,
                                     std::size_t* uploadSize, void** requestCls) {
    auto* self = static_cast<Impl*>(cls);
    auto* request = static_cast<RequestState*>(*requestCls);
    if (!request) {
        const long n = ++self->requests;
        if (self->options.vanishAfter > 0 && n > self->options.vanishAfter)
            self->Vanish(method ? method : "", url ? url : "");
        request = new RequestState();
        *requestCls = request;
        // A body announced as too large is refused before it is read.
        const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                         MHD_HTTP_HEADER_CONTENT_LENGTH);
        if (length && std::strlen(length) <= 18 &&
            std::strspn(length, "0123456789") == std::strlen(length) &&
            std::stoull(length) > kMaxBody) {
            request->tooLarge = true;
        } else {
            return MHD_YES;
        }
    }
    if (*uploadSize > 0) {
        if (request->body.size() + *uploadSize > kMaxBody) {
            request->tooLarge = true;
            request->body.clear();
        } else if (!request->tooLarge) {
            request->body.append(upload, *uploadSize);
        }
        *uploadSize = 0;
        return MHD_YES;
    }
    std::string operation = "-";
    std::string subject;
    std::string access;
    bool hadAuth = false;
    Reply reply;
    try {
        reply = self->Handle(connection, url ? url : "", method ? method : "", *request, operation,
                             hadAuth, subject, access);
    } catch (const std::exception&) {
        reply = TextReply(500, "500 Internal Server Error");
    }
    const std::string m = method ? method : "";
    const std::string u = url ? url : "";
    if (reply.kind == Reply::Kind::Drop) {
        self->Log(m, u, operation, hadAuth, "dropped", subject, access);
        return MHD_NO;
    }
    MHD_Response* response = nullptr;
    std::string status = std::to_string(reply.status);
    switch (reply.kind) {
        case Reply::Kind::Huge:
            response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 64 * 1024, &HugeReader,
                                                         nullptr, nullptr);
            status += "-huge";
            break;
        case Reply::Kind::Cut: {
            auto* cut = new CutBody{std::move(reply.body)};
            response = MHD_create_response_from_callback(cut->text.size(), 4096, &CutReader, cut,
                                                         &FreeCut);
            if (!response) delete cut;
            status += "-cut";
            break;
        }
        case Reply::Kind::Malformed:
            // The answer stops inside a tag and carries a stray one: no parser takes it.
            reply.body = reply.body.substr(0, reply.body.size() * 2 / 3) + "<t:Folder <<";
            status += "-malformed";
            [[fallthrough]];
        default:
            response = MHD_create_response_from_buffer(reply.body.size(), reply.body.data(),
                                                       MHD_RESPMEM_MUST_COPY);
    }
    if (!response) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.contentType.c_str());
    for (const auto& [name, value] : reply.headers)
        MHD_add_response_header(response, name.c_str(), value.c_str());
    const MHD_Result result =
        MHD_queue_response(connection, static_cast<unsigned>(reply.status), response);
    MHD_destroy_response(response);
    self->Log(m, u, operation, hadAuth, status, subject, access);
    return result;
}

void Emulator::Impl::OnCompleted(void*, MHD_Connection*, void** requestCls,
                                 MHD_RequestTerminationCode) {
    delete static_cast<RequestState*>(*requestCls);
    *requestCls = nullptr;
}

void Emulator::Impl::OnConnection(void*, MHD_Connection*, void** socketContext,
                                  MHD_ConnectionNotificationCode code) {
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        *socketContext = new ConnectionState();
    } else {
        delete static_cast<ConnectionState*>(*socketContext);
        *socketContext = nullptr;
    }
}

}  // namespace velmoran::exchangeemulator
