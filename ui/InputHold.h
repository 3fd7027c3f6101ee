#pragma once
// Input held back from a window while it waits for a thread, but for one control that is
// left usable: the main window's "Close" while the credential check waits on a server that
// does not answer, so that the user can still leave.
//
// A wait that serves a thread (WorkerThread::Wait) normally takes no user input at all; while
// a hold is in place, the credential check's wait takes input and the hold drops what is not
// meant for `leaveOpen`. Windows opened meanwhile (the check's message box) get their input.
// On the user-interface thread; holds may not overlap.

#include <QObject>
#include <QPointer>
#include <QWidget>

namespace velmoran::ui {

class InputHold : public QObject {
public:
    InputHold(QWidget* window, QWidget* leaveOpen);
    ~InputHold() override;
    InputHold(const InputHold&) = delete;
    InputHold& operator=(const InputHold&) = delete;

    // True while a hold is in place.
    static bool Active();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QWidget> m_window;
    QPointer<QWidget> m_leaveOpen;
};

}  // namespace velmoran::ui
