#include "ui/TransparentStatic.h"

CTransparentStatic::CTransparentStatic(QWidget* parent) : QLabel(parent) {
    setAutoFillBackground(false);
    setAttribute(Qt::WA_NoSystemBackground);
}

CTransparentStatic::~CTransparentStatic() = default;

bool CTransparentStatic::SubclassDlgItem(int id, QWidget* dialog) {
    if (!dialog) return false;
    const QString name = QString::number(id);
    auto* original = dialog->findChild<QLabel*>(name, Qt::FindDirectChildrenOnly);
    if (!original || original == this) return false;
    setParent(original->parentWidget());
    setGeometry(original->geometry());
    setFont(original->font());
    setTextFormat(original->textFormat());
    setText(original->text());
    setAlignment(original->alignment());
    setWordWrap(original->wordWrap());
    setVisible(original->isVisibleTo(original->parentWidget()));
    stackUnder(original);
    delete original;
    setObjectName(name);
    return true;
}

void CTransparentStatic::SetWindowText(const QString& text) {
    setText(text);
    if (QWidget* parent = parentWidget()) parent->repaint(geometry());
}
