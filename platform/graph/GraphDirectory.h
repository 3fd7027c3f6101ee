#pragma once
// The mailboxes of an organisation that lives in Microsoft 365 alone, from Microsoft Graph's
// users list: GET /v1.0/users with the properties it needs, in userPrincipalName order, page
// after page by @odata.nextLink until a page has none. A next link is followed only to the
// origin (https, host, port) the listing started at, with the same token; a link elsewhere ends
// the listing as a failure.
//
// Which users have a mailbox: Graph's user has no property that says so. `mail`, the primary
// SMTP address, is what Exchange Online gives every mailbox (user, shared, room), so the users
// with one are taken as the mailboxes and a guest (userType Guest, a mail address outside the
// tenant) is not; a user with an address but no mailbox is then filed by the mailbox test as
// one that cannot be logged on to. Hidden mailboxes cannot be told: showInAddressList is marked
// not to be used in Graph, as it may be out of step with Exchange, so they are listed too.
//
// Failures: 429, 503, 504 and a lost connection are asked again after their Retry-After (at
// most `attempts` times, each wait cut to `longestWait`), a 401 once with a new token; what
// then fails on the first page fails the listing, on a later page cuts it short with the users
// read so far. A next link off the origin, or back to a page already read, fails the listing
// on any page. A cause for a service fault begins with what the service did ("Graph throttled
// the requests", "Graph is unavailable (503)", "Graph could not be reached"). The waits are given
// up between short slices when `abandon` says so.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/Origin.h"

namespace velmoran::graph {

class AppSignIn;

struct UsersListingPolicy {
    int attempts = 4;                              // answers of one page taken before giving up
    std::chrono::milliseconds longestWait{60000};  // a longer Retry-After is cut to this
    std::chrono::milliseconds timeout{60000};      // one page's limit
    int pageSize = 999;                            // $top, the most Graph allows for users
    int pageLimit = 0;                             // 0: every page; else this many at most
};

struct UsersListing {
    enum class End {
        Complete,   // every page read
        Refused,    // the sign-in or Graph refused the application (first page)
        Failed,     // the first page could not be read
        CutShort,   // a later page could not be read: `mailboxes` holds what came before it
        Abandoned,  // the caller gave the wait up
    };
    End end = End::Failed;
    std::vector<std::string> mailboxes;  // primary SMTP addresses, in the listing's order
    std::size_t usersRead = 0;           // users on the pages read, mailbox or not
    std::size_t pages = 0;
    std::string cause;  // why it ended when not Complete; never holds the token
};

// One users page, {"value": [user...], "@odata.nextLink"?}: the primary SMTP addresses of its
// users that have one (guests left out), how many users it held, and its next link. Read as it
// is parsed, without building a document; `onNext` hears the next link as soon as it is read.
// Nothing when the body is not a users page.
struct UsersPage {
    std::vector<std::string> mailboxes;
    std::size_t users = 0;
    std::optional<std::string> next;
};
std::optional<UsersPage> ReadUsersPage(const std::string& body,
                                       const std::function<void(const std::string&)>& onNext = {});

// The first users page's address under `graphBase` (GraphBaseUrl, GraphRequests.h).
std::string UsersListUrl(const std::string& graphBase, int pageSize);

// Whether `link` is an https:// address on the same origin as `base` (scheme, host without
// case, port with 443 for none) and holds nothing a request line could not carry.
using http::SameOrigin;

UsersListing ListMailboxUsers(AppSignIn& signIn, const std::string& graphBase,
                              const UsersListingPolicy& policy,
                              const std::function<bool()>& abandon);

}  // namespace velmoran::graph
