#include "ui/QtServices.h"

#include <QApplication>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <algorithm>

#include "ui/CNewProf.h"
#include "ui/CProgDlg.h"
#include "ui/UiThread.h"

namespace velmoran::ui {
namespace {

QPointer<QWidget>& MainWindowPointer() {
    static QPointer<QWidget> window;
    return window;
}

// The owner of a dialog: the modal dialog in front (the progress dialog during a scan), else the
// main window.
QWidget* DialogOwner() {
    if (QWidget* modal = QApplication::activeModalWidget()) {
        return modal;
    }
    return MainWindowPointer().data();
}

QMessageBox::Icon ToQtIcon(MessageIcon icon) {
    switch (icon) {
        case MessageIcon::Error:
            return QMessageBox::Critical;
        case MessageIcon::Information:
            return QMessageBox::Information;
        case MessageIcon::Exclamation:
            return QMessageBox::Warning;
        case MessageIcon::None:
            break;
    }
    return QMessageBox::NoIcon;
}

// What the icon tells, as a screen reader reads it.
QString IconName(MessageIcon icon) {
    switch (icon) {
        case MessageIcon::Error:
            return QStringLiteral("Error");
        case MessageIcon::Information:
            return QStringLiteral("Information");
        case MessageIcon::Exclamation:
            return QStringLiteral("Warning");
        case MessageIcon::None:
            break;
    }
    return {};
}

QString ToQString(const std::u16string& text) {
    return QString::fromStdU16String(text);
}

// A cause is read as one piece: a host, a port and the server's answer ("dc1.velmoran.test:
// 48447: bind: Invalid credentials") should not break at every colon in a narrow box. The cause
// keeps the width of its longest line up to about sixty characters, and wraps at blanks beyond.
void GiveCauseItsWidth(QLabel* cause) {
    const QFontMetrics metrics(cause->font());
    int widest = 0;
    for (const QString& line : cause->text().split(QLatin1Char('\n'))) {
        widest = std::max(widest, metrics.horizontalAdvance(line));
    }
    const int limit = metrics.averageCharWidth() * 60;
    // Never narrower than the label needs anyway (a path without a blank stays whole).
    cause->setMinimumWidth(std::max(cause->minimumSizeHint().width(),
                                    std::min(widest + 2 * cause->margin() + 1, limit)));
}

}  // namespace

int QtMessageBoxService::Show(const std::u16string& text, MessageIcon icon,
                              const std::u16string& detail) {
    RunOnUiThread([&] {
        // A scan ends after each of its messages; its progress dialog goes before the message
        // comes, rather than stand empty behind it.
        if (auto* progress = qobject_cast<CProgDlg*>(QApplication::activeModalWidget())) {
            progress->MakeWayForMessage();
        }
        QMessageBox box(ToQtIcon(icon), QStringLiteral("Velmoran"), ToQString(text),
                        QMessageBox::Ok, DialogOwner());
        box.setObjectName(QStringLiteral("messageBox"));
        box.setTextFormat(Qt::PlainText);
        if (auto* iconLabel = box.findChild<QLabel*>(QStringLiteral("qt_msgboxex_icon_label"))) {
            iconLabel->setAccessibleName(IconName(icon));
        }
        if (!detail.empty()) {
            box.setInformativeText(ToQString(detail));
            // A path or a server's diagnostic must appear as it is, never read as markup.
            if (auto* label =
                    box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
                label->setTextFormat(Qt::PlainText);
                GiveCauseItsWidth(label);
            }
        }
        box.exec();
    });
    return IDOK;
}

std::optional<std::u16string> QtSaveFileDialogService::AskSaveFileName(
    const SaveFileRequest& request) {
    std::optional<std::u16string> chosen;
    RunOnUiThread([&] {
        QFileDialog dialog(MainWindowPointer().data(), ToQString(request.title));
        dialog.setObjectName(QStringLiteral("saveDialog"));
        // Qt's own dialog everywhere, so that the default suffix and the overwrite question
        // behave the same on every desktop.
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        dialog.setNameFilter(ToQString(request.filterLabel));
        dialog.setDefaultSuffix(ToQString(request.defaultSuffix));
        dialog.setOption(QFileDialog::DontConfirmOverwrite, !request.confirmOverwrite);
        if (!request.directory.empty()) dialog.setDirectory(ToQString(request.directory));
        if (!request.proposedName.empty()) dialog.selectFile(ToQString(request.proposedName));
        if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty()) {
            chosen = dialog.selectedFiles().constFirst().toStdU16String();
        }
    });
    return chosen;
}

void QtWaitCursorService::Begin() {
    RunOnUiThread([] { QGuiApplication::setOverrideCursor(Qt::WaitCursor); });
}

void QtWaitCursorService::End() {
    RunOnUiThread([] { QGuiApplication::restoreOverrideCursor(); });
}

std::optional<std::u16string> QtProfileNameService::AskProfileName(const std::u16string& preset) {
    std::optional<std::u16string> answer;
    RunOnUiThread([&] {
        CNewProf dialog(MainWindowPointer().data());
        dialog.m_strName = preset;
        if (dialog.DoModal() == IDOK) {
            answer = dialog.m_strName;
        }
    });
    return answer;
}

QtServices::QtServices()
    : m_previousMessageBoxes(InstallMessageBoxService(&m_messageBoxes)),
      m_previousSaveDialog(InstallSaveFileDialogService(&m_saveDialog)),
      m_previousWaitCursor(InstallWaitCursorService(&m_waitCursor)),
      m_previousProfileNames(InstallProfileNameService(&m_profileNames)) {
    velmoran::ui::PrepareUiThreadCalls();
}

QtServices::~QtServices() {
    InstallProfileNameService(m_previousProfileNames);
    InstallWaitCursorService(m_previousWaitCursor);
    InstallSaveFileDialogService(m_previousSaveDialog);
    InstallMessageBoxService(m_previousMessageBoxes);
}

void QtServices::SetMainWindow(QWidget* window) {
    MainWindowPointer() = window;
}

QWidget* QtServices::MainWindow() {
    return MainWindowPointer().data();
}

}  // namespace velmoran::ui
