#include "res/DialogTemplates.h"

#include <array>

#include "res/images/Images.h"

namespace velmoran::res {

// The template types and their style bits.
using namespace controls;

namespace {

constexpr unsigned kEditStyle = kBorder | kAutoHScroll | kTabStop;
constexpr unsigned kListStyle =
    kReportView | kBorder | kTabStop | kLeftAlign | kNoLabelEdit | kHidden;

constexpr std::array kAboutItems{
    DlgItem{IDOK, ControlKind::DefPushButton, "OK", 113, 109, 50, 14, kTabStop | kGroup},
    DlgItem{IDC_LINK_WEB, ControlKind::Label, "https://velmoran.example/", 83, 67, 148, 8,
            kLeftAlign},
    DlgItem{IDC_LINK_SUPPORT, ControlKind::Label, "support@velmoran.example", 83, 80, 148, 8,
            kLeftAlign},
    DlgItem{IDC_LINK_SALES, ControlKind::Label, "sales@velmoran.example", 83, 93, 148, 8,
            kLeftAlign | kNoWrap},
    DlgItem{IDC_ABOUT_TEXT, ControlKind::Label,
            "Velmoran\nversion 9.09.01\nCopyright (C) 2026 Draskell\nAll rights reserved.", 83, 34,
            116, 25, kLeftAlign | kTransparent},
};

constexpr std::array kMainItems{
    DlgItem{IDC_EDIT_SERVER, ControlKind::Edit, "", 51, 81, 205, 14, kEditStyle},
    DlgItem{IDC_EDIT_USER, ControlKind::Edit, "", 92, 106, 164, 14, kEditStyle},
    DlgItem{IDC_EDIT_PASSWORD, ControlKind::Edit, "", 92, 132, 164, 14, kEditStyle | kPassword},
    DlgItem{IDC_VERIFY, ControlKind::PushButton, "Verify", 265, 133, 43, 14, kTabStop},
    DlgItem{IDC_GENERATE, ControlKind::PushButton, "Generate", 284, 160, 54, 15, kTabStop},
    DlgItem{IDC_CLEAR, ControlKind::PushButton, "Clear", 225, 160, 54, 15, kTabStop},
    DlgItem{IDC_TAB_LISTS, ControlKind::TabControl, "", 18, 180, 319, 160, 0},
    DlgItem{IDC_LIST_OST, ControlKind::ListView, "", 35, 193, 60, 50, kListStyle},
    DlgItem{IDC_LIST_NONOST, ControlKind::ListView, "", 110, 193, 60, 50, kListStyle},
    DlgItem{IDC_LIST_ERRORS, ControlKind::ListView, "", 183, 193, 60, 50, kListStyle},
    DlgItem{IDC_SAVE, ControlKind::PushButton, "Save", 225, 345, 54, 15, kTabStop},
    DlgItem{IDCANCEL, ControlKind::PushButton, "Close", 284, 345, 54, 15, kTabStop},
    DlgItem{IDC_STATIC, ControlKind::Label, "Enter the name of host Exchange Server:", 51, 71, 134,
            8, kLeftAlign, "labelServer"},
    DlgItem{IDC_STATIC, ControlKind::Label, "User name:", 51, 109, 38, 8, kLeftAlign, "labelUser"},
    DlgItem{IDC_STATIC, ControlKind::Label, "Password:", 51, 136, 34, 8, kLeftAlign,
            "labelPassword"},
    DlgItem{IDC_STATIC, ControlKind::GroupBox, "Credentials", 18, 55, 319, 100, 0,
            "groupCredentials"},
    DlgItem{IDC_STATIC, ControlKind::Label, "<DOMAIN>\\<Administrator>", 92, 121, 98, 8, kLeftAlign,
            "labelUserHint"},
    DlgItem{IDC_BANNER, ControlKind::Picture, "", 0, 0, 353, 49, 0, {}, IDB_BANNER},
};

constexpr std::array kProgressItems{
    DlgItem{IDC_WORKING, ControlKind::Label, "                                Working...", 17, 15,
            171, 8, kLeftAlign},
    DlgItem{IDC_PAUSE, ControlKind::PushButton, "Pause", 48, 31, 50, 14, kFlat | kTabStop},
    DlgItem{IDC_STOP, ControlKind::PushButton, "Stop", 104, 31, 50, 14, kFlat | kTabStop},
};

constexpr std::array kNewProfileItems{
    DlgItem{IDOK, ControlKind::DefPushButton, "OK", 123, 57, 50, 14, kTabStop},
    DlgItem{IDCANCEL, ControlKind::PushButton, "Cancel", 178, 57, 50, 14, kTabStop},
    DlgItem{IDC_STATIC, ControlKind::Label, "Privide a name for temporary mail profile.", 14, 15,
            133, 8, kLeftAlign, "labelPrompt"},
    DlgItem{IDC_PROFILE_NAME, ControlKind::Edit, "", 14, 26, 189, 14, kEditStyle},
};

constexpr std::array kTemplates{
    DlgTemplate{IDD_ABOUTBOX, "About Velmoran", 278, 129, kCaption | kSysMenu | kModalFrame,
                kAboutItems},
    DlgTemplate{IDD_TAVRIN_DIALOG, "Velmoran", 353, 364,
                kCaption | kSysMenu | kMinimizeBox | kModalFrame | kAppWindow, kMainItems,
                &LoadBitmapResource},
    DlgTemplate{IDD_PROGDLG, "", 203, 49, kSysMenu | kModalFrame | kClientEdge | kStaticEdge,
                kProgressItems},
    DlgTemplate{IDD_NEWPROF, "New Profile", 235, 78, kCaption | kSysMenu | kModalFrame,
                kNewProfileItems},
};

constexpr std::array kListMenuItems{
    MenuItem{ID_LSTMENU_COPY, "Copy"},
    MenuItem{ID_LSTMENU_REMOVE, "Remove"},
};
constexpr std::array kListMenuPopups{MenuPopup{"LSTMENU", kListMenuItems}};
constexpr std::array kMenus{MenuTemplate{IDR_LSTMENU, kListMenuPopups}};

struct StringResource {
    int id;
    std::string_view text;
};
constexpr std::array kStrings{StringResource{IDS_ABOUTBOX, "&About Velmoran..."}};

}  // namespace

const DlgTemplate* FindDialogTemplate(int id) {
    for (const DlgTemplate& dialog : kTemplates) {
        if (dialog.id == id) {
            return &dialog;
        }
    }
    return nullptr;
}

const MenuTemplate* FindMenuTemplate(int id) {
    for (const MenuTemplate& menu : kMenus) {
        if (menu.id == id) {
            return &menu;
        }
    }
    return nullptr;
}

std::string_view LoadStringResource(int id) {
    for (const StringResource& entry : kStrings) {
        if (entry.id == id) {
            return entry.text;
        }
    }
    return {};
}

}  // namespace velmoran::res
