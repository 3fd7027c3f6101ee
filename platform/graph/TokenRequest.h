#pragma once
// The HTTPS requests of the sign-in and of Graph. The POST of the sign-in: a form to the token
// endpoint over HTTPS (the server's certificate and name verified, SSL_CERT_FILE replacing the
// system's CA store when set), no redirect followed, bounded in time and in the answer's size, the
// wait given up between short slices when the caller's abandon check says so.

#include <chrono>
#include <functional>
#include <string>

namespace velmoran::graph {

struct PostResult {
    enum class Outcome { Answered, Failed, TimedOut, Abandoned, TooLarge };
    Outcome outcome = Outcome::Failed;
    long status = 0;
    std::string body;
    std::string retryAfter;  // the Retry-After header, when given
    std::string error;       // libcurl's reason when not Answered
};

PostResult PostForm(const std::string& url, const std::string& form,
                    std::chrono::milliseconds timeout, const std::function<bool()>& abandon);

// A GET of a JSON resource with the bearer token, under the same rules as PostForm.
PostResult GetJson(const std::string& url, const std::string& bearerToken,
                   std::chrono::milliseconds timeout, const std::function<bool()>& abandon);

// application/x-www-form-urlencoded value.
std::string FormEncode(const std::string& value);

}  // namespace velmoran::graph
