#include "tools/exchangeemulator/ExchangeEmulator.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_krb5.h>
#include <libxml/parser.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/com/Secret.h"
#include "tools/exchangeemulator/Ntlm.h"
#include "tools/httpsserver/HttpsServer.h"
#include "tools/httpsserver/RequestLog.h"
#include "tools/ldif/Ldif.h"

namespace velmoran::exchangeemulator {
namespace fs = std::filesystem;

namespace {

using httpsserver::Request;
using httpsserver::RequestHeader;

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

// What a connection keeps between its requests: a Negotiate exchange that needs another round
// (its context), an NTLM challenge waiting for its answer, and the account NTLM signed the
// connection in as. NTLM authenticates the connection, not the request: its later requests
// come without an Authorization header, as on a Windows server.
struct ConnectionState : httpsserver::ConnectionState {
    gss_ctx_id_t context = GSS_C_NO_CONTEXT;
    std::optional<ntlm::Pending> ntlm;
    std::string account;
    ~ConnectionState() override {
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
    std::istringstream in(httpsserver::ReadText(file));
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

bool ParseAuthSchemes(std::string_view text, AuthSchemes& out) {
    out = AuthSchemes{};
    if (text == "both") {
        out.negotiate = out.basic = true;
        return true;
    }
    std::string_view rest = text;
    while (true) {
        const auto end = rest.find_first_of(",+");
        const std::string_view name = rest.substr(0, end);
        if (name == "negotiate") {
            out.negotiate = true;
        } else if (name == "ntlm") {
            out.ntlm = true;
        } else if (name == "basic") {
            out.basic = true;
        } else {
            return false;
        }
        if (end == std::string_view::npos) return true;
        rest = rest.substr(end + 1);
    }
}

// Who a request signed in as, and with which scheme ("none" when it did not).
struct SignIn {
    std::string account;
    std::string scheme = "none";
};

struct Emulator::Impl : httpsserver::Handler {
    Options options;
    std::shared_ptr<messaging::ServerDatabase> db;
    AuthSchemes schemes;
    bool haveKeytab = false;
    ntlm::Target target;
    std::atomic<long> authenticated{0};
    std::atomic<long> ewsRequests{0};
    std::atomic<long> requests{0};
    // Set once the settings that depend on the port (the external address) are written: the
    // server's threads run from Start on, before the port is known to the constructor.
    std::atomic<bool> settled{false};
    httpsserver::RequestLog log;
    // Last: stopped first, while what its requests use is still there.
    httpsserver::Server server;

    // What the log says of a request besides its method and path.
    struct Outcome {
        std::string operation = "-";
        bool hadAuth = false;
        std::string subject;
        std::string access;
        std::string scheme = "none";
    };

    Reply Handle(MHD_Connection* connection, const Request& request, Outcome& outcome);
    // The account a request authenticated as; an empty account with `challenge` set when it
    // did not.
    SignIn Authenticate(MHD_Connection* connection, Reply& challenge,
                        std::vector<std::pair<std::string, std::string>>& extraHeaders);
    std::string Negotiate(MHD_Connection* connection, const std::string& token, Reply& challenge,
                          std::vector<std::pair<std::string, std::string>>& extraHeaders);
    // One NTLM round; `wrapper` is the scheme its messages come in ("NTLM", or "Negotiate",
    // which a Windows server also takes NTLM messages in).
    std::string Ntlm(MHD_Connection* connection, const std::string& input, const char* wrapper,
                     Reply& challenge);
    std::string Basic(const std::string& credentials);
    Reply Challenge() const;
    void Log(const std::string& method, const std::string& url, const Outcome& outcome,
             const std::string& status);
    [[noreturn]] void Vanish(const std::string& method, const std::string& url);

    MHD_Result Send(MHD_Connection* connection, Reply reply, const std::string& method,
                    const std::string& url, const Outcome& outcome);

    void Begin(MHD_Connection* connection, const std::string& method,
               const std::string& url) override;
    MHD_Result OnRequest(MHD_Connection* connection, const Request& request) override;
    std::unique_ptr<httpsserver::ConnectionState> NewConnectionState() override {
        return std::make_unique<ConnectionState>();
    }
};

Emulator::Emulator(Options options) : m_impl(std::make_unique<Impl>()) {
    Impl& s = *m_impl;
    s.options = std::move(options);
    const HRESULT hr = messaging::ServerDatabase::Open(s.options.database, s.db);
    if (FAILED(hr) || !s.db) {
        throw std::runtime_error("cannot open the server database " + s.options.database.string());
    }
    const auto identity = httpsserver::TlsIdentity::Read(s.options.certFile, s.options.keyFile);
    s.haveKeytab = !s.options.keytab.empty();
    const bool havePasswords = !s.options.basicPasswords.empty();
    if (s.options.auth) {
        s.schemes = *s.options.auth;
        if (s.schemes.negotiate && !s.haveKeytab)
            throw std::runtime_error("Negotiate needs --keytab");
        if ((s.schemes.basic || s.schemes.ntlm) && !havePasswords) {
            throw std::runtime_error(std::string(s.schemes.basic ? "Basic" : "NTLM") +
                                     " needs --passwords");
        }
        if (!s.schemes.negotiate && !s.schemes.ntlm && !s.schemes.basic)
            throw std::runtime_error("--auth names no scheme");
    } else {
        s.schemes.negotiate = s.schemes.ntlm = true;
        if (!s.haveKeytab && !havePasswords)
            throw std::runtime_error("nobody can sign in: give --keytab or --passwords");
    }
    if (s.options.domain.dns.empty()) s.options.domain.dns = s.options.protocol.mailDomain;
    if (s.options.domain.netbios.empty())
        s.options.domain.netbios = DefaultNetbiosName(s.options.domain.dns);
    s.target.netbiosDomain = s.options.domain.netbios;
    s.target.dnsDomain = s.options.domain.dns;
    s.target.dnsComputer = s.options.serviceHost;
    s.target.netbiosComputer = DefaultNetbiosName(s.options.serviceHost);
    if (s.haveKeytab) {
        std::ifstream probe(s.options.keytab, std::ios::binary);
        if (!probe) throw std::runtime_error("cannot read the keytab " + s.options.keytab.string());
        // The acceptor takes its keys from this keytab alone, whatever KRB5_KTNAME says.
        if (krb5_gss_register_acceptor_identity(s.options.keytab.c_str()) != GSS_S_COMPLETE)
            throw std::runtime_error("the GSS-API library refused the keytab");
    }
    s.log.Open(s.options.requestLog);
    xmlInitParser();
    s.server.Start(identity, s.options.port, s);
    m_port = s.server.Port();
    if (s.options.protocol.externalUrl.empty()) {
        s.options.protocol.externalUrl =
            "https://" +
            (s.options.externalHost.empty() ? s.options.serviceHost : s.options.externalHost) +
            ":" + std::to_string(m_port);
    }
    s.settled.store(true, std::memory_order_release);
}

Emulator::~Emulator() = default;

long Emulator::Requests() const {
    return m_impl->requests.load();
}

void Emulator::Impl::Log(const std::string& method, const std::string& url, const Outcome& outcome,
                         const std::string& status) {
    // Text the client gave is cut short: a line need not carry a whole hostile path.
    const auto clip = [](const std::string& text) { return text.substr(0, 200); };
    // Built piece by piece: g++ 12 at -O3 warns (wrongly) of overlap in "name=" + value.
    const auto named = [](const char* name, const std::string& value) {
        std::string field(name);
        field += value;
        return field;
    };
    std::vector<std::string> fields = {
        clip(method),
        clip(url),
        outcome.operation,
        outcome.hadAuth ? "auth=yes" : "auth=no",
        status,
        named("mailbox=", outcome.subject.empty() ? "-" : clip(outcome.subject))};
    if (!outcome.access.empty()) fields.push_back(named("access=", outcome.access));
    fields.push_back(named("scheme=", outcome.scheme));
    log.Write(fields);
}

void Emulator::Impl::Vanish(const std::string& method, const std::string& url) {
    Log(method, url, Outcome{}, "vanished");
    // The listener goes first, so no client that saw its connection end can still connect.
    server.CloseListener();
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
    if (schemes.negotiate) r.headers.emplace_back(MHD_HTTP_HEADER_WWW_AUTHENTICATE, "Negotiate");
    if (schemes.ntlm) r.headers.emplace_back(MHD_HTTP_HEADER_WWW_AUTHENTICATE, "NTLM");
    if (schemes.basic) {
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
    if (ntlm::IsNtlmMessage(input)) {
        if (schemes.ntlm) return Ntlm(connection, input, "Negotiate", challenge);
        challenge = Challenge();
        return {};
    }
    if (!haveKeytab) {
        std::cerr << "exchange-emulator: Negotiate refused: this server has no keytab" << std::endl;
        challenge = Challenge();
        return {};
    }
    auto* state = static_cast<ConnectionState*>(httpsserver::Server::StateOf(connection));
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

std::string Emulator::Impl::Ntlm(MHD_Connection* connection, const std::string& input,
                                 const char* wrapper, Reply& challenge) {
    auto* state = static_cast<ConnectionState*>(httpsserver::Server::StateOf(connection));
    challenge = Challenge();
    if (!state) return {};
    std::string why;
    const auto refuse = [&](const std::string& name) {
        std::cerr << "exchange-emulator: NTLM refused" << (name.empty() ? "" : " for " + name)
                  << ": " << why << std::endl;
        return std::string();
    };
    if (input.size() >= 12 && input[8] == 1) {
        ntlm::Pending pending;
        if (!ntlm::Challenge(input, target, ntlm::RandomChallenge(), ntlm::FileTimeNow(), pending,
                             why))
            return refuse({});
        challenge = TextReply(401, "401 Unauthorized");
        challenge.headers.emplace_back(
            MHD_HTTP_HEADER_WWW_AUTHENTICATE,
            std::string(wrapper) + " " + ldif::Base64(pending.challengeMessage));
        state->ntlm = std::move(pending);
        return {};
    }
    if (!state->ntlm) {
        why = "an answer to no challenge of this connection";
        return refuse({});
    }
    const ntlm::Pending pending = std::move(*state->ntlm);
    state->ntlm.reset();
    ntlm::Authenticate names;
    if (!ntlm::ReadAuthenticate(input, pending, names, why)) return refuse({});
    const std::string name = names.domain + "\\" + names.user;
    const std::string account = AccountIn(options.domain, names.domain, names.user);
    const auto it = options.basicPasswords.find(account);
    if (account.empty() || it == options.basicPasswords.end()) {
        why = "no account of this domain";
        return refuse(name);
    }
    if (!ntlm::Verify(input, pending, it->second, why)) return refuse(name);
    return account;
}

std::string Emulator::Impl::Basic(const std::string& credentials) {
    std::string decoded;
    const bool ok = Base64Decode(credentials, decoded);
    const auto colon = decoded.find(':');
    std::string account;
    if (ok && colon != std::string::npos) {
        account = AccountOfName(options.domain, std::string_view(decoded).substr(0, colon));
        const auto it = options.basicPasswords.find(account);
        const bool match = !account.empty() && it != options.basicPasswords.end() &&
                           it->second == std::string_view(decoded).substr(colon + 1);
        if (!match) account.clear();
    }
    WipeString(decoded);
    return account;
}

SignIn Emulator::Impl::Authenticate(MHD_Connection* connection, Reply& challenge,
                                    std::vector<std::pair<std::string, std::string>>& extra) {
    auto* state = static_cast<ConnectionState*>(httpsserver::Server::StateOf(connection));
    const char* header = RequestHeader(connection, MHD_HTTP_HEADER_AUTHORIZATION);
    SignIn in;
    if (!header) {
        if (state && !state->account.empty()) {
            in.account = state->account;
            in.scheme = "ntlm";
        } else {
            challenge = Challenge();
        }
        return in;
    }
    // A new sign-in on a signed-in connection starts over.
    if (state) state->account.clear();
    const std::string value(header);
    const auto space = value.find(' ');
    const std::string scheme = Lower(value.substr(0, space));
    std::string credentials = space == std::string::npos ? std::string() : value.substr(space + 1);
    while (!credentials.empty() && credentials.front() == ' ') credentials.erase(0, 1);
    while (!credentials.empty() && credentials.back() == ' ') credentials.pop_back();
    std::string account;
    std::string input;
    if (scheme == "negotiate" && schemes.negotiate) {
        const bool wrapped = Base64Decode(credentials, input) && ntlm::IsNtlmMessage(input);
        in.scheme = wrapped ? "ntlm" : "negotiate";
        account = Negotiate(connection, credentials, challenge, extra);
    } else if (scheme == "ntlm" && schemes.ntlm) {
        in.scheme = "ntlm";
        if (Base64Decode(credentials, input) && ntlm::IsNtlmMessage(input)) {
            account = Ntlm(connection, input, "NTLM", challenge);
        } else {
            challenge = Challenge();
        }
    } else if (scheme == "basic" && schemes.basic) {
        in.scheme = "basic";
        account = Basic(credentials);
        if (account.empty()) challenge = Challenge();
    } else {
        in.scheme =
            scheme == "negotiate" || scheme == "ntlm" || scheme == "basic" ? scheme : "other";
        challenge = Challenge();
    }
    if (account.empty()) return in;
    // The account must own a mailbox here, as an Exchange user must.
    messaging::MailboxRow row;
    if (db->FindMailboxByAccount(account, row) != S_OK) {
        challenge = Challenge();
        return in;
    }
    in.account = row.account;
    if (state && in.scheme == "ntlm") state->account = row.account;
    return in;
}

Reply Emulator::Impl::Handle(MHD_Connection* connection, const Request& request, Outcome& outcome) {
    outcome.hadAuth = RequestHeader(connection, MHD_HTTP_HEADER_AUTHORIZATION) != nullptr;
    if (options.delayMs > 0) server.Wait(options.delayMs);
    const std::string path = Lower(request.url);
    const bool autodiscover = path == "/autodiscover/autodiscover.xml";
    const bool ews = path == "/ews/exchange.asmx";
    if (!autodiscover && !ews) return TextReply(404, "404 Not Found");
    if (request.method != "POST") {
        Reply r = TextReply(405, "405 Method Not Allowed");
        r.headers.emplace_back(MHD_HTTP_HEADER_ALLOW, "POST");
        return r;
    }
    Reply challenge;
    std::vector<std::pair<std::string, std::string>> extra;
    const SignIn in = Authenticate(connection, challenge, extra);
    outcome.scheme = in.scheme;
    if (in.account.empty()) return challenge;
    const std::string& account = in.account;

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
    if (request.bodyTooLarge) return TextReply(413, "413 Request Entity Too Large");
    const char* type = RequestHeader(connection, MHD_HTTP_HEADER_CONTENT_TYPE);
    if (!type || !Lower(type).starts_with("text/xml")) {
        return TextReply(415, "415 Unsupported Media Type: the body must be text/xml");
    }

    Answer answer;
    if (autodiscover) {
        const char* host = RequestHeader(connection, MHD_HTTP_HEADER_HOST);
        if (!host || !httpsserver::PlainHost(host)) return TextReply(400, "400 Bad Request: Host");
        answer = Autodiscover(*db, options.protocol, request.body);
    } else {
        if (++ewsRequests <= options.busy) {
            answer = ServerBusyFault(options.busyBackOffMs);
        } else {
            Caller caller;
            caller.account = account;
            caller.administrator = db->IsAdministrator(account) == S_OK;
            answer = Ews(*db, options.protocol, caller, request.body);
            if (ListedNoCase(options.busyFor, answer.subject)) {
                Answer busy = ServerBusyFault(options.busyBackOffMs);
                busy.operation = answer.operation;
                busy.subject = answer.subject;
                busy.access = answer.access;
                answer = std::move(busy);
            }
        }
    }
    if (ListedNoCase(options.slowFor, answer.subject)) server.Wait(options.slowMs);
    outcome.operation = answer.operation;
    outcome.subject = answer.subject;
    outcome.access = answer.access;
    Reply r;
    r.status = answer.status;
    r.body = std::move(answer.body);
    r.headers = std::move(extra);
    if (ListedNoCase(options.hugeFor, outcome.subject)) {
        r.kind = Reply::Kind::Huge;
    } else if (ListedNoCase(options.cutFor, outcome.subject)) {
        r.kind = Reply::Kind::Cut;
    } else if (ListedNoCase(options.malformedFor, outcome.subject)) {
        r.kind = Reply::Kind::Malformed;
    }
    return r;
}

void Emulator::Impl::Begin(MHD_Connection*, const std::string& method, const std::string& url) {
    const long n = ++requests;
    if (options.vanishAfter > 0 && n > options.vanishAfter) Vanish(method, url);
}

MHD_Result Emulator::Impl::OnRequest(MHD_Connection* connection, const Request& request) {
    // A client learns the port only once the constructor has printed it; this wait is for
    // the one that guesses it earlier.
    while (!settled.load(std::memory_order_acquire)) std::this_thread::yield();
    Outcome outcome;
    Reply reply;
    try {
        reply = Handle(connection, request, outcome);
    } catch (const std::exception&) {
        reply = TextReply(500, "500 Internal Server Error");
    }
    return Send(connection, std::move(reply), request.method, request.url, outcome);
}

MHD_Result Emulator::Impl::Send(MHD_Connection* connection, Reply reply, const std::string& m,
                                const std::string& u, const Outcome& outcome) {
    if (reply.kind == Reply::Kind::Drop) {
        Log(m, u, outcome, "dropped");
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
    const MHD_Result result =
        httpsserver::Respond(connection, reply.status, response, reply.contentType, reply.headers);
    Log(m, u, outcome, status);
    return result;
}

}  // namespace velmoran::exchangeemulator
