#include "platform/services/Services.h"

#include <atomic>
#include <cstdio>

#include "platform/com/WideString.h"

namespace velmoran {
namespace {

std::atomic<MessageBoxService*> g_messageBoxes{nullptr};
std::atomic<SaveFileDialogService*> g_saveDialogs{nullptr};
std::atomic<WaitCursorService*> g_waitCursor{nullptr};
std::atomic<ProfileNameService*> g_profileNames{nullptr};

}  // namespace

MessageIcon IconFromType(UINT type) {
    switch (type & 0xF0) {
        case MB_ICONERROR:
            return MessageIcon::Error;
        case MB_ICONEXCLAMATION:
            return MessageIcon::Exclamation;
        case MB_ICONINFORMATION:
            return MessageIcon::Information;
        default:
            return MessageIcon::None;
    }
}

MessageBoxService* InstallMessageBoxService(MessageBoxService* service) {
    return g_messageBoxes.exchange(service);
}
SaveFileDialogService* InstallSaveFileDialogService(SaveFileDialogService* service) {
    return g_saveDialogs.exchange(service);
}
WaitCursorService* InstallWaitCursorService(WaitCursorService* service) {
    return g_waitCursor.exchange(service);
}
ProfileNameService* InstallProfileNameService(ProfileNameService* service) {
    return g_profileNames.exchange(service);
}

std::optional<std::u16string> AskSaveFileName(const SaveFileRequest& request) {
    if (SaveFileDialogService* service = g_saveDialogs.load()) {
        return service->AskSaveFileName(request);
    }
    return std::nullopt;
}

std::optional<std::u16string> AskProfileName(const std::u16string& preset) {
    if (ProfileNameService* service = g_profileNames.load()) {
        return service->AskProfileName(preset);
    }
    return std::nullopt;
}

}  // namespace velmoran

int AfxMessageBox(const std::u16string& text, UINT type, const std::u16string& detail) {
    if (velmoran::MessageBoxService* service = velmoran::g_messageBoxes.load()) {
        return service->Show(text, velmoran::IconFromType(type), detail);
    }
    if (detail.empty()) {
        std::fprintf(stderr, "Velmoran: %s\n", WideToAnsi(text).c_str());
    } else {
        std::fprintf(stderr, "Velmoran: %s (%s)\n", WideToAnsi(text).c_str(),
                     WideToAnsi(detail).c_str());
    }
    return IDOK;
}

CWaitCursor::CWaitCursor() {
    if (velmoran::WaitCursorService* service = velmoran::g_waitCursor.load()) service->Begin();
}

CWaitCursor::~CWaitCursor() {
    if (velmoran::WaitCursorService* service = velmoran::g_waitCursor.load()) service->End();
}
