#include "platform/ews/EwsAccess.h"

#include "platform/http/Waits.h"

namespace velmoran::ews {

AccessChoice::Trial::Trial(Trial&& other) noexcept
    : m_choice(other.m_choice),
      m_access(other.m_access),
      m_holdsSlot(other.m_holdsSlot),
      m_answered(other.m_answered) {
    other.m_choice = nullptr;
}

AccessChoice::Trial::~Trial() {
    if (m_choice && !m_answered) m_choice->Verdict(nullptr, m_holdsSlot);
}

void AccessChoice::Trial::Answered(const FolderAnswer& answer) {
    if (!m_choice || m_answered) return;
    m_answered = true;
    m_choice->Verdict(m_access == Access::Impersonation ? &answer : nullptr, m_holdsSlot);
}

std::optional<AccessChoice::Trial> AccessChoice::Begin(const std::function<bool()>& abandon) {
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto mayGo = [this] {
        return m_mode != Mode::OnTrial || m_trying < kRefusalsToSwitch - m_refusedInRow;
    };
    if (!http::SlicedWaitUntil(lock, m_changed, mayGo, abandon)) return std::nullopt;
    switch (m_mode) {
        case Mode::Delegate:
            return Trial(this, Access::Delegate, false);
        case Mode::Impersonation:
            return Trial(this, Access::Impersonation, false);
        case Mode::OnTrial:
            break;
    }
    ++m_trying;
    return Trial(this, Access::Impersonation, true);
}

void AccessChoice::Verdict(const FolderAnswer* answer, bool heldSlot) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (heldSlot) --m_trying;
        if (answer && m_mode != Mode::Delegate) {
            if (answer->kind == FolderAnswer::Kind::Success) {
                m_mode = Mode::Impersonation;
                m_refusedInRow = 0;
            } else if (RefusesImpersonation(answer->responseCode)) {
                ++m_refusedInRow;
                if (m_refusedInRow >= kRefusalsToSwitch ||
                    answer->responseCode == "ErrorImpersonationDenied")
                    m_mode = Mode::Delegate;
            }
        }
    }
    m_changed.notify_all();
}

std::optional<Access> AccessChoice::After(Access tried, std::string_view responseCode) {
    if (tried != Access::Impersonation || !RefusesImpersonation(responseCode)) return std::nullopt;
    return Access::Delegate;
}

bool AccessChoice::RefusesImpersonation(std::string_view responseCode) {
    return responseCode == "ErrorImpersonateUserDenied" ||
           responseCode == "ErrorImpersonationDenied" || responseCode == "ErrorImpersonationFailed";
}

}  // namespace velmoran::ews
