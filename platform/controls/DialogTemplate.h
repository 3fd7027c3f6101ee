#pragma once
// Dialog and menu templates as data: what the dialog builder (DialogBuilder.h) and the pop-up
// menu (PopupMenu.h) are given. Positions are dialog units (DLU), as the resource script of a
// Windows dialog application holds them. The program's own templates are in res/.

#include <span>
#include <string_view>

class QPixmap;

// The id of a control the program never addresses.
constexpr int IDC_STATIC = -1;

namespace velmoran::controls {

enum class ControlKind {
    PushButton,
    DefPushButton,  // the dialog's default button (Enter presses it, where the dialog lets it)
    Edit,
    Label,
    GroupBox,
    TabControl,
    ListView,
    Picture,  // a bitmap resource, named by `image`
};

// Control styles, one bit each; a template item carries the ones it has.
enum ControlStyle : unsigned {
    kTabStop = 1u << 0,
    kGroup = 1u << 1,   // starts a group of controls
    kHidden = 1u << 2,  // not visible when the dialog is created
    kBorder = 1u << 3,
    kAutoHScroll = 1u << 4,   // an edit scrolls horizontally instead of stopping at its edge
    kPassword = 1u << 5,      // an edit that masks its characters
    kFlat = 1u << 6,          // a flat push button
    kNoWrap = 1u << 7,        // a label on one line, clipped instead of wrapped
    kTransparent = 1u << 8,   // the transparent extended style: siblings show through
    kReportView = 1u << 9,    // a list view in report (details) style
    kNoLabelEdit = 1u << 10,  // list view items cannot be renamed in place (always so here)
    kLeftAlign = 1u << 11,    // left-aligned text or list items
};

// Window styles of a dialog.
enum DialogStyle : unsigned {
    kCaption = 1u << 0,  // a title bar
    kSysMenu = 1u << 1,  // a system menu (and so a close box when there is a title bar)
    kMinimizeBox = 1u << 2,
    kModalFrame = 1u << 3,  // fixed size, no sizing border
    kAppWindow = 1u << 4,   // a taskbar entry of its own
    kClientEdge = 1u << 5,  // sunken client edge
    kStaticEdge = 1u << 6,  // three-dimensional border for windows that take no input
};

struct DlgItem {
    int id;  // IDC_STATIC (-1) for controls the program never addresses
    ControlKind kind;
    std::string_view text;  // UTF-8; empty for none
    int x, y, cx, cy;       // dialog units
    unsigned style;         // ControlStyle bits
    // Object name of a control without an id (its id's decimal digits otherwise), so that
    // tests and code can find every control by name.
    std::string_view name = {};
    int image = 0;  // bitmap resource id of a Picture
};

struct DlgTemplate {
    int id;
    std::string_view caption;        // UTF-8; empty without a title bar
    int cx, cy;                      // dialog units
    unsigned style;                  // DialogStyle bits
    std::span<const DlgItem> items;  // in tab order
    // Where the Picture items' bitmaps come from, by resource id; a template without pictures
    // needs none.
    QPixmap (*loadBitmap)(int id) = nullptr;
};

struct MenuItem {
    int command;  // 0 for a separator
    std::string_view text;
};

struct MenuPopup {
    std::string_view title;
    std::span<const MenuItem> items;
};

struct MenuTemplate {
    int id;
    std::span<const MenuPopup> popups;
};

}  // namespace velmoran::controls
