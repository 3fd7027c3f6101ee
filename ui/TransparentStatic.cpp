#include "ui/TransparentStatic.h"

#include "ui/DlgItemLabel.h"

CTransparentStatic::CTransparentStatic(QWidget* parent) : QLabel(parent) {
    setAutoFillBackground(false);
    setAttribute(Qt::WA_NoSystemBackground);
}

CTransparentStatic::~CTransparentStatic() = default;

bool CTransparentStatic::SubclassDlgItem(int id, QWidget* dialog) {
    return velmoran::ReplaceDlgItemLabel(*this, id, dialog);
}

void CTransparentStatic::SetWindowText(const QString& text) {
    setText(text);
    if (QWidget* parent = parentWidget()) parent->repaint(geometry());
}
