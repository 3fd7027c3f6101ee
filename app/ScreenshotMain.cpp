// velmoran-screenshot OUTDIR: runs one scan of the demo organisation through the real main
// window and saves pictures of it: the progress dialog as it comes up, the main window on
// each of its three tabs, under a filter with a selection in a list that has lost the focus,
// and maximised, and the About box opened from the window menu.
// scripts/screenshot runs it under Xvfb with the demo's environment (DEMO_SERVER, DEMO_USER,
// DEMO_PASSWORD; DEMO_EXPECTED_DIR for the expected lists). VELMORAN_SCREENSHOT_PALETTE=dark
// gives the program the palette a dark desktop theme gives it (colours of the window, fields,
// text and selection; nothing said of the placeholder), and QT_SCALE_FACTOR scales it. The
// window's size and its screen's are printed in device pixels.
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPalette>
#include <QPushButton>
#include <QScreen>
#include <QTabBar>
#include <QTextStream>
#include <QTimer>
#include <cstdio>

#include "platform/controls/DialogBuilder.h"
#include "platform/controls/ListView.h"
#include "platform/controls/TabControl.h"
#include "platform/startup/Startup.h"
#include "res/Resource.h"
#include "ui/AboutDlg.h"
#include "ui/CTavrinDlg.h"
#include "ui/QtServices.h"
#include "ui/ScanCollaborators.h"
#include "ui/SystemMenu.h"

namespace {

using velmoran::controls::GetDlgItem;

// Saves the progress dialog when it is shown, and answers message boxes (printing them).
class Watcher : public QObject {
public:
    explicit Watcher(QString dir) : m_dir(std::move(dir)) {}
    bool progressSaved = false;
    bool aboutSaved = false;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Show) return false;
        if (auto* progress = qobject_cast<CProgDlg*>(watched); progress && !progressSaved) {
            progressSaved = progress->grab().save(m_dir + QStringLiteral("/progress.png"));
        } else if (auto* about = qobject_cast<CAboutDlg*>(watched)) {
            // Grabbed once it has been laid out and painted, then closed as a user would.
            QTimer::singleShot(0, about, [this, about] {
                aboutSaved = about->grab().save(m_dir + QStringLiteral("/about.png"));
                about->done(IDOK);
            });
        } else if (auto* box = qobject_cast<QMessageBox*>(watched)) {
            std::printf("message: %s\n", qUtf8Printable(box->text()));
            QTimer::singleShot(0, box, [box] { box->accept(); });
        }
        return false;
    }

private:
    QString m_dir;
};

// The colours a dark desktop theme sets; Qt keeps its own for the roles left out.
void UseDarkDesktopPalette() {
    QPalette dark = QApplication::palette();
    const std::pair<QPalette::ColorRole, QColor> roles[] = {
        {QPalette::Window, QColor(0x2b, 0x2b, 0x2b)},
        {QPalette::WindowText, QColor(0xf0, 0xf0, 0xf0)},
        {QPalette::Base, QColor(0x1e, 0x1e, 0x1e)},
        {QPalette::AlternateBase, QColor(0x33, 0x33, 0x33)},
        {QPalette::Text, QColor(0xee, 0xee, 0xee)},
        {QPalette::Button, QColor(0x35, 0x35, 0x35)},
        {QPalette::ButtonText, QColor(0xf0, 0xf0, 0xf0)},
        {QPalette::Highlight, QColor(0x2a, 0x82, 0xda)},
        {QPalette::HighlightedText, Qt::white},
        {QPalette::ToolTipBase, QColor(0x35, 0x35, 0x35)},
        {QPalette::ToolTipText, QColor(0xf0, 0xf0, 0xf0)},
    };
    for (const auto& [role, colour] : roles) dark.setColor(role, colour);
    QApplication::setPalette(dark);
}

QString DevicePixels(const QSize& size, qreal ratio) {
    return QStringLiteral("%1x%2")
        .arg(qRound(size.width() * ratio))
        .arg(qRound(size.height() * ratio));
}

int CountLines(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return -1;
    int lines = 0;
    while (!file.atEnd()) {
        file.readLine();
        ++lines;
    }
    return lines;
}

}  // namespace

int main(int argc, char** argv) {
    // As the program does (the demo's emulators are reached through it); before any thread:
    // it changes the environment.
    velmoran::startup::StartServices();
    QApplication app(argc, argv);
    if (qEnvironmentVariable("VELMORAN_SCREENSHOT_PALETTE") == QStringLiteral("dark")) {
        UseDarkDesktopPalette();
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: velmoran-screenshot OUTDIR\n");
        return 2;
    }
    const QString dir = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(dir);
    velmoran::ui::QtServices services;
    Watcher watcher(dir);
    app.installEventFilter(&watcher);

    CTavrinDlg window(velmoran::ui::ScanCollaborators());
    velmoran::ui::QtServices::SetMainWindow(&window);
    window.show();
    GetDlgItem<QLineEdit>(&window, IDC_EDIT_SERVER)->setText(qEnvironmentVariable("DEMO_SERVER"));
    GetDlgItem<QLineEdit>(&window, IDC_EDIT_USER)->setText(qEnvironmentVariable("DEMO_USER"));
    GetDlgItem<QLineEdit>(&window, IDC_EDIT_PASSWORD)
        ->setText(qEnvironmentVariable("DEMO_PASSWORD"));
    QCoreApplication::processEvents();

    // Returns once the scan's worker has closed the progress dialog.
    GetDlgItem<QPushButton>(&window, IDC_GENERATE)->click();

    const QString expected = qEnvironmentVariable("DEMO_EXPECTED_DIR");
    const struct {
        int id;
        const char* name;
        const char* expectedFile;
    } tabs[] = {{IDC_LIST_OST, "ost", "expected-ost.txt"},
                {IDC_LIST_NONOST, "nonost", "expected-nonost.txt"},
                {IDC_LIST_ERRORS, "errors", "expected-errors.txt"}};
    auto* tabBar = GetDlgItem<velmoran::controls::TabControl>(&window, IDC_TAB_LISTS)->TabBar();
    bool saved = watcher.progressSaved;
    for (int tab = 0; tab < 3; ++tab) {
        tabBar->setCurrentIndex(tab);
        QCoreApplication::processEvents();
        const QString file =
            dir + QStringLiteral("/main-%1.png").arg(QLatin1String(tabs[tab].name));
        saved = window.grab().save(file) && saved;
        const int rows =
            GetDlgItem<velmoran::controls::ListView>(&window, tabs[tab].id)->GetItemCount();
        std::printf("%-7s %6d rows (expected %d)  %s\n", tabs[tab].name, rows,
                    expected.isEmpty() ? -1
                                       : CountLines(expected + QLatin1Char('/') +
                                                    QLatin1String(tabs[tab].expectedFile)),
                    qUtf8Printable(file));
    }
    // At its default size, under a filter, with a row selected in the list of the first tab and
    // the focus in the filter: the counts fit the status line, the selection stays in sight.
    tabBar->setCurrentIndex(0);
    auto* ost = GetDlgItem<velmoran::controls::ListView>(&window, IDC_LIST_OST);
    auto* filter = window.findChild<QLineEdit*>(QStringLiteral("filter"));
    // The placeholder first, in the empty filter.
    filter->setFocus();
    QCoreApplication::processEvents();
    saved = window.grab().save(dir + QStringLiteral("/main-placeholder.png")) && saved;
    filter->setText(QStringLiteral("1"));
    if (ost->GetItemCount() > 2) {
        ost->setFocus();
        ost->selectionModel()->select(
            ost->model()->index(1, 0),
            QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }
    filter->setFocus();
    QCoreApplication::processEvents();
    const QString filtered = dir + QStringLiteral("/main-filtered.png");
    saved = window.grab().save(filtered) && saved;
    std::printf("filtered: %s  %s\n",
                qUtf8Printable(window.findChild<QLabel*>(QStringLiteral("status"))
                                   ->text()
                                   .section(QLatin1Char('\n'), 0, 0)),
                qUtf8Printable(filtered));
    filter->clear();
    const qreal ratio = window.devicePixelRatioF();
    std::printf("window: %s frame %s minimum %s screen %s available %s (device pixels)\n",
                qUtf8Printable(DevicePixels(window.size(), ratio)),
                qUtf8Printable(DevicePixels(window.frameGeometry().size(), ratio)),
                qUtf8Printable(DevicePixels(window.minimumSize(), ratio)),
                qUtf8Printable(DevicePixels(window.screen()->geometry().size(), ratio)),
                qUtf8Printable(DevicePixels(window.screen()->availableGeometry().size(), ratio)));

    // The window as large as the screen allows, as maximised: the banner spans it, the lists
    // take the room, the buttons stay at the bottom-right corner.
    window.showMaximized();
    QCoreApplication::processEvents();
    if (window.size() == window.minimumSize()) {
        window.resize(window.screen()->availableGeometry().size());  // no window manager
        QCoreApplication::processEvents();
    }
    const QString maximised = dir + QStringLiteral("/main-maximised.png");
    saved = window.grab().save(maximised) && saved;
    std::printf("maximised: %dx%d  %s\n", window.width(), window.height(),
                qUtf8Printable(maximised));
    window.showNormal();
    QCoreApplication::processEvents();

    // Returns once the About box has been saved and closed.
    if (QAction* about = window.SystemMenu()->CommandAction(IDM_ABOUTBOX)) about->trigger();
    saved = watcher.aboutSaved && saved;
    std::printf("about box: %s\n", watcher.aboutSaved
                                       ? qUtf8Printable(dir + QStringLiteral("/about.png"))
                                       : "not captured");
    std::printf("progress dialog: %s\n", watcher.progressSaved
                                             ? qUtf8Printable(dir + QStringLiteral("/progress.png"))
                                             : "not captured");
    window.close();
    return saved ? 0 : 1;
}
