// The program's entry, given a command line that Qt would otherwise act on: the arguments change
// nothing. No QApplication exists before the entry makes its own, so the user closing the main
// window is installed as the application comes up.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QStyle>
#include <QTimer>

#include "app/TavrinApp.h"
#include "ui/CTavrinDlg.h"

namespace {

struct Seen {
    int mainWindows = 0;
    QString platform;
    QString style;
    QString version;
    Qt::LayoutDirection direction = Qt::LeftToRight;
};
Seen g_seen;

class MainWindowCloser : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* window = qobject_cast<CTavrinDlg*>(watched);
        if (event->type() == QEvent::Show && window != nullptr && window->isWindow()) {
            ++g_seen.mainWindows;
            g_seen.platform = QGuiApplication::platformName();
            g_seen.style = QApplication::style()->name();
            g_seen.version = QCoreApplication::applicationVersion();
            g_seen.direction = QGuiApplication::layoutDirection();
            QTimer::singleShot(0, window, [window] { window->close(); });
        }
        return QObject::eventFilter(watched, event);
    }
};

void InstallMainWindowCloser() {
    qApp->installEventFilter(new MainWindowCloser(qApp));
}
Q_COREAPP_STARTUP_FUNCTION(InstallMainWindowCloser)

TEST(MainEntry, CommandLineArgumentsChangeNothing) {
    std::string args[] = {"velmoran", "-platform", "nonexistent",      "-style", "bogus",
                          "-reverse", "--help",    "-qwindowgeometry", "1x1+0+0"};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    EXPECT_EQ(VelmoranMain(static_cast<int>(argv.size()) - 1, argv.data()), 0);
    EXPECT_EQ(g_seen.mainWindows, 1);
    EXPECT_EQ(g_seen.platform, QStringLiteral("offscreen"));
    EXPECT_NE(g_seen.style.toLower(), QStringLiteral("bogus"));
    EXPECT_EQ(g_seen.direction, Qt::LeftToRight);
    EXPECT_EQ(g_seen.version, QStringLiteral("9.9.0.1"));
}

}  // namespace
