#pragma once
// Stand-ins for the user at the seams of the core: they answer without a display and record
// what was asked. Each installs itself for its lifetime and puts back what it replaced.

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/services/Services.h"

namespace velmoran::testing {

// Two messages are equal when the user reads the same text with the same icon; the secondary
// text names hosts, paths and system reasons that vary from run to run, so tests check it on
// its own.
struct ShownMessage {
    std::u16string text;
    MessageIcon icon;
    std::u16string detail = {};
    bool operator==(const ShownMessage& other) const {
        return text == other.text && icon == other.icon;
    }
};

class RecordingMessageBoxes : public MessageBoxService {
public:
    RecordingMessageBoxes();
    ~RecordingMessageBoxes() override;
    int Show(const std::u16string& text, MessageIcon icon, const std::u16string& detail) override;
    std::vector<ShownMessage> Messages() const;
    void Clear();

private:
    mutable std::mutex m_mutex;
    std::vector<ShownMessage> m_messages;
    MessageBoxService* m_previous;
};

class ScriptedSaveDialog : public SaveFileDialogService {
public:
    ScriptedSaveDialog();
    ~ScriptedSaveDialog() override;
    // The next question is answered with this path; nothing means Cancel.
    void SetNextFileName(std::optional<std::u16string> path);
    // The next question is answered as a user who only presses Enter: the proposed name in the
    // folder the dialog opened in.
    void AcceptProposedName();
    std::optional<std::u16string> AskSaveFileName(const SaveFileRequest& request) override;
    std::vector<SaveFileRequest> Requests() const { return m_requests; }

private:
    std::optional<std::u16string> m_next;
    bool m_acceptProposed = false;
    std::vector<SaveFileRequest> m_requests;
    SaveFileDialogService* m_previous;
};

class CountingWaitCursor : public WaitCursorService {
public:
    CountingWaitCursor();
    ~CountingWaitCursor() override;
    void Begin() override;
    void End() override;
    int Depth() const;
    int MaxDepth() const;
    int Begins() const;

private:
    mutable std::mutex m_mutex;
    int m_depth = 0;
    int m_maxDepth = 0;
    int m_begins = 0;
    WaitCursorService* m_previous;
};

class ScriptedProfileNames : public ProfileNameService {
public:
    ScriptedProfileNames();
    ~ScriptedProfileNames() override;
    // Answers are used in order; an empty optional is Cancel. With none left: Cancel.
    void Push(std::optional<std::u16string> answer);
    std::optional<std::u16string> AskProfileName(const std::u16string& preset) override;
    std::vector<std::u16string> Presets() const;

private:
    mutable std::mutex m_mutex;
    std::deque<std::optional<std::u16string>> m_answers;
    std::vector<std::u16string> m_presets;
    ProfileNameService* m_previous;
};

}  // namespace velmoran::testing
