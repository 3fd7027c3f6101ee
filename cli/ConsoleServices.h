#pragma once
// The user seams of the core answered without a person: message boxes become lines on standard
// error, in their own words with their cause, and the New Profile question gets an answer made
// for this run. Installed for the object's life.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cli/Console.h"
#include "platform/services/Services.h"

namespace velmoran::cli {

struct ConsoleMessage {
    std::u16string text;
    MessageIcon icon = MessageIcon::None;
    std::u16string detail;
    // "text (detail)", or the text alone.
    std::string Line() const;
};

class ConsoleMessageBoxes : public MessageBoxService {
public:
    explicit ConsoleMessageBoxes(Console& console);
    ~ConsoleMessageBoxes() override;
    int Show(const std::u16string& text, MessageIcon icon, const std::u16string& detail) override;
    // The error messages shown so far, oldest first.
    std::vector<ConsoleMessage> Errors() const;

private:
    Console& m_console;
    mutable std::mutex m_mutex;
    std::vector<ConsoleMessage> m_errors;
    MessageBoxService* m_previous;
};

// A taken profile name (one left by a run that was killed, or another scan running now) is
// answered once with a name of this process's own, which no other run asks for; should that be
// taken too, the question is cancelled, so the rounds end. The scan deletes only a profile it
// created, so no answer can cost another run its profile.
class ConsoleProfileNames : public ProfileNameService {
public:
    explicit ConsoleProfileNames(Console& console);
    ~ConsoleProfileNames() override;
    std::optional<std::u16string> AskProfileName(const std::u16string& preset) override;

private:
    Console& m_console;
    std::mutex m_mutex;
    bool m_answered = false;
    ProfileNameService* m_previous;
};

}  // namespace velmoran::cli
