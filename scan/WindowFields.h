#pragma once
// What the scan engine reads of the main window: the texts of its three edit fields, by
// control id. The main window implements it; tests use a plain table.

#include <string>

constexpr int IDC_GENERATE = 1000;
constexpr int IDC_EDIT_SERVER = 1001;
constexpr int IDC_EDIT_USER = 1002;
constexpr int IDC_EDIT_PASSWORD = 1003;

class CEditFieldReader {
public:
    virtual ~CEditFieldReader() = default;
    // The text of edit control `id` as it stands, untrimmed. The worker may call this from its
    // own thread; the implementation carries it out on the user-interface thread.
    virtual std::u16string GetDlgItemText(int id) = 0;
};
