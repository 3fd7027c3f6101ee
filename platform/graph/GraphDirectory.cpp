#include "platform/graph/GraphDirectory.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_set>

#include "platform/com/Text.h"
#include "platform/graph/AppSignIn.h"
#include "platform/graph/GraphError.h"
#include "platform/graph/GraphRequests.h"

namespace velmoran::graph {

namespace {

// A users page, {"value": [user...], "@odata.nextLink"?}, read as it is parsed: a page is
// about a thousand users and the listing a hundred pages, and of each user only two values
// count, so no document is built.
class PageReader final : public nlohmann::json_sax<nlohmann::json> {
public:
    // `onNext` hears the next link as soon as it is read (Graph sends it before the users).
    PageReader(UsersPage& page, const std::function<void(const std::string&)>& onNext)
        : m_page(page), m_onNext(onNext) {}

    // Whether the body was a users page.
    bool Complete() const { return !m_bad && m_sawValue; }

    bool null() override { return Scalar(Kind::Null, nullptr); }
    bool boolean(bool) override { return Scalar(Kind::Other, nullptr); }
    bool number_integer(number_integer_t) override { return Scalar(Kind::Other, nullptr); }
    bool number_unsigned(number_unsigned_t) override { return Scalar(Kind::Other, nullptr); }
    bool number_float(number_float_t, const string_t&) override {
        return Scalar(Kind::Other, nullptr);
    }
    bool string(string_t& value) override { return Scalar(Kind::String, &value); }
    bool binary(binary_t&) override { return Scalar(Kind::Other, nullptr); }

    bool start_object(std::size_t) override {
        ++m_depth;
        if (InUsers() && m_depth == kUserDepth) {
            m_mail.clear();
            m_guest = false;
            ++m_page.users;
        }
        return true;
    }
    bool end_object() override {
        if (InUsers() && m_depth == kUserDepth && !m_mail.empty() && !m_guest)
            m_page.mailboxes.push_back(std::move(m_mail));
        --m_depth;
        return true;
    }
    bool start_array(std::size_t) override {
        ++m_depth;
        // The page is an object, and each user in it one too.
        if (m_depth == 1 || (InUsers() && m_depth == kUserDepth)) return Bad();
        if (m_depth == kUserDepth - 1 && m_key == Key::Value) m_inUsers = m_sawValue = true;
        return true;
    }
    bool end_array() override {
        if (m_depth == kUserDepth - 1) m_inUsers = false;
        --m_depth;
        return true;
    }
    bool key(string_t& name) override {
        if (m_depth == 1) {
            m_key = name == "value"             ? Key::Value
                    : name == "@odata.nextLink" ? Key::Next
                                                : Key::Other;
        } else if (InUsers() && m_depth == kUserDepth) {
            m_key = name == "mail" ? Key::Mail : name == "userType" ? Key::UserType : Key::Other;
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return Bad();
    }

private:
    enum class Key { Other, Value, Next, Mail, UserType };
    enum class Kind { Null, String, Other };
    // The page object, its "value" array, a user.
    static constexpr int kUserDepth = 3;

    bool InUsers() const { return m_inUsers; }
    bool Bad() {
        m_bad = true;
        return false;
    }
    // A value that is not an object or array; `text` when it is a string.
    bool Scalar(Kind kind, string_t* text) {
        if (m_depth == 0) return Bad();
        if (m_depth == 1) {
            if (m_key == Key::Value) return Bad();
            if (m_key != Key::Next) return true;
            // No next link, or one that is an address.
            if (kind == Kind::Other) return Bad();
            if (text) {
                m_page.next = std::move(*text);
                if (m_onNext) m_onNext(*m_page.next);
            }
            return true;
        }
        if (InUsers() && m_depth == kUserDepth - 1) return Bad();  // a user that is no object
        if (InUsers() && m_depth == kUserDepth && text) {
            if (m_key == Key::Mail) m_mail = std::move(*text);
            if (m_key == Key::UserType) m_guest = EqualsIgnoreAsciiCase(*text, "Guest");
        }
        return true;
    }

    UsersPage& m_page;
    const std::function<void(const std::string&)>& m_onNext;
    int m_depth = 0;
    bool m_inUsers = false;
    bool m_sawValue = false;
    bool m_bad = false;
    Key m_key = Key::Other;
    std::string m_mail;
    bool m_guest = false;
};

std::string Said(long status, const std::string& body) {
    const std::string said = GraphErrorText(body);
    return "HTTP " + std::to_string(status) + (said.empty() ? "" : " (" + said + ")");
}

// The next page, asked for while the page before it is still being read.
struct Ahead {
    std::string url;
    Secret token;
    http::HttpEngine::RequestId id = 0;
    Handover<http::HttpResult> answer;
};

// One page's body, asked again while the answer may pass; the first answer is the one asked
// ahead when there is one. `refused` is set for an answer that says the application may not
// list the users.
struct Fetched {
    std::optional<std::string> body;
    bool refused = false;
    bool abandoned = false;
    std::string cause;
};

Fetched FetchPage(AppSignIn& signIn, const std::string& url, const UsersListingPolicy& policy,
                  const std::function<bool()>& abandon, const std::shared_ptr<Ahead>& ahead) {
    Fetched out;
    bool renewed = false;
    for (int attempt = 1;; ++attempt) {
        Secret token;
        std::optional<http::HttpResult> asked;
        if (attempt == 1 && ahead) {
            token = ahead->token;
            asked = ahead->answer.Wait(abandon);
            if (!asked) {
                out.abandoned = true;
                out.cause = "given up";
                return out;
            }
        } else {
            if (!signIn.AccessToken(token, out.cause, abandon)) {
                out.refused = true;
                return out;
            }
            asked = GetJson(url, token, policy.timeout, abandon);
        }
        http::HttpResult& answer = *asked;
        std::string passing;  // why a retry may help
        std::string fault;    // what the service did, the cause's first words
        std::string waitHeader;
        if (answer.outcome == http::HttpResult::Outcome::Abandoned) {
            out.abandoned = true;
            out.cause = "given up";
            return out;
        }
        if (answer.outcome != http::HttpResult::Outcome::Answered) {
            if (answer.outcome == http::HttpResult::Outcome::TooLarge) {
                out.cause = "Microsoft Graph's users page was larger than any users page";
                return out;
            }
            passing = answer.error;
            fault = "Graph could not be reached";
        } else if (answer.status == 200) {
            out.body = std::move(answer.body);
            return out;
        } else if (answer.status == 429 || answer.status == 503 || answer.status == 504) {
            passing = Said(answer.status, answer.body);
            fault = answer.status == 429
                        ? "Graph throttled the requests"
                        : "Graph is unavailable (" + std::to_string(answer.status) + ")";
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
            out.cause = fault + ": Microsoft Graph's users list: " + passing + ", " +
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

// Asks for `url` ahead on the shared engine; null when it cannot be asked now (the request is
// then made when its turn comes).
std::shared_ptr<Ahead> AskAhead(AppSignIn& signIn, const std::string& url,
                                const UsersListingPolicy& policy,
                                const std::function<bool()>& abandon) {
    http::HttpEngine* engine = SharedHttpEngine();
    auto ahead = std::make_shared<Ahead>();
    std::string cause;
    if (!engine || !signIn.AccessToken(ahead->token, cause, abandon)) return nullptr;
    ahead->url = url;
    ahead->id = engine->Start(
        JsonGetRequest(url, ahead->token, policy.timeout),
        [ahead](http::HttpResult&& result) { ahead->answer.Give(std::move(result)); });
    return ahead->id != 0 ? ahead : nullptr;
}

void Drop(std::shared_ptr<Ahead>& ahead) {
    if (!ahead) return;
    if (http::HttpEngine* engine = SharedHttpEngine()) engine->Cancel(ahead->id);
    ahead.reset();
}

}  // namespace

std::optional<UsersPage> ReadUsersPage(const std::string& body,
                                       const std::function<void(const std::string&)>& onNext) {
    UsersPage page;
    PageReader reader(page, onNext);
    if (!nlohmann::json::sax_parse(body, &reader) || !reader.Complete()) return std::nullopt;
    return page;
}

std::string UsersListUrl(const std::string& graphBase, int pageSize) {
    return graphBase + "/v1.0/users?$select=mail,userType&$orderby=userPrincipalName&$top=" +
           std::to_string(pageSize);
}

UsersListing ListMailboxUsers(AppSignIn& signIn, const std::string& graphBase,
                              const UsersListingPolicy& policy,
                              const std::function<bool()>& abandon) {
    UsersListing listing;
    std::string url = UsersListUrl(graphBase, policy.pageSize);
    std::unordered_set<std::string> followed;
    std::shared_ptr<Ahead> ahead;
    // The next page is asked for as soon as its link is read, while the rest of the page is;
    // a link that is not to be followed is left for the loop to refuse.
    const std::function<void(const std::string&)> askAhead = [&](const std::string& next) {
        const bool last =
            policy.pageLimit > 0 && listing.pages + 1 >= static_cast<std::size_t>(policy.pageLimit);
        Drop(ahead);
        if (!last && SameOrigin(graphBase, next) && followed.count(next) == 0)
            ahead = AskAhead(signIn, next, policy, abandon);
    };
    const auto ended = [&](UsersListing::End end, std::string cause) {
        Drop(ahead);
        listing.end = end;
        listing.cause = std::move(cause);
        // Moved, not copied: the addresses are a hundred thousand strings at times.
        return std::move(listing);
    };
    for (;;) {
        // What fails on the first page fails the listing; later, it cuts it short.
        const auto failed = [&](UsersListing::End firstPage, std::string cause) {
            return ended(listing.pages == 0 ? firstPage : UsersListing::End::CutShort,
                         std::move(cause));
        };
        if (abandon && abandon()) return ended(UsersListing::End::Abandoned, "given up");
        std::shared_ptr<Ahead> asked;
        if (ahead && ahead->url == url) asked = std::move(ahead);
        Drop(ahead);
        Fetched fetched = FetchPage(signIn, url, policy, abandon, asked);
        if (fetched.abandoned) {
            Drop(asked);
            return ended(UsersListing::End::Abandoned, std::move(fetched.cause));
        }
        if (!fetched.body) {
            return failed(fetched.refused ? UsersListing::End::Refused : UsersListing::End::Failed,
                          std::move(fetched.cause));
        }
        std::optional<UsersPage> page = ReadUsersPage(*fetched.body, askAhead);
        if (!page) {
            return failed(UsersListing::End::Failed,
                          "Microsoft Graph answered with something other than users");
        }
        ++listing.pages;
        listing.usersRead += page->users;
        listing.mailboxes.insert(listing.mailboxes.end(),
                                 std::make_move_iterator(page->mailboxes.begin()),
                                 std::make_move_iterator(page->mailboxes.end()));
        if (!page->next ||
            (policy.pageLimit > 0 && listing.pages >= static_cast<std::size_t>(policy.pageLimit))) {
            return ended(UsersListing::End::Complete, {});
        }
        // The token goes only where the listing started, and a page never leads back.
        // Either is a fault of the listing itself, not a page that could not be read: the
        // listing fails whatever came before.
        if (!SameOrigin(graphBase, *page->next)) {
            const std::string elsewhere = http::Origin(*page->next);
            return ended(UsersListing::End::Failed,
                         "Microsoft Graph's next users page " +
                             (elsewhere.empty() ? std::string("is not an https:// address")
                                                : "is on another host (" + elsewhere + ")") +
                             ", where the token is not sent");
        }
        if (!followed.insert(*page->next).second) {
            return ended(UsersListing::End::Failed,
                         "Microsoft Graph's users pages lead back to a page already read");
        }
        url = *page->next;
    }
}

}  // namespace velmoran::graph
