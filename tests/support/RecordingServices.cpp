#include "tests/support/RecordingServices.h"

namespace velmoran::testing {

RecordingMessageBoxes::RecordingMessageBoxes() : m_previous(InstallMessageBoxService(this)) {}
RecordingMessageBoxes::~RecordingMessageBoxes() {
    InstallMessageBoxService(m_previous);
}

int RecordingMessageBoxes::Show(const std::u16string& text, MessageIcon icon,
                                const std::u16string& detail) {
    std::lock_guard lock(m_mutex);
    m_messages.push_back({text, icon, detail});
    return IDOK;
}

std::vector<ShownMessage> RecordingMessageBoxes::Messages() const {
    std::lock_guard lock(m_mutex);
    return m_messages;
}

void RecordingMessageBoxes::Clear() {
    std::lock_guard lock(m_mutex);
    m_messages.clear();
}

ScriptedSaveDialog::ScriptedSaveDialog() : m_previous(InstallSaveFileDialogService(this)) {}
ScriptedSaveDialog::~ScriptedSaveDialog() {
    InstallSaveFileDialogService(m_previous);
}

void ScriptedSaveDialog::SetNextFileName(std::optional<std::u16string> path) {
    m_next = std::move(path);
    m_acceptProposed = false;
}

void ScriptedSaveDialog::AcceptProposedName() {
    m_next.reset();
    m_acceptProposed = true;
}

std::optional<std::u16string> ScriptedSaveDialog::AskSaveFileName(const SaveFileRequest& request) {
    m_requests.push_back(request);
    if (std::exchange(m_acceptProposed, false)) {
        return request.directory + u"/" + request.proposedName;
    }
    return std::exchange(m_next, std::nullopt);
}

CountingWaitCursor::CountingWaitCursor() : m_previous(InstallWaitCursorService(this)) {}
CountingWaitCursor::~CountingWaitCursor() {
    InstallWaitCursorService(m_previous);
}

void CountingWaitCursor::Begin() {
    std::lock_guard lock(m_mutex);
    ++m_begins;
    if (++m_depth > m_maxDepth) m_maxDepth = m_depth;
}

void CountingWaitCursor::End() {
    std::lock_guard lock(m_mutex);
    --m_depth;
}

int CountingWaitCursor::Depth() const {
    std::lock_guard lock(m_mutex);
    return m_depth;
}
int CountingWaitCursor::MaxDepth() const {
    std::lock_guard lock(m_mutex);
    return m_maxDepth;
}
int CountingWaitCursor::Begins() const {
    std::lock_guard lock(m_mutex);
    return m_begins;
}

ScriptedProfileNames::ScriptedProfileNames() : m_previous(InstallProfileNameService(this)) {}
ScriptedProfileNames::~ScriptedProfileNames() {
    InstallProfileNameService(m_previous);
}

void ScriptedProfileNames::Push(std::optional<std::u16string> answer) {
    std::lock_guard lock(m_mutex);
    m_answers.push_back(std::move(answer));
}

std::optional<std::u16string> ScriptedProfileNames::AskProfileName(const std::u16string& preset) {
    std::lock_guard lock(m_mutex);
    m_presets.push_back(preset);
    if (m_answers.empty()) return std::nullopt;
    auto answer = std::move(m_answers.front());
    m_answers.pop_front();
    return answer;
}

std::vector<std::u16string> ScriptedProfileNames::Presets() const {
    std::lock_guard lock(m_mutex);
    return m_presets;
}

}  // namespace velmoran::testing
