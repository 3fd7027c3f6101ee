#pragma once
// A static text drawn without a background of its own, so that the parent's picture shows
// through it; a new text makes the parent repaint the area first, so no trace of the old text
// stays behind.

#include <QLabel>

class CTransparentStatic : public QLabel {
    Q_OBJECT

public:
    explicit CTransparentStatic(QWidget* parent = nullptr);
    ~CTransparentStatic() override;

    // Takes the place of the dialog's QLabel named `id` (geometry, text, font, alignment,
    // wrapping, object name). False when `dialog` has no QLabel with that id.
    bool SubclassDlgItem(int id, QWidget* dialog);

    // Sets the text, then has the parent repaint the control's rectangle at once.
    void SetWindowText(const QString& text);
};
