#include "platform/graph/GraphDirectory.h"

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <unordered_set>

#include "platform/com/Text.h"
#include "platform/graph/AppSignIn.h"
#include "platform/graph/TokenRequest.h"

namespace velmoran::graph {

namespace {

constexpr const char* kDefaultGraphUrl = "https://graph.microsoft.com";
constexpr std::chrono::milliseconds kSlice{100};

// Retry-After in seconds (Graph sends seconds); a missing or unreadable one waits a second.
std::chrono::milliseconds RetryDelay(const std::string& header, std::chrono::milliseconds most) {
    std::chrono::milliseconds wait{1000};
    if (!header.empty() && header.size() < 9 &&
        std::all_of(header.begin(), header.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        wait = std::chrono::seconds(std::strtoll(header.c_str(), nullptr, 10));
    }
    return std::min(wait, most);
}

// False when the caller gave the wait up.
bool SlicedWait(std::chrono::milliseconds wait, const std::function<bool()>& abandon) {
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (abandon && abandon()) return false;
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) return true;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(kSlice, end - now));
    }
}

// "https://host[:port]" of an address, the host lower-cased and the port 443 left out; empty
// when it is not an https:// address with a host.
std::string OriginOf(const std::string& url) {
    constexpr std::string_view kScheme = "https://";
    if (!StartsWithIgnoreAsciiCase(url, kScheme)) return {};
    const std::size_t hostStart = kScheme.size();
    const std::size_t end = url.find_first_of("/?#", hostStart);
    std::string authority = AsciiLower(
        url.substr(hostStart, end == std::string::npos ? std::string::npos : end - hostStart));
    if (authority.empty() || authority.find('@') != std::string::npos) return {};
    if (authority.size() > 4 && authority.ends_with(":443")) authority.resize(authority.size() - 4);
    return "https://" + authority;
}

struct Page {
    std::vector<std::string> mailboxes;
    std::size_t users = 0;
    std::optional<std::string> next;
};

// A users page: {"value": [user...], "@odata.nextLink"?}. Nothing when the body is not one.
std::optional<Page> ReadPage(const std::string& body) {
    const nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
    if (!doc.is_object()) return std::nullopt;
    const auto value = doc.find("value");
    if (value == doc.end() || !value->is_array()) return std::nullopt;
    Page page;
    page.users = value->size();
    for (const nlohmann::json& user : *value) {
        if (!user.is_object()) return std::nullopt;
        const auto mail = user.find("mail");
        if (mail == user.end() || !mail->is_string() || mail->get_ref<const std::string&>().empty())
            continue;
        const auto type = user.find("userType");
        if (type != user.end() && type->is_string() &&
            EqualsIgnoreAsciiCase(type->get_ref<const std::string&>(), "Guest"))
            continue;
        page.mailboxes.push_back(mail->get<std::string>());
    }
    if (const auto next = doc.find("@odata.nextLink"); next != doc.end() && !next->is_null()) {
        if (!next->is_string()) return std::nullopt;
        page.next = next->get<std::string>();
    }
    return page;
}

std::string ErrorCode(const std::string& body) {
    const nlohmann::json answer = nlohmann::json::parse(body, nullptr, false);
    if (!answer.is_object()) return {};
    const auto e = answer.find("error");
    if (e == answer.end() || !e->is_object()) return {};
    std::string said;
    if (const auto c = e->find("code"); c != e->end() && c->is_string()) said = *c;
    if (const auto m = e->find("message"); m != e->end() && m->is_string())
        said += (said.empty() ? "" : ": ") + m->get<std::string>();
    return said;
}

std::string Said(long status, const std::string& body) {
    const std::string said = ErrorCode(body);
    return "HTTP " + std::to_string(status) + (said.empty() ? "" : " (" + said + ")");
}

// One page, asked again while the answer may pass. `refused` is set for an answer that says
// the application may not list the users.
struct Fetched {
    std::optional<Page> page;
    bool refused = false;
    bool abandoned = false;
    std::string cause;
};

Fetched FetchPage(AppSignIn& signIn, const std::string& url, const UsersListingPolicy& policy,
                  const std::function<bool()>& abandon) {
    Fetched out;
    bool renewed = false;
    for (int attempt = 1;; ++attempt) {
        std::string token;
        if (!signIn.AccessToken(token, out.cause)) {
            out.refused = true;
            return out;
        }
        const PostResult answer = GetJson(url, token, policy.timeout, abandon);
        std::string passing;  // why a retry may help
        std::string waitHeader;
        if (answer.outcome == PostResult::Outcome::Abandoned) {
            out.abandoned = true;
            out.cause = "given up";
            return out;
        }
        if (answer.outcome != PostResult::Outcome::Answered) {
            if (answer.outcome == PostResult::Outcome::TooLarge) {
                out.cause = "Microsoft Graph's users page was larger than any users page";
                return out;
            }
            passing = answer.error;
        } else if (answer.status == 200) {
            out.page = ReadPage(answer.body);
            if (!out.page) out.cause = "Microsoft Graph answered with something other than users";
            return out;
        } else if (answer.status == 429 || answer.status == 503 || answer.status == 504) {
            passing = Said(answer.status, answer.body);
            waitHeader = answer.retryAfter;
        } else if (answer.status == 401 && !renewed) {
            renewed = true;
            signIn.Invalidate(token);
            continue;
        } else {
            out.refused = answer.status == 401 || answer.status == 403;
            out.cause =
                "Microsoft Graph refused the users list: " + Said(answer.status, answer.body);
            if (out.refused) {
                out.cause +=
                    "; the application needs the User.Read.All application permission "
                    "with an administrator's consent";
            }
            return out;
        }
        if (attempt >= policy.attempts) {
            out.cause = "Microsoft Graph's users list: " + passing + ", " +
                        std::to_string(attempt) + " times in a row";
            return out;
        }
        if (!SlicedWait(RetryDelay(waitHeader, policy.longestWait), abandon)) {
            out.abandoned = true;
            out.cause = "given up";
            return out;
        }
    }
}

}  // namespace

std::string GraphBaseUrl(std::string& error) {
    std::string base = kDefaultGraphUrl;
    if (const char* env = std::getenv("VELMORAN_GRAPH_URL"); env && *env) base = env;
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (OriginOf(base).empty() || base.find_first_of(" \t\r\n?#") != std::string::npos) {
        error = "VELMORAN_GRAPH_URL must be an https:// address without query: " + base;
        return {};
    }
    return base;
}

std::string UsersListUrl(const std::string& graphBase, int pageSize) {
    return graphBase + "/v1.0/users?$select=mail,userType&$orderby=userPrincipalName&$top=" +
           std::to_string(pageSize);
}

bool SameOrigin(const std::string& base, const std::string& link) {
    const std::string origin = OriginOf(base);
    if (origin.empty() || OriginOf(link) != origin) return false;
    const bool printable =
        std::all_of(link.begin(), link.end(), [](unsigned char c) { return c > 0x20 && c < 0x7F; });
    return printable;
}

UsersListing ListMailboxUsers(AppSignIn& signIn, const std::string& graphBase,
                              const UsersListingPolicy& policy,
                              const std::function<bool()>& abandon) {
    UsersListing listing;
    std::string url = UsersListUrl(graphBase, policy.pageSize);
    std::unordered_set<std::string> followed;
    for (;;) {
        const auto failed = [&](UsersListing::End firstPage, std::string cause) {
            listing.end = listing.pages == 0 ? firstPage : UsersListing::End::CutShort;
            listing.cause = std::move(cause);
            return listing;
        };
        if (abandon && abandon()) {
            listing.end = UsersListing::End::Abandoned;
            listing.cause = "given up";
            return listing;
        }
        Fetched fetched = FetchPage(signIn, url, policy, abandon);
        if (fetched.abandoned) {
            listing.end = UsersListing::End::Abandoned;
            listing.cause = std::move(fetched.cause);
            return listing;
        }
        if (!fetched.page) {
            return failed(fetched.refused ? UsersListing::End::Refused : UsersListing::End::Failed,
                          std::move(fetched.cause));
        }
        ++listing.pages;
        listing.usersRead += fetched.page->users;
        for (std::string& mail : fetched.page->mailboxes)
            listing.mailboxes.push_back(std::move(mail));
        if (!fetched.page->next ||
            (policy.pageLimit > 0 && listing.pages >= static_cast<std::size_t>(policy.pageLimit))) {
            listing.end = UsersListing::End::Complete;
            return listing;
        }
        // The token goes only where the listing started, and a page never leads back.
        if (!SameOrigin(graphBase, *fetched.page->next)) {
            const std::string elsewhere = OriginOf(*fetched.page->next);
            return failed(UsersListing::End::Failed,
                          "Microsoft Graph's next users page " +
                              (elsewhere.empty() ? std::string("is not an https:// address")
                                                 : "is on another host (" + elsewhere + ")") +
                              ", where the token is not sent");
        }
        if (!followed.insert(*fetched.page->next).second) {
            return failed(UsersListing::End::Failed,
                          "Microsoft Graph's users pages lead back to a page already read");
        }
        url = *fetched.page->next;
    }
}

}  // namespace velmoran::graph
