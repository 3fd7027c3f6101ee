#include "app/TavrinApp.h"

#include <QApplication>

#include "scan/MailboxScan.h"
#include "ui/CTavrinDlg.h"
#include "ui/QtServices.h"
#include "ui/ScanCollaborators.h"

#ifndef VELMORAN_VERSION
#define VELMORAN_VERSION "0.0.0.0"
#endif

CTavrinApp theApp;

BOOL CTavrinApp::InitInstance() {
    // The common controls need no registration here, and the framework's own start-up has
    // nothing to do. The settings key names where settings would go; the program keeps none.
    QCoreApplication::setOrganizationName(QStringLiteral("Local AppWizard-Generated Applications"));

    CTavrinDlg dlg(velmoran::ui::ScanCollaborators());
    m_pMainWnd = &dlg;
    velmoran::ui::QtServices::SetMainWindow(&dlg);
    // A scan takes the main window as the parent of its logon.
    SetMainWindowHandle(m_pMainWnd);
    dlg.DoModal();
    SetMainWindowHandle(nullptr);
    velmoran::ui::QtServices::SetMainWindow(nullptr);
    m_pMainWnd = nullptr;
    return 0;
}

int VelmoranMain(int argc, char** argv) {
    // Qt is given the program name only: options such as -platform or -style on the command
    // line must change nothing.
    int qtArgc = argc > 0 ? 1 : 0;
    QApplication application(qtArgc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Velmoran"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VELMORAN_VERSION));
    QGuiApplication::setDesktopFileName(QStringLiteral("velmoran"));
    velmoran::ui::QtServices services;
    theApp.InitInstance();
    return 0;
}
