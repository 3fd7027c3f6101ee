#pragma once
// Dialog templates (DialogTemplate.h) turned into Qt widgets.
//
// Positions in a template are dialog units (DLU), which scale with the dialog font: a
// horizontal unit is a quarter of the font's average character width and a vertical unit an
// eighth of its height. DialogFont() is the font every dialog uses (it stands in for the 8 pt
// "MS Shell Dlg" of Windows and has the same base units there, 6 x 13 pixels).
//
// Usage, inside a dialog's constructor:
//
//     velmoran::controls::BuildDialog(*velmoran::res::FindDialogTemplate(IDD_ABOUTBOX), this);
//     auto* ok = velmoran::controls::GetDlgItem<QPushButton>(this, IDOK);
//
// BuildDialog sets the dialog's font, caption, window flags and fixed client size, and creates
// one child per template item at its mapped rectangle, in template (tab) order:
//
//     PushButton, DefPushButton  QPushButton (never auto-default; the DefPushButton is default)
//     Edit                       QLineEdit (kPassword: masked)
//     Label                      QLabel, plain text, top-left aligned; a text of several lines
//                                wraps (unless kNoWrap), a one-line text stays on one line and
//                                its label is widened to the text where the dialog font draws
//                                it wider than the template's width (never narrowed)
//     GroupBox                   QGroupBox, kept below its siblings so it never takes a click
//     TabControl                 velmoran::controls::TabControl
//     ListView                   velmoran::controls::ListView
//     Picture                    QLabel showing the template's bitmap `image` (loadBitmap)
//
// Every child's object name is its id in decimal ("1001", "1" for OK) or, for a control
// without an id, the item's `name` ("labelServer"); find it with GetDlgItem or findChild.
// Items marked kHidden start hidden; a sunken border (kClientEdge / kStaticEdge) is a QFrame
// named "clientEdge" under all other children.

#include <QFont>
#include <QRect>
#include <QString>
#include <QWidget>

#include "platform/controls/DialogTemplate.h"

namespace velmoran::controls {

QFont DialogFont();

struct DialogBaseUnits {
    int x = 0;  // average character width, pixels
    int y = 0;  // character height, pixels
};

// Base units of `font`, measured as Windows measures them: the extent of "A".."Z" "a".."z"
// divided by 52 and rounded, and the font's height.
DialogBaseUnits BaseUnitsOf(const QFont& font);

// number * numerator / denominator with the 64-bit intermediate and the rounding (halves away
// from zero) of the Windows helper of that name; -1 when denominator is 0.
int MulDiv(int number, int numerator, int denominator);

class DialogUnitMapper {
public:
    explicit DialogUnitMapper(const QFont& font = DialogFont());
    explicit DialogUnitMapper(DialogBaseUnits units) : m_units(units) {}
    DialogBaseUnits BaseUnits() const { return m_units; }
    int MapX(int dlu) const { return MulDiv(dlu, m_units.x, 4); }
    int MapY(int dlu) const { return MulDiv(dlu, m_units.y, 8); }
    // Position and size are mapped each on its own, so that controls of one size in the
    // template keep one size on screen wherever they stand.
    QRect MapRect(int x, int y, int cx, int cy) const;
    QSize MapSize(int cx, int cy) const { return {MapX(cx), MapY(cy)}; }

private:
    DialogBaseUnits m_units;
};

// Window flags of a dialog with the template's DialogStyle bits.
Qt::WindowFlags WindowFlagsFor(unsigned dialogStyle);

// Builds the template's controls into `dialog` (see above); returns the mapper it used.
DialogUnitMapper BuildDialog(const DlgTemplate& dialogTemplate, QWidget* dialog);

// The width in pixels of a label's text in the dialog font.
int WidthOfLabelText(const DlgItem& item);

// Object name of the control with `id` (its digits).
QString DlgItemName(int id);

QWidget* GetDlgItem(const QWidget* dialog, int id);
template <class T>
T* GetDlgItem(const QWidget* dialog, int id) {
    return dialog->findChild<T*>(DlgItemName(id), Qt::FindDirectChildrenOnly);
}

}  // namespace velmoran::controls
