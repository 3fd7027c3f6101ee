#pragma once
// What the scan engine reads of the main window: the texts of its three edit fields, by
// control id. The main window implements it; tests use a plain table.

#include <string>

#include "scan/ControlIds.h"

class CEditFieldReader {
public:
    virtual ~CEditFieldReader() = default;
    // The text of edit control `id` as it stands, untrimmed. The worker may call this from its
    // own thread; the implementation carries it out on the user-interface thread.
    virtual std::u16string GetDlgItemText(int id) = 0;
};
