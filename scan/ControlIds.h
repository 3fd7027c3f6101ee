#pragma once
// The control ids that the scan engine and the main window share: the edit fields the engine
// reads and the lists it fills. Only numbers, so that the window's resources (res/Resource.h)
// take them from here without taking the engine along.

constexpr int IDC_EDIT_SERVER = 1001;
constexpr int IDC_EDIT_USER = 1002;
constexpr int IDC_EDIT_PASSWORD = 1003;
constexpr int IDC_LIST_OST = 1006;
constexpr int IDC_LIST_NONOST = 1008;
constexpr int IDC_LIST_ERRORS = 1009;
