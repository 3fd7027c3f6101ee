#include "platform/http/HostLookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include "platform/com/HelperThreads.h"

namespace velmoran::http {

namespace {

// How long found addresses are used, and how long a failed lookup is the answer for the
// requests that come after it (each would otherwise wait the same failure out again).
constexpr std::chrono::seconds kKeepFound{60};
constexpr std::chrono::seconds kKeepFailed{5};
// How long the engine's end waits for lookups about to finish.
constexpr std::chrono::milliseconds kEndGrace{250};

std::string Lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// The host and port of a URL as libcurl reads it; false when it cannot read one.
bool HostAndPort(const std::string& url, std::string& host, std::string& port) {
    CURLU* parsed = curl_url();
    if (!parsed) return false;
    char* h = nullptr;
    char* p = nullptr;
    const bool ok = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
                    curl_url_get(parsed, CURLUPART_HOST, &h, 0) == CURLUE_OK &&
                    curl_url_get(parsed, CURLUPART_PORT, &p, CURLU_DEFAULT_PORT) == CURLUE_OK;
    if (ok) {
        host = h;
        port = p;
    }
    curl_free(h);
    curl_free(p);
    curl_url_cleanup(parsed);
    return ok;
}

bool IsAddressLiteral(const std::string& host) {
    unsigned char bytes[16];
    return host.starts_with('[') || inet_pton(AF_INET, host.c_str(), bytes) == 1;
}

// The addresses of one family, as text fit for CURLOPT_RESOLVE (IPv6 in brackets); the
// system's name services are asked (hosts file, DNS, whatever they are set up with).
void AddressesOf(const std::string& host, int family, std::vector<std::string>& out) {
    std::vector<char> buffer(1024);
    hostent entry{};
    hostent* found = nullptr;
    int error = 0;
    for (;;) {
        const int rc = gethostbyname2_r(host.c_str(), family, &entry, buffer.data(), buffer.size(),
                                        &found, &error);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0) found = nullptr;
        break;
    }
    if (!found || found->h_addrtype != family) return;
    for (char** a = found->h_addr_list; *a != nullptr; ++a) {
        char text[INET6_ADDRSTRLEN];
        if (!inet_ntop(family, *a, text, sizeof text)) continue;
        // Appended piece by piece: GCC 12 at -O3 warns (-Wrestrict) about "[" + std::string.
        std::string address;
        if (family == AF_INET6) address += '[';
        address += text;
        if (family == AF_INET6) address += ']';
        out.push_back(std::move(address));
    }
}

}  // namespace

struct HostLookups::Lookup {
    std::string host;
    std::string port;
    State state = State::Pending;
    std::string entry;
    std::string error;
    Clock::time_point finished;
    std::atomic<bool> exiting{false};  // the thread has nothing left to do but end
};

namespace {}  // namespace

struct HostLookups::Shared {
    std::mutex mutex;
    bool abandoned = false;
    std::function<void()> wake;
    std::map<std::string, std::shared_ptr<Lookup>> lookups;  // by "host:port"
};

HostLookups::HostLookups(std::function<void()> wake) : m_shared(std::make_shared<Shared>()) {
    m_shared->wake = std::move(wake);
}

HostLookups::~HostLookups() {
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        m_shared->abandoned = true;
        m_shared->wake = nullptr;
    }
    const Clock::time_point end = Clock::now() + kEndGrace;
    while (m_threads.JoinEnded() > 0 && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Joined once they have ended, with the process's other threads left to finish.
    m_threads.MoveInto(com::ProcessEndingThreads());
}

HostLookups::Result HostLookups::For(const std::string& url) {
    Result result;
    std::string host;
    std::string port;
    if (!HostAndPort(url, host, port) || host.empty() || IsAddressLiteral(host)) {
        result.state = State::Ready;
        return result;
    }
    const std::string key = Lower(host) + ":" + port;
    m_threads.JoinEnded();
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    const Clock::time_point now = Clock::now();
    auto it = m_shared->lookups.find(key);
    if (it != m_shared->lookups.end()) {
        const Lookup& known = *it->second;
        const bool fresh =
            known.state == State::Pending ||
            now - known.finished < (known.state == State::Ready ? kKeepFound : kKeepFailed);
        if (fresh) {
            result.state = known.state;
            result.resolveEntry = known.entry;
            result.error = known.error;
            return result;
        }
        m_shared->lookups.erase(it);
    }
    auto lookup = std::make_shared<Lookup>();
    lookup->host = host;
    lookup->port = port;
    try {
        // A stop never waits for the system's lookup, however long it takes (see the
        // destructor).
        std::thread thread([shared = m_shared, lookup] {
            std::vector<std::string> addresses;
            AddressesOf(lookup->host, AF_INET, addresses);
            AddressesOf(lookup->host, AF_INET6, addresses);
            std::lock_guard<std::mutex> done(shared->mutex);
            lookup->finished = Clock::now();
            if (addresses.empty()) {
                lookup->state = State::Failed;
                lookup->error = "Could not resolve host: " + lookup->host;
            } else {
                lookup->state = State::Ready;
                lookup->entry = lookup->host + ":" + lookup->port + ":";
                for (std::size_t i = 0; i < addresses.size(); ++i)
                    lookup->entry += (i ? "," : "") + addresses[i];
            }
            lookup->exiting = true;
            if (!shared->abandoned && shared->wake) shared->wake();
        });
        m_threads.Add(std::move(thread), [lookup] { return lookup->exiting.load(); });
    } catch (const std::system_error&) {
        result.state = State::Failed;
        result.error = "Could not start the lookup of host " + host;
        return result;
    }
    m_shared->lookups.emplace(key, std::move(lookup));
    return result;  // Pending
}

}  // namespace velmoran::http
