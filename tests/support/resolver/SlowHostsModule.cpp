// A name-service module for nss_wrapper (NSS_WRAPPER_MODULE_SO_PATH, prefix "velmoranslow")
// that stands for a slow name server: the IPv4 address of a host name ending in ".slow.test" is
// answered only after VELMORAN_SLOW_LOOKUP_SECONDS (20 by default), with 127.0.0.1, its IPv6
// address (::1) at once, so that a lookup of both takes the delay once; every other name is not
// its business (not found at once, so the lookup goes on to the hosts file).

#include <arpa/inet.h>
#include <netdb.h>
#include <nss.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

namespace {

constexpr std::string_view kSlowSuffix = ".slow.test";

bool IsSlow(std::string_view name) {
    return name.size() > kSlowSuffix.size() && name.ends_with(kSlowSuffix);
}

int DelaySeconds() {
    const char* text = std::getenv("VELMORAN_SLOW_LOOKUP_SECONDS");
    const int seconds = text ? std::atoi(text) : 20;
    return seconds > 0 ? seconds : 20;
}

}  // namespace

extern "C" nss_status _nss_velmoranslow_gethostbyname2_r(const char* name, int family,
                                                         hostent* result, char* buffer,
                                                         size_t length, int* error,
                                                         int* hostError) {
    if (!name || !IsSlow(name) || (family != AF_INET && family != AF_INET6)) {
        *error = ENOENT;
        *hostError = HOST_NOT_FOUND;
        return NSS_STATUS_NOTFOUND;
    }
    if (family == AF_INET) std::this_thread::sleep_for(std::chrono::seconds(DelaySeconds()));
    const std::size_t addressLength = family == AF_INET ? 4 : 16;
    const std::size_t nameLength = std::strlen(name) + 1;
    // Two pointer lists (aliases: none; addresses: one), the address, the name.
    const std::size_t needed = 3 * sizeof(char*) + addressLength + nameLength;
    if (length < needed) {
        *error = ERANGE;
        *hostError = NETDB_INTERNAL;
        return NSS_STATUS_TRYAGAIN;
    }
    auto** aliases = reinterpret_cast<char**>(buffer);
    char** addresses = aliases + 1;
    char* address = buffer + 3 * sizeof(char*);
    char* copy = address + addressLength;
    aliases[0] = nullptr;
    inet_pton(family, family == AF_INET ? "127.0.0.1" : "::1", address);
    addresses[0] = address;
    addresses[1] = nullptr;
    std::memcpy(copy, name, nameLength);
    result->h_name = copy;
    result->h_aliases = aliases;
    result->h_addrtype = family;
    result->h_length = static_cast<int>(addressLength);
    result->h_addr_list = addresses;
    return NSS_STATUS_SUCCESS;
}

extern "C" nss_status _nss_velmoranslow_gethostbyname_r(const char* name, hostent* result,
                                                        char* buffer, size_t length, int* error,
                                                        int* hostError) {
    return _nss_velmoranslow_gethostbyname2_r(name, AF_INET, result, buffer, length, error,
                                              hostError);
}
