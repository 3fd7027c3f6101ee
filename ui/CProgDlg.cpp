#include "ui/CProgDlg.h"

#include <QPushButton>

#include "platform/controls/DialogBuilder.h"
#include "platform/controls/DialogKeys.h"
#include "res/DialogTemplates.h"

using velmoran::controls::GetDlgItem;

CProgDlg::CProgDlg(QWidget* parent, CScanCommands* commands)
    : QDialog(parent), m_commands(commands) {
    velmoran::controls::BuildDialog(*velmoran::res::FindDialogTemplate(IDD_PROGDLG), this);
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
    const int result = exec();
    m_bShowing = false;
    if (m_bPaused) {
        // Ended while paused (a late pause before the worker's close request, or the window
        // system's close): the worker must run again to finish.
        m_bPaused = false;
        m_commands->OnScanResume();
    }
    m_buttonPause->setText(QStringLiteral("Pause"));
    return result;
}

void CProgDlg::BeginScan(unsigned int scan) {
    m_scan = scan;
    m_bClosePending = false;
}

void CProgDlg::RequestClose(unsigned int scan) {
    if (scan != m_scan) {
        return;
    }
    if (m_bShowing) {
        if (isVisible()) {
            done(IDCANCEL);
        }
        return;
    }
    m_bClosePending = true;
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
}

void CProgDlg::OnBnClickedStop() {
    m_commands->OnScanStop();
    // The stop has let a paused worker run to its end.
    m_bPaused = false;
    done(IDOK);
}

void CProgDlg::reject() {
    done(IDCANCEL);
}
