#include "app/TavrinApp.h"

#include <QApplication>
#include <cstdio>
#include <optional>
#include <string_view>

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

namespace {

constexpr char kWindowUsage[] = R"(Usage: velmoran [-h | --help | -V | --version]

Opens the Velmoran window: type the Exchange server, the administrator's account and
password, then Verify checks them and Generate lists which mailbox owners use an offline
store (OST). The manual velmoran(1) tells the fields, keys, lists and files; velmoran-scan(1)
runs the same scan without a window.
)";

// --help and --version are answered on standard output before any window or display is
// needed; every other argument is left alone, as before.
std::optional<int> AnswerInformationOptions(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (arg == "--help" || arg == "-h") {
            std::fputs(kWindowUsage, stdout);
            return 0;
        }
        if (arg == "--version" || arg == "-V") {
            std::puts("velmoran " VELMORAN_VERSION);
            return 0;
        }
    }
    return std::nullopt;
}

}  // namespace

int VelmoranMain(int argc, char** argv) {
    if (const std::optional<int> answered = AnswerInformationOptions(argc, argv)) return *answered;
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
