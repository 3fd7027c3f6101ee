#pragma once
// The program's side of the seams of platform/services/Services.h: real Qt message boxes, the
// save dialog, the wait cursor and the New Profile dialog. A call from the worker thread is
// carried out on the user-interface thread while the worker waits for the answer.

#include <QPointer>
#include <QWidget>

#include "platform/services/Services.h"

namespace velmoran::ui {

class QtMessageBoxService : public MessageBoxService {
public:
    int Show(const std::u16string& text, MessageIcon icon, const std::u16string& detail) override;
};

class QtSaveFileDialogService : public SaveFileDialogService {
public:
    std::optional<std::u16string> AskSaveFileName(const SaveFileRequest& request) override;
};

class QtWaitCursorService : public WaitCursorService {
public:
    void Begin() override;
    void End() override;
};

class QtProfileNameService : public ProfileNameService {
public:
    std::optional<std::u16string> AskProfileName(const std::u16string& preset) override;
};

// Installs the four services for its lifetime and puts back the ones it replaced. The main
// window set here owns the dialogs (message boxes go over whichever modal dialog is up).
class QtServices {
public:
    QtServices();
    ~QtServices();
    QtServices(const QtServices&) = delete;
    QtServices& operator=(const QtServices&) = delete;

    static void SetMainWindow(QWidget* window);
    static QWidget* MainWindow();

private:
    QtMessageBoxService m_messageBoxes;
    QtSaveFileDialogService m_saveDialog;
    QtWaitCursorService m_waitCursor;
    QtProfileNameService m_profileNames;
    MessageBoxService* m_previousMessageBoxes;
    SaveFileDialogService* m_previousSaveDialog;
    WaitCursorService* m_previousWaitCursor;
    ProfileNameService* m_previousProfileNames;
};

}  // namespace velmoran::ui
