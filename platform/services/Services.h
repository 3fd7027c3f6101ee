#pragma once
// The seams through which the core reaches the user: message boxes, the save-file dialog, the
// wait cursor and the profile-name dialog. The core calls the free functions; the program
// installs implementations that show real windows, and tests install ones that answer and
// record without a display. With nothing installed, message boxes go to standard error and
// every question is answered with Cancel.

#include <optional>
#include <string>

#include "platform/com/Com.h"

// Message box types and results, with their Windows values.
using UINT = unsigned int;
constexpr UINT MB_OK = 0x00000000;
constexpr UINT MB_ICONERROR = 0x00000010;
constexpr UINT MB_ICONEXCLAMATION = 0x00000030;
constexpr UINT MB_ICONINFORMATION = 0x00000040;
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;

namespace velmoran {

enum class MessageIcon { None, Error, Information, Exclamation };

MessageIcon IconFromType(UINT type);

class MessageBoxService {
public:
    virtual ~MessageBoxService() = default;
    // Shows the text modally with an OK button; returns IDOK once the user has dismissed it.
    // `detail`, when not empty, is the cause shown under the text (the path and the system's
    // reason, the host and the server's answer), so the user can act on it. May be called from
    // any thread.
    virtual int Show(const std::u16string& text, MessageIcon icon,
                     const std::u16string& detail) = 0;
};

struct SaveFileRequest {
    std::u16string title;          // "Save as"
    std::u16string filterLabel;    // "csv Files (*.csv)"
    std::u16string filterPattern;  // "*.csv"
    std::u16string defaultSuffix;  // "csv", added to a name typed without an extension
    bool confirmOverwrite = true;  // the dialog asks before a file is replaced
    std::u16string proposedName;   // the name the dialog starts with ("OST Users.csv")
    std::u16string directory;      // where the dialog opens; empty: the dialog's own choice
};

class SaveFileDialogService {
public:
    virtual ~SaveFileDialogService() = default;
    // The full path chosen, or nothing when the user cancelled.
    virtual std::optional<std::u16string> AskSaveFileName(const SaveFileRequest& request) = 0;
};

class WaitCursorService {
public:
    virtual ~WaitCursorService() = default;
    // Nested: the normal cursor returns when every Begin has had its End.
    virtual void Begin() = 0;
    virtual void End() = 0;
};

class ProfileNameService {
public:
    virtual ~ProfileNameService() = default;
    // Asks for another profile name, the edit preset with `preset`. Called from the worker
    // thread; nothing when the user cancelled.
    virtual std::optional<std::u16string> AskProfileName(const std::u16string& preset) = 0;
};

// Each installer returns the service it replaced, so a caller can put it back.
MessageBoxService* InstallMessageBoxService(MessageBoxService* service);
SaveFileDialogService* InstallSaveFileDialogService(SaveFileDialogService* service);
WaitCursorService* InstallWaitCursorService(WaitCursorService* service);
ProfileNameService* InstallProfileNameService(ProfileNameService* service);

std::optional<std::u16string> AskSaveFileName(const SaveFileRequest& request);
std::optional<std::u16string> AskProfileName(const std::u16string& preset);

}  // namespace velmoran

// The framework's message box: the text, an OK button and the icon of `type`; `detail` is
// secondary text under it.
int AfxMessageBox(const std::u16string& text, UINT type = MB_OK, const std::u16string& detail = {});

// The framework's wait cursor, shown for the life of the object.
class CWaitCursor {
public:
    CWaitCursor();
    ~CWaitCursor();
    CWaitCursor(const CWaitCursor&) = delete;
    CWaitCursor& operator=(const CWaitCursor&) = delete;
};
