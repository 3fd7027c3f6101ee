#pragma once
// How requests for another's mailbox reach it, for the rest of a connection's run.
// Impersonation first; a mailbox the server will not let the account impersonate is asked for
// again with delegate access. After kRefusalsToSwitch refusals of impersonation in a row (any
// of the three codes), or one that refuses it for the account as such
// (ErrorImpersonationDenied), delegate access comes first for every mailbox after.
//
// Until impersonation has worked once, no more requests try it at the same time than refusals
// are still needed to switch: a server that refuses it for everyone costs kRefusalsToSwitch
// refused requests however many are in flight.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/ews/EwsXml.h"

namespace velmoran::ews {

class AccessChoice {
public:
    static constexpr int kRefusalsToSwitch = 3;

    // One mailbox's first request and its verdict on impersonation.
    class Trial {
    public:
        Trial(Trial&& other) noexcept;
        Trial(const Trial&) = delete;
        Trial& operator=(const Trial&) = delete;
        Trial& operator=(Trial&&) = delete;
        ~Trial();  // no verdict, when none was given

        Access access() const { return m_access; }
        // The server's answer to the request made with access(). A second call changes
        // nothing.
        void Answered(const FolderAnswer& answer);

    private:
        friend class AccessChoice;
        Trial(AccessChoice* choice, Access access, bool holdsSlot)
            : m_choice(choice), m_access(access), m_holdsSlot(holdsSlot) {}
        AccessChoice* m_choice;
        Access m_access;
        bool m_holdsSlot;
        bool m_answered = false;
    };

    // The access a mailbox's first request goes with, waited for while impersonation is on
    // trial and as many requests are trying it as may; nullopt when `abandon` gives the wait up.
    std::optional<Trial> Begin(const std::function<bool()>& abandon);

    // The access to ask with after a request made with `tried` was answered `responseCode`;
    // nullopt when there is no other way to try.
    static std::optional<Access> After(Access tried, std::string_view responseCode);

    static bool RefusesImpersonation(std::string_view responseCode);

private:
    enum class Mode { OnTrial, Impersonation, Delegate };
    // `answer` null: the request ended without a verdict on impersonation.
    void Verdict(const FolderAnswer* answer, bool heldSlot);

    std::mutex m_mutex;
    std::condition_variable m_changed;
    Mode m_mode = Mode::OnTrial;
    int m_refusedInRow = 0;
    int m_trying = 0;  // requests on trial now
};

}  // namespace velmoran::ews
