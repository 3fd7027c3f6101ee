#pragma once
// The main window: the server, user and password fields, "Verify" and "Generate", the three
// result lists on three tabs with their "Copy"/"Remove" context menu, "Clear", "Save" and
// "Close". It owns the progress dialog and the scan's worker thread, and it is the worker's
// view of the interface (CScanWindow): every call the worker makes is carried out on the
// user-interface thread while the worker waits.

#include <QDateTime>
#include <QDialog>
#include <QIcon>
#include <QMimeData>
#include <QPixmap>
#include <QPointer>
#include <QRect>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/controls/ImageList.h"
#include "platform/controls/PopupMenu.h"
#include "report/ReportSave.h"
#include "scan/ScanWindow.h"
#include "ui/CProgDlg.h"
#include "ui/StatusLine.h"

namespace velmoran::controls {
class ListView;
class TabControl;
}  // namespace velmoran::controls
namespace velmoran {
class CSystemMenu;
}  // namespace velmoran
class QLabel;
class QLineEdit;
namespace velmoran::ui {
class WindowManagerCloseFilter;
class WorkerThread;
}  // namespace velmoran::ui

class CTavrinDlg : public QDialog, public CScanWindow, public CScanCommands {
    Q_OBJECT
public:
    // What the window runs but does not own: the credential check of "Verify" and "Generate",
    // and the worker routine. The program passes the real ones (ui/ScanCollaborators.h); a test
    // may put its own routine in place to steer a worker step by step.
    struct Collaborators {
        std::function<bool(CEditFieldReader&)> verifyCredentials;
        std::function<void(CScanWindow*)> scanThreadProc;
    };

    explicit CTavrinDlg(Collaborators collaborators, QWidget* parent = nullptr);
    // Waits for a worker that is still running, so that its scan can delete its profile.
    ~CTavrinDlg() override;

    // Shows the window modally until it is closed; IDCANCEL.
    int DoModal();

    // CEditFieldReader and CScanWindow: callable from the worker thread.
    std::u16string GetDlgItemText(int id) override;
    bool ColumnsAdded() const override;
    void SetColumnsAdded() override;
    void InsertColumn(int listId, const std::u16string& heading, int widthPixels) override;
    void DeleteAllItems(int listId) override;
    void InsertItems(int listId, const std::vector<std::u16string>& entries) override;
    void InsertItemsWithCauses(int listId, const std::vector<std::u16string>& entries,
                               const std::vector<std::u16string>& causes) override;
    void PostCloseToProgress() override;
    void ShowLoginFailureCause(const std::u16string& cause) override;

    // The progress dialog's requests (WM_SCAN_PAUSE, WM_SCAN_RESUME, WM_SCAN_STOP).
    void OnScanPause() override;
    void OnScanResume() override;
    void OnScanStop() override;

    CProgDlg& ProgressDialog() { return m_dlgProgress; }
    velmoran::CSystemMenu* SystemMenu() const { return m_menuSystem; }
    // True while a worker thread has been started and not yet waited for.
    bool HasWorker() const { return m_pScanThread != nullptr; }

    // The line under the tabs in its fullest wording: each list's count, and what the rows are
    // (a scan running, the scan that listed them, how the last scan ended). The label shows
    // shorter wordings where this one does not fit.
    QString StatusText() const;

protected:
    bool OnInitDialog();
    // The window menu's commands; the About item shows the About box.
    void OnSysCommand(unsigned int id, long lParam);
    void OnTcnSelchangeTabLists();
    // The credential check of "Verify" and "Generate", with the window held but for "Close".
    bool CheckCredentials();
    void OnBnClickedVerify();
    void OnBnClickedGenerate();
    void OnBnClickedClear();
    void OnSave();
    void OnNMRclickList(velmoran::controls::ListView* list, const QPoint& globalPos);
    // The list's menu at `globalPos` and its command carried out.
    void TrackListMenu(velmoran::controls::ListView* list, const QPoint& globalPos);
    // Ctrl+Tab and Ctrl+PageDown (+1), Ctrl+Shift+Tab and Ctrl+PageUp (-1), round the end.
    void SwitchTab(int step);
    void OnFilterChanged(const QString& text);
    void UpdateStatus();

    void CopySelectionToClipboard(velmoran::controls::ListView* list);
    void RemoveSelectedItems(velmoran::controls::ListView* list);
    std::vector<int> GetSelectedItems(const velmoran::controls::ListView* list) const;
    QString GetHeaderLine(const velmoran::controls::ListView* list) const;
    void AppendItemLine(const velmoran::controls::ListView* list, int row, QString& line) const;

    // No IDOK command ends the window.
    void OnOK() {}
    void accept() override { OnOK(); }
    // "Close", the close box and the window menu's Close end the window (after the worker).
    // During a scan they stop it first, as "Stop" does, and the window closes once it has.
    // While a box or dialog of the worker or of the credential check is up, the close waits
    // for nothing: it asks the thread to stop and closes once the box has been answered and
    // the thread has ended.
    void reject() override;
    // The banner spans the window; the lists and the tab control grow with it; the filter
    // widens, with "Clear" and "Generate" at its right; the status line and "Save" and "Close"
    // keep their distance from the bottom (the buttons from the bottom-right corner); the
    // credentials keep their place.
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;
    void moveEvent(QMoveEvent* event) override;

private:
    using ScanOutcome = velmoran::ui::StatusFacts::Outcome;
    // How a control follows the window's growth.
    enum class Anchor { Fixed, Grow, GrowWidth, Right, Bottom, BottomGrowWidth, BottomRight };

    velmoran::controls::ListView* ListById(int listId) const;
    void CreateFilterAndStatus();
    // The names and descriptions a screen reader reads for controls that have no text of
    // their own.
    void NameControls();
    // The filter's placeholder in a colour that reads on the palette's field ground.
    void TintFilterPlaceholder();
    void RecordLayout();
    Anchor AnchorOf(const QWidget* child) const;
    void LayOutBanner();
    // A screen lower than the template (a 1080-line screen at scale factor 2) lowers the
    // window's minimum height, down to half the lists' height, so that the window fits it.
    void FitToScreen();
    velmoran::controls::ListView* SelectedTabList() const;
    velmoran::ui::StatusFacts CurrentStatus() const;
    // Waits for the worker to end; false, without waiting, while its message box is up.
    bool WaitForWorker();
    // A close that had to wait for a thread's box: done once the thread has ended.
    bool FinishPendingClose();

    Collaborators m_collaborators;
    QIcon m_hIcon;
    velmoran::CSystemMenu* m_menuSystem = nullptr;  // owned by the window
    std::unique_ptr<velmoran::ui::WindowManagerCloseFilter> m_closeFilter;
    velmoran::controls::PopupMenu m_menuList;
    velmoran::controls::TabControl* m_tabLists = nullptr;
    velmoran::controls::ListView* m_listOst = nullptr;
    velmoran::controls::ListView* m_listNonOst = nullptr;
    velmoran::controls::ListView* m_listErrors = nullptr;
    std::unique_ptr<velmoran::ui::WorkerThread> m_pScanThread;
    std::atomic<bool> m_bColumnsAdded{false};
    // Numbers the scans, so that a late close request of one cannot end the next one's dialog.
    std::atomic<unsigned int> m_scanNumber{0};
    CProgDlg m_dlgProgress;
    velmoran::controls::ImageList m_imageList;
    QPointer<QMimeData> m_copiedData;  // what the last "Copy" put on the clipboard
    CReportSaveCommand m_saveReport;   // "Save": remembers where the last report went

    QLineEdit* m_filter = nullptr;
    QLabel* m_status = nullptr;
    bool m_bStatusPending = false;
    // Each child's place in the window as first laid out, and the window's size then.
    struct Placed {
        QPointer<QWidget> widget;
        QRect rect;
        Anchor anchor;
    };
    std::vector<Placed> m_layout;
    QSize m_layoutSize;
    QPixmap m_bannerArt;  // the banner's picture at its own size
    bool m_bScanRunning = false;
    // A close request came while the window could not close at once (during a scan, or while
    // a thread's box was up); the window closes when what held it has ended.
    bool m_bClosePending = false;
    // Rows were removed ("Clear", "Remove") since the last scan listed its rows.
    bool m_bListsEdited = false;
    // Set from the worker's calls on the interface thread: the scan that last listed rows.
    unsigned int m_listedByScan = 0;
    QDateTime m_listedAt;
    // The listing scan's first "  -Login failed." cause (ShowLoginFailureCause).
    QString m_loginFailureCause;
    ScanOutcome m_lastOutcome = ScanOutcome::None;
    int m_lastFailedStep = 0;  // ScanStep where the last failed scan ended
    QDateTime m_lastScanEnded;
};
