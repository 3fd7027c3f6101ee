#pragma once
// How requests for another's mailbox reach it, for the rest of a connection's run.
// Impersonation first; a mailbox the server will not let the account impersonate is asked for
// again with delegate access. Once the server refuses impersonation for the account as such
// (not for one user), delegate access comes first for every mailbox after.

#include <atomic>
#include <optional>
#include <string_view>

#include "platform/ews/EwsXml.h"

namespace velmoran::ews {

class AccessChoice {
public:
    Access First() const {
        return m_delegateFirst.load() ? Access::Delegate : Access::Impersonation;
    }

    // The access to ask with after a request made with `tried` was answered `responseCode`;
    // nullopt when there is no other way to try.
    std::optional<Access> After(Access tried, std::string_view responseCode) {
        if (tried != Access::Impersonation || !RefusesImpersonation(responseCode))
            return std::nullopt;
        if (responseCode == "ErrorImpersonationDenied") m_delegateFirst.store(true);
        return Access::Delegate;
    }

    static bool RefusesImpersonation(std::string_view responseCode) {
        return responseCode == "ErrorImpersonateUserDenied" ||
               responseCode == "ErrorImpersonationDenied" ||
               responseCode == "ErrorImpersonationFailed";
    }

private:
    std::atomic<bool> m_delegateFirst{false};
};

}  // namespace velmoran::ews
