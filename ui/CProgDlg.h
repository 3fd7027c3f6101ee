#pragma once
// The progress dialog shown modally while a scan runs: "Working...", "Pause"/"Resume" and
// "Stop", with the scan's current step above and a progress bar below "Working...". It does
// not touch the worker; each request goes to the main window, which carries it out
// (WM_SCAN_PAUSE, WM_SCAN_RESUME and WM_SCAN_STOP as direct calls). The step and the count are
// read from the scan's progress figures (scan/ScanProgress.h) several times a second, so the
// worker never waits for this dialog to show them.

#include <QDialog>

#include "platform/com/Com.h"

struct ScanProgressFigures;
class QEventLoop;
class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;

// What the progress dialog asks of its parent, the main window.
class CScanCommands {
public:
    virtual void OnScanPause() = 0;
    virtual void OnScanResume() = 0;
    // Returns once the worker has ended.
    virtual void OnScanStop() = 0;

protected:
    ~CScanCommands() = default;
};

class CProgDlg : public QDialog {
    Q_OBJECT
public:
    CProgDlg(QWidget* parent, CScanCommands* commands);

    // Each scan has a number; the dialog serves one scan at a time. Called before the scan's
    // worker starts.
    void BeginScan(unsigned int scan);

    // Shows the dialog modally until the current scan's close request or "Stop" (IDCANCEL or
    // IDOK). Every showing starts running ("Pause"). A close request of the current scan that
    // came before the showing ends it at once.
    int DoModal();

    // The close request of scan `scan`'s worker, carried out on the user-interface thread: ends
    // the showing, or the next one when the dialog is not up yet. A request of an earlier scan
    // (one that arrives after "Stop" or after a close from the window system) does nothing.
    void RequestClose(unsigned int scan);

    // "Stop" on behalf of another close request (the main window's) while the dialog is up;
    // false when it is not up (nothing done).
    bool StopScan();

    // The worker is about to show a message, and a scan ends after each: the dialog goes
    // first, so that the message does not stand over it. DoModal still returns only once the
    // scan's close request has come, so the lists are filled by then.
    void MakeWayForMessage();

    bool m_bPaused = false;

    // The step line as it reads now ("Paused" with the step and the count while paused).
    static QString StepText(const ScanProgressFigures& figures, bool paused);
    // Reads the progress figures into the step line and the bar (the timer does it too).
    void RefreshProgress();

protected:
    void OnBnClickedPause();
    void OnBnClickedStop();
    // The window system's close command (Alt+F4, the close box) is a "Stop": hiding the dialog
    // while the scan went on would leave the user nothing to stop it with.
    void reject() override;
    // No IDOK command ends the dialog but "Stop".
    void accept() override {}

private:
    void CentreOverParent();

    CScanCommands* m_commands;
    QPushButton* m_buttonPause;
    QLabel* m_step;
    QProgressBar* m_bar;
    QTimer* m_poll;
    bool m_bShowing = false;
    unsigned int m_scan = 0;
    bool m_bClosePending = false;
    bool m_bMadeWay = false;            // ended for the worker's message
    QEventLoop* m_closeWait = nullptr;  // waits for the close request after that
};
