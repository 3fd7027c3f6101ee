#pragma once
// What an EWS logon can sign in with, for the request layer's one choice of scheme
// (platform/http/SchemeChoice.h): the typed account and password, and the Kerberos identity
// the directory bind obtained, whose ticket to the server's HTTP/<host> is asked for only when
// the server offers Negotiate.

#include <memory>
#include <string>

#include "platform/http/SchemeChoice.h"

namespace velmoran::messaging {
struct LogonCredential;
}

namespace velmoran::ews {

// The means of `credential` (null: none) for the server at `url` (its host names the HTTP/
// service), the ticket's wait given up when `stop` says so.
http::SignInMeans SignInMeansOf(const std::shared_ptr<const messaging::LogonCredential>& credential,
                                const std::string& url, http::StopCheck stop);

}  // namespace velmoran::ews
