#pragma once
// Numeric identifiers of Velmoran's resources: dialog templates, controls, menus, strings,
// images and commands. The edit and list ids that the scan engine also uses come from its
// leaf header of control ids, so both sides agree on one definition.

#include "platform/controls/DialogTemplate.h"
#include "platform/services/Services.h"
#include "scan/ControlIds.h"

// Dialog templates.
constexpr int IDD_ABOUTBOX = 100;
constexpr int IDD_TAVRIN_DIALOG = 102;
constexpr int IDD_PROGDLG = 134;
constexpr int IDD_NEWPROF = 136;

// Strings, menus, icons and bitmaps.
constexpr int IDS_ABOUTBOX = 101;
constexpr int IDR_MAINFRAME = 128;
constexpr int IDR_LSTMENU = 129;
constexpr int IDB_BANNER = 132;
constexpr int IDB_ABOUTBACK = 133;
constexpr int IDB_LISTIMAGE = 135;

// Standard dialog command ids: IDOK = 1 and IDCANCEL = 2 come from the services header,
// IDC_STATIC = -1 from the control layer's template header.

// Controls of the main window (1001 to 1003 and the three lists are declared by the scan
// engine's header of control ids included above).
constexpr int IDC_GENERATE = 1000;
constexpr int IDC_VERIFY = 1004;
constexpr int IDC_TAB_LISTS = 1005;
constexpr int IDC_CLEAR = 1011;
constexpr int IDC_SAVE = 1012;
constexpr int IDC_BANNER = 1013;

// Controls of the About box.
constexpr int IDC_LINK_WEB = 1014;
constexpr int IDC_LINK_SUPPORT = 1015;
constexpr int IDC_LINK_SALES = 1016;
constexpr int IDC_ABOUT_TEXT = 1021;

// Controls of the progress dialog.
constexpr int IDC_PAUSE = 1017;
constexpr int IDC_STOP = 1018;
constexpr int IDC_WORKING = 1019;

// Control of the New Profile dialog.
constexpr int IDC_PROFILE_NAME = 1020;

// Commands.
constexpr int IDM_ABOUTBOX = 0x0010;
constexpr int ID_LSTMENU_COPY = 32771;
constexpr int ID_LSTMENU_REMOVE = 32772;
