#include "platform/controls/DialogKeys.h"

#include <QDialog>
#include <QKeyEvent>
#include <QPushButton>

namespace velmoran::controls {
namespace {

class DialogKeyFilter : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyPress &&
            IsDialogKey(static_cast<QKeyEvent*>(event)->key())) {
            // Swallowed here: at a push button (which would click itself) and at the dialog,
            // where the key arrives after the focused control has passed it on.
            event->accept();
            return true;
        }
        return QObject::eventFilter(watched, event);
    }
};

}  // namespace

bool IsDialogKey(int key) {
    return key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape;
}

void IgnoreEnterAndEscape(QDialog* dialog) {
    auto* filter = new DialogKeyFilter(dialog);
    dialog->installEventFilter(filter);
    for (QPushButton* button : dialog->findChildren<QPushButton*>(Qt::FindDirectChildrenOnly)) {
        button->installEventFilter(filter);
    }
}

}  // namespace velmoran::controls
