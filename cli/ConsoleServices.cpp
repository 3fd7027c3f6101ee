#include "cli/ConsoleServices.h"

#include <unistd.h>

#include "platform/com/WideString.h"

namespace velmoran::cli {

std::string ConsoleMessage::Line() const {
    std::string line = WideToAnsi(text);
    if (!detail.empty()) line += " (" + WideToAnsi(detail) + ")";
    return line;
}

ConsoleMessageBoxes::ConsoleMessageBoxes(Console& console)
    : m_console(console), m_previous(InstallMessageBoxService(this)) {}

ConsoleMessageBoxes::~ConsoleMessageBoxes() {
    InstallMessageBoxService(m_previous);
}

int ConsoleMessageBoxes::Show(const std::u16string& text, MessageIcon icon,
                              const std::u16string& detail) {
    const ConsoleMessage message{text, icon, detail};
    m_console.Line("velmoran-scan: " + message.Line());
    if (icon == MessageIcon::Error) {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_errors.push_back(message);
    }
    return IDOK;
}

std::vector<ConsoleMessage> ConsoleMessageBoxes::Errors() const {
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_errors;
}

ConsoleProfileNames::ConsoleProfileNames(Console& console)
    : m_console(console), m_previous(InstallProfileNameService(this)) {}

ConsoleProfileNames::~ConsoleProfileNames() {
    InstallProfileNameService(m_previous);
}

std::optional<std::u16string> ConsoleProfileNames::AskProfileName(const std::u16string& preset) {
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (m_answered) return std::nullopt;
    m_answered = true;
    const std::u16string name = preset + u"-" + AnsiToWide(std::to_string(::getpid()));
    m_console.Line("velmoran-scan: the temporary profile name " + WideToAnsi(preset) +
                   " is taken; using " + WideToAnsi(name));
    return name;
}

}  // namespace velmoran::cli
