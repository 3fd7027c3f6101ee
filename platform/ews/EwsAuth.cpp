#include "platform/ews/EwsAuth.h"

#include "platform/com/HostName.h"
#include "platform/http/Origin.h"
#include "platform/messaging/Transport.h"

namespace velmoran::ews {

http::SignInMeans SignInMeansOf(const std::shared_ptr<const messaging::LogonCredential>& credential,
                                const std::string& url, http::StopCheck stop) {
    http::SignInMeans means;
    if (!credential) return means;
    means.account = credential->user;
    if (!credential->password.empty())
        means.password = std::make_shared<const Secret>(credential->password);
    means.identity = credential->kerberos;
    if (!means.identity) return means;
    // libcurl names the service after the host of the address it sends to.
    const std::string origin = http::Origin(url);
    const std::size_t hostAt = origin.find("://");
    const std::string host =
        hostAt == std::string::npos ? std::string() : HostWithoutPort(origin.substr(hostAt + 3));
    means.negotiateRefusal = [identity = means.identity, host, stop = std::move(stop)] {
        return http::NegotiateTicketRefusal(*identity, host, stop);
    };
    return means;
}

}  // namespace velmoran::ews
