#include "ui/DlgItemLabel.h"

#include <QLabel>

namespace velmoran {

bool ReplaceDlgItemLabel(QLabel& replacement, int id, QWidget* dialog) {
    if (!dialog) return false;
    const QString name = QString::number(id);
    auto* original = dialog->findChild<QLabel*>(name, Qt::FindDirectChildrenOnly);
    if (!original || original == &replacement) return false;
    replacement.setParent(original->parentWidget());
    replacement.setGeometry(original->geometry());
    replacement.setFont(original->font());
    replacement.setTextFormat(original->textFormat());
    replacement.setText(original->text());
    replacement.setAlignment(original->alignment());
    replacement.setWordWrap(original->wordWrap());
    replacement.setToolTip(original->toolTip());
    replacement.setVisible(original->isVisibleTo(original->parentWidget()));
    replacement.stackUnder(original);
    delete original;
    replacement.setObjectName(name);
    return true;
}

}  // namespace velmoran
