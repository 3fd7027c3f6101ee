#pragma once
// What the worker routine needs of the main window. The main window implements it; each call
// is carried out on the user-interface thread and returns once it has been (but for the close
// request, which is posted). Tests implement it with plain lists.

#include <string>
#include <vector>

#include "scan/ControlIds.h"
#include "scan/WindowFields.h"

class CScanWindow : public CEditFieldReader {
public:
    // The main window's m_bColumnsAdded; only the worker reads and sets it.
    virtual bool ColumnsAdded() const = 0;
    virtual void SetColumnsAdded() = 0;
    // Inserts a left-aligned column at position 0 of list view `listId`.
    virtual void InsertColumn(int listId, const std::u16string& heading, int widthPixels) = 0;
    virtual void DeleteAllItems(int listId) = 0;
    // Appends the entries as items (text, image 0) in one call for the whole list.
    virtual void InsertItems(int listId, const std::vector<std::u16string>& entries) = 0;
    // As InsertItems, with why each entry is where it is (the same count; empty: nothing to
    // say) for a window that can show it beside the entry. The entries stay as they are.
    virtual void InsertItemsWithCauses(int listId, const std::vector<std::u16string>& entries,
                                       const std::vector<std::u16string>& /*causes*/) {
        InsertItems(listId, entries);
    }
    // Posts WM_CLOSE to the progress dialog; does not wait.
    virtual void PostCloseToProgress() = 0;
    // After the lists are filled: why the run's first "  -Login failed." entry failed, in the
    // transport's words (empty: no such entry, or none said why).
    virtual void ShowLoginFailureCause(const std::u16string& /*cause*/) {}
};
