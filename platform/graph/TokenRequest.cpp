#include "platform/graph/TokenRequest.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>

namespace velmoran::graph {

namespace {

// A token answer is a few kilobytes; much more is not one.
constexpr std::size_t kMaxAnswerBytes = 256 * 1024;
constexpr int kSliceMs = 100;

std::once_flag g_curlInit;

struct Answer {
    std::string body;
    std::string retryAfter;
    bool tooLarge = false;
};

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* answer = static_cast<Answer*>(user);
    const std::size_t n = size * count;
    if (answer->body.size() + n > kMaxAnswerBytes) {
        answer->tooLarge = true;
        return 0;
    }
    answer->body.append(data, n);
    return n;
}

struct EasyFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiFree {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::string FormEncode(const std::string& value) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : value) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

namespace {

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* answer = static_cast<Answer*>(user);
    const std::size_t n = size * count;
    std::string line(data, n);
    constexpr std::string_view kName = "retry-after:";
    if (line.size() > kName.size()) {
        std::string head = line.substr(0, kName.size());
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (head == kName) {
            std::string value = line.substr(kName.size());
            const auto first = value.find_first_not_of(" \t");
            const auto last = value.find_last_not_of(" \t\r\n");
            answer->retryAfter =
                first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
        }
    }
    return n;
}

// Sends what `e` was set up with: HTTPS only, verified, no redirect, bounded, the wait given
// up between slices when `abandon` says so.
PostResult Perform(CURL* e, curl_slist* headers, std::chrono::milliseconds timeout,
                   const std::function<bool()>& abandon) {
    PostResult result;
    std::unique_ptr<CURLM, MultiFree> multi(curl_multi_init());
    if (!multi) {
        result.error = "the HTTP library could not start";
        return result;
    }
    Answer answer;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    // HTTPS and nothing else, no redirects: the credential goes to the configured host only.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) {
        curl_easy_setopt(e, CURLOPT_CAINFO, ca);
    }
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(e, CURLOPT_USERAGENT, "Velmoran");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &answer);
    curl_multi_add_handle(multi.get(), e);

    CURLcode code = CURLE_OK;
    bool finished = false;
    while (!finished) {
        int running = 0;
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
            code = CURLE_FAILED_INIT;
            break;
        }
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
            if (msg->msg == CURLMSG_DONE) {
                code = msg->data.result;
                finished = true;
            }
        }
        if (finished) break;
        if (abandon && abandon()) {
            curl_multi_remove_handle(multi.get(), e);
            result.outcome = PostResult::Outcome::Abandoned;
            result.error = "given up";
            return result;
        }
        curl_multi_poll(multi.get(), nullptr, 0, kSliceMs, nullptr);
    }
    curl_multi_remove_handle(multi.get(), e);

    if (code == CURLE_OK) {
        result.outcome = PostResult::Outcome::Answered;
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &result.status);
        result.body = std::move(answer.body);
        result.retryAfter = std::move(answer.retryAfter);
        return result;
    }
    if (answer.tooLarge) {
        result.outcome = PostResult::Outcome::TooLarge;
        result.error = "the answer was too large";
    } else if (code == CURLE_OPERATION_TIMEDOUT) {
        result.outcome = PostResult::Outcome::TimedOut;
        result.error = "no answer in time";
    } else {
        result.outcome = PostResult::Outcome::Failed;
        result.error = errorBuffer[0] ? errorBuffer : curl_easy_strerror(code);
    }
    return result;
}

std::unique_ptr<CURL, EasyFree> NewEasy() {
    std::call_once(g_curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    return std::unique_ptr<CURL, EasyFree>(curl_easy_init());
}

PostResult CouldNotStart() {
    PostResult result;
    result.error = "the HTTP library could not start";
    return result;
}

}  // namespace

PostResult PostForm(const std::string& url, const std::string& form,
                    std::chrono::milliseconds timeout, const std::function<bool()>& abandon) {
    std::unique_ptr<CURL, EasyFree> easy = NewEasy();
    if (!easy) return CouldNotStart();
    std::unique_ptr<curl_slist, ListFree> headers(curl_slist_append(
        nullptr, "Content-Type: application/x-www-form-urlencoded; charset=utf-8"));
    headers.reset(curl_slist_append(headers.release(), "Accept: application/json"));
    headers.reset(curl_slist_append(headers.release(), "Expect:"));
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, form.c_str());
    return Perform(e, headers.get(), timeout, abandon);
}

PostResult GetJson(const std::string& url, const std::string& bearerToken,
                   std::chrono::milliseconds timeout, const std::function<bool()>& abandon) {
    std::unique_ptr<CURL, EasyFree> easy = NewEasy();
    if (!easy) return CouldNotStart();
    std::string authorization = "Authorization: Bearer " + bearerToken;
    std::unique_ptr<curl_slist, ListFree> headers(
        curl_slist_append(nullptr, authorization.c_str()));
    std::fill(authorization.begin(), authorization.end(), '\0');
    headers.reset(curl_slist_append(headers.release(), "Accept: application/json"));
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    return Perform(e, headers.get(), timeout, abandon);
}

}  // namespace velmoran::graph
