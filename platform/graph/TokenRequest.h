#pragma once
// The HTTPS requests of the sign-in and of single Graph reads, through one HTTP engine shared by
// the process (platform/http: HTTPS only, the server's certificate and name verified,
// SSL_CERT_FILE replacing the system's CA store when set, no redirect followed, bounded in time
// and in the answer's size), the wait given up between short slices when the caller's abandon
// check says so.

#include <chrono>
#include <functional>
#include <string>

#include "platform/http/HttpEngine.h"

namespace velmoran::graph {

using PostResult = http::HttpResult;

// The engine these requests go through, made on first use; null when the HTTP library cannot
// start.
http::HttpEngine* SharedHttpEngine();

// A POST of an application/x-www-form-urlencoded form, its answer read as JSON.
PostResult PostForm(const std::string& url, const std::string& form,
                    std::chrono::milliseconds timeout, const std::function<bool()>& abandon);

// A GET of a JSON resource with the bearer token, under the same rules as PostForm.
PostResult GetJson(const std::string& url, const std::string& bearerToken,
                   std::chrono::milliseconds timeout, const std::function<bool()>& abandon);

// application/x-www-form-urlencoded value.
std::string FormEncode(const std::string& value);

}  // namespace velmoran::graph
