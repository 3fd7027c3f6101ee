#include "platform/kerberos/KerberosProfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include <profile.h>

namespace velmoran::kerberos {

namespace {

constexpr const char* kSystemProfile = "/etc/krb5.conf";

bool WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

const char* KerberosProfile::OwnSettings() {
    return "[libdefaults]\n"
           " dns_lookup_kdc = true\n"
           " dns_lookup_realm = false\n"
           " rdns = false\n"
           " dns_canonicalize_hostname = false\n";
}

const KerberosProfile& KerberosProfile::Instance() {
    static const KerberosProfile profile([] {
        const char* user = std::getenv("KRB5_CONFIG");
        return std::string(user != nullptr ? user : "");
    }());
    return profile;
}

KerberosProfile::KerberosProfile(const std::string& userPath) {
    std::error_code error;
    std::string pattern = (std::filesystem::temp_directory_path(error) / "velmoran-krb5-XXXXXX");
    if (error) pattern = "/tmp/velmoran-krb5-XXXXXX";
    // mkdtemp makes the directory for this user only (0700).
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error(std::string("cannot make a private directory for the Kerberos "
                                             "settings: ") +
                                 std::strerror(errno));
    }
    m_dir = pattern;
    m_ownFile = m_dir + "/krb5.conf";
    const int fd = ::open(m_ownFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const char* text = OwnSettings();
    const bool written = fd >= 0 && WriteAll(fd, text, std::strlen(text));
    if (fd >= 0) ::close(fd);
    if (!written) {
        std::filesystem::remove_all(m_dir, error);
        throw std::runtime_error("cannot write the Kerberos settings to " + m_ownFile);
    }
    m_path = m_ownFile + ":" + (userPath.empty() ? std::string(kSystemProfile) : userPath);
}

void KerberosProfile::ApplyToProcess() {
    ::setenv("KRB5_CONFIG", Instance().Path().c_str(), 1);
}

KerberosProfile::~KerberosProfile() {
    std::error_code ignored;
    std::filesystem::remove_all(m_dir, ignored);
}

krb5_error_code KerberosProfile::NewContext(krb5_context* context) const {
    *context = nullptr;
    profile_t profile = nullptr;
    // Files of the list that do not exist are skipped; the own file always does.
    const long rc = profile_init_path(m_path.c_str(), &profile);
    if (rc != 0) return static_cast<krb5_error_code>(rc);
    // The library context copies the profile, and reads no other (KRB5_CONFIG is already in
    // the path); KRB5_TRACE still works for whoever needs to see the exchange.
    const krb5_error_code code = krb5_init_context_profile(profile, 0, context);
    profile_release(profile);
    return code;
}

}  // namespace velmoran::kerberos
