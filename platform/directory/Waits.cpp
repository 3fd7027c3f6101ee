// The wait limit, the calling thread's abandon check and the sliced waits every network wait
// of the directory client goes through.

#include <poll.h>

#include <atomic>
#include <cerrno>

#include "platform/directory/DirectoryInternal.h"

namespace velmoran::directory {

namespace {
thread_local AbandonCheck t_check;
thread_local NetBiosDnsDomainLookup t_netBiosLookup;
std::atomic<long long> g_limitMs{kDefaultWaitLimit.count()};
}  // namespace

AbandonCheck SetAbandonCheck(AbandonCheck check) {
    return std::exchange(t_check, std::move(check));
}

NetBiosDnsDomainLookup SetNetBiosDnsDomainLookup(NetBiosDnsDomainLookup lookup) {
    return std::exchange(t_netBiosLookup, std::move(lookup));
}

namespace detail {

std::string WithDnsDomain(const std::string& user) {
    const std::size_t slash = user.find('\\');
    if (slash == std::string::npos || slash == 0 || !t_netBiosLookup) return user;
    const std::string domain = user.substr(0, slash);
    if (domain.find('.') != std::string::npos) return user;
    const std::string dns = t_netBiosLookup(domain);
    return dns.empty() ? user : dns + user.substr(slash);
}

}  // namespace detail

std::chrono::milliseconds WaitLimit() {
    return std::chrono::milliseconds(g_limitMs.load());
}

void SetWaitLimit(std::chrono::milliseconds limit) {
    g_limitMs.store(limit.count() > 0 ? limit.count() : kDefaultWaitLimit.count());
}

namespace detail {

WaitBudget::WaitBudget(std::chrono::milliseconds limit)
    : m_limit(limit),
      m_start(std::chrono::steady_clock::now()),
      m_deadline(m_start + limit),
      m_check(t_check) {}

std::chrono::milliseconds WaitBudget::Elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 m_start);
}

std::chrono::milliseconds WaitBudget::Remaining() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        m_deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

std::chrono::milliseconds WaitBudget::Slice() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        m_deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::chrono::milliseconds(0);
    return std::min(left, kWaitSlice);
}

int WaitBudget::Await(LDAP* ld, int msgid, int all, LDAPMessage** out) const {
    *out = nullptr;
    for (;;) {
        if (Abandoned()) return LDAP_CANCELLED;
        const auto slice = Slice();
        if (slice.count() <= 0) return LDAP_TIMEOUT;
        // ldap_result sleeps in poll for the slice; a zero timeval would only peek.
        timeval tv{0, static_cast<suseconds_t>(slice.count() * 1000)};
        const int type = ldap_result(ld, msgid, all, &tv, out);
        if (type != 0) return type;
    }
}

int WaitBudget::AwaitSocket(int fd, short events) const {
    for (;;) {
        if (Abandoned()) return LDAP_CANCELLED;
        const auto slice = Slice();
        if (slice.count() <= 0) return LDAP_TIMEOUT;
        pollfd p{fd, events, 0};
        const int n = poll(&p, 1, static_cast<int>(slice.count()));
        if (n > 0) return 1;
        if (n < 0 && errno != EINTR) return -1;
    }
}

std::string DescribeWaitEnd(int rc, const WaitBudget& budget) {
    if (rc == LDAP_CANCELLED) return "abandoned";
    // In tenths of a second: a wait of its full limit reads as that limit.
    const long long ms = budget.Elapsed().count();
    if (ms < 1000) return "timed out after " + std::to_string(ms) + " ms";
    const long long tenths = (ms + 50) / 100;
    return "timed out after " + std::to_string(tenths / 10) +
           (tenths % 10 == 0 ? "" : "." + std::to_string(tenths % 10)) + " s";
}

}  // namespace detail
}  // namespace velmoran::directory
