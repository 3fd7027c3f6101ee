#include "ui/CProgDlg.h"

#include <QEventLoop>
#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include "platform/controls/DialogBuilder.h"
#include "platform/controls/DialogKeys.h"
#include "res/DialogTemplates.h"
#include "scan/ScanProgress.h"

using velmoran::controls::GetDlgItem;

namespace {

// How often the dialog reads the scan's figures.
constexpr int kPollMilliseconds = 250;

QString Count(std::size_t number) {
    return QLocale().toString(static_cast<qulonglong>(number));
}

}  // namespace

CProgDlg::CProgDlg(QWidget* parent, CScanCommands* commands)
    : QDialog(parent), m_commands(commands) {
    const velmoran::controls::DialogUnitMapper mapper =
        velmoran::controls::BuildDialog(*velmoran::res::FindDialogTemplate(IDD_PROGDLG), this);
    // The step above "Working..." and the bar between it and the buttons, in the room the
    // template leaves there.
    m_step = new QLabel(this);
    m_step->setObjectName(QStringLiteral("scanStep"));
    m_step->setTextFormat(Qt::PlainText);
    m_step->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    m_step->setGeometry(mapper.MapRect(4, 4, 195, 9));
    m_bar = new QProgressBar(this);
    m_bar->setObjectName(QStringLiteral("scanProgress"));
    m_bar->setTextVisible(false);
    m_bar->setRange(0, 0);
    m_bar->setGeometry(mapper.MapRect(17, 24, 171, 5));
    // Without a caption the dialog is named by its own text, and the bar by what it counts.
    if (auto* working = GetDlgItem<QLabel>(this, IDC_WORKING)) {
        setAccessibleName(working->text().trimmed());
    }
    m_bar->setAccessibleName(QStringLiteral("Mailboxes examined"));
    m_poll = new QTimer(this);
    m_poll->setInterval(kPollMilliseconds);
    connect(m_poll, &QTimer::timeout, this, [this] { RefreshProgress(); });
    velmoran::controls::IgnoreEnterAndEscape(this);
    setModal(true);
    m_buttonPause = GetDlgItem<QPushButton>(this, IDC_PAUSE);
    connect(m_buttonPause, &QPushButton::clicked, this, [this] { OnBnClickedPause(); });
    connect(GetDlgItem<QPushButton>(this, IDC_STOP), &QPushButton::clicked, this,
            [this] { OnBnClickedStop(); });
}

int CProgDlg::DoModal() {
    m_bPaused = false;
    m_buttonPause->setText(QStringLiteral("Pause"));
    if (m_bClosePending) {
        m_bClosePending = false;
        return IDCANCEL;
    }
    m_bShowing = true;
    RefreshProgress();
    CentreOverParent();
    m_poll->start();
    const int result = exec();
    m_poll->stop();
    if (m_bPaused) {
        // Ended while paused (a late pause before the worker's close request, or the window
        // system's close): the worker must run again to finish.
        m_bPaused = false;
        m_commands->OnScanResume();
    }
    if (m_bMadeWay) {
        // The worker's message has been answered; the scan fills the lists and sends its
        // close request next, with the window kept from input meanwhile as the dialog kept it.
        m_bMadeWay = false;
        if (!m_bClosePending) {
            QEventLoop wait;
            m_closeWait = &wait;
            wait.exec(QEventLoop::ExcludeUserInputEvents);
            m_closeWait = nullptr;
        }
        m_bClosePending = false;
    }
    m_bShowing = false;
    m_buttonPause->setText(QStringLiteral("Pause"));
    return result;
}

void CProgDlg::CentreOverParent() {
    // Without a caption the window manager has no title to place and puts the dialog in the
    // screen's corner, far from the window whose scan it shows.
    if (QWidget* owner = parentWidget()) {
        const QRect area = owner->window()->frameGeometry();
        move(area.center() - QPoint(width() / 2, height() / 2));
    }
}

void CProgDlg::BeginScan(unsigned int scan) {
    m_scan = scan;
    m_bClosePending = false;
}

void CProgDlg::RequestClose(unsigned int scan) {
    if (scan != m_scan) {
        return;
    }
    if (m_closeWait != nullptr) {
        m_closeWait->quit();
        return;
    }
    if (m_bShowing && isVisible()) {
        done(IDCANCEL);
        return;
    }
    // Before the showing, or after the dialog made way for a message and before DoModal has
    // returned: kept for it.
    m_bClosePending = true;
}

void CProgDlg::MakeWayForMessage() {
    if (m_bShowing && isVisible()) {
        m_bMadeWay = true;
        done(IDCANCEL);
    }
}

void CProgDlg::OnBnClickedPause() {
    if (!m_bPaused) {
        m_commands->OnScanPause();
        m_buttonPause->setText(QStringLiteral("Resume"));
    } else {
        m_commands->OnScanResume();
        m_buttonPause->setText(QStringLiteral("Pause"));
    }
    m_bPaused = !m_bPaused;
    RefreshProgress();
}

QString CProgDlg::StepText(const ScanProgressFigures& figures, bool paused) {
    if (paused) {
        switch (figures.step) {
            case ScanStep::NotStarted:
                return QStringLiteral("Paused before the scan began");
            case ScanStep::DirectorySearch:
                return QStringLiteral("Paused while searching the directory");
            case ScanStep::Logon:
                return QStringLiteral("Paused while logging on to the Exchange server");
            case ScanStep::Mailboxes:
                return QStringLiteral("Paused: %1 of %2 mailboxes examined")
                    .arg(Count(figures.done), Count(figures.total));
            case ScanStep::Finished:
                return QStringLiteral("Paused while showing the results");
        }
        return QStringLiteral("Paused");
    }
    switch (figures.step) {
        case ScanStep::NotStarted:
            return QStringLiteral("Starting the scan");
        case ScanStep::DirectorySearch:
            return QStringLiteral("Searching the directory for mailboxes");
        case ScanStep::Logon:
            return QStringLiteral("Logging on to the Exchange server");
        case ScanStep::Mailboxes:
            return QStringLiteral("Examining mailboxes: %1 of %2")
                .arg(Count(figures.done), Count(figures.total));
        case ScanStep::Finished:
            return QStringLiteral("Showing the results");
    }
    return {};
}

void CProgDlg::RefreshProgress() {
    const ScanProgressFigures figures = ScanProgressRead();
    m_step->setText(StepText(figures, m_bPaused));
    if (figures.step == ScanStep::Mailboxes || figures.step == ScanStep::Finished) {
        // The bar counts in thousandths, so that any number of mailboxes fits its int range.
        const int permille =
            figures.total == 0 ? 1000 : static_cast<int>(figures.done * 1000 / figures.total);
        m_bar->setRange(0, 1000);
        m_bar->setValue(figures.step == ScanStep::Finished ? 1000 : permille);
    } else {
        m_bar->setRange(0, 0);  // a step of unknown length: the bar shows activity only
    }
}

void CProgDlg::OnBnClickedStop() {
    m_commands->OnScanStop();
    // The stop has let a paused worker run to its end.
    m_bPaused = false;
    done(IDOK);
}

bool CProgDlg::StopScan() {
    if (!m_bShowing || !isVisible()) {
        return false;
    }
    OnBnClickedStop();
    return true;
}

void CProgDlg::reject() {
    if (m_bShowing && isVisible()) {
        OnBnClickedStop();
        return;
    }
    done(IDCANCEL);
}
