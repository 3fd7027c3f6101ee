#pragma once
// The main window as the command has it: the three typed fields from the command line and the
// three result lists, filled by the scan engine's own routines through CScanWindow, with the
// column headings the engine gives them. A list is read back as the Save command reads a list
// view.

#include <string>
#include <vector>

#include "platform/com/Secret.h"
#include "report/ListReport.h"
#include "scan/ScanWindow.h"

namespace velmoran::cli {

struct ResultList {
    std::vector<std::u16string> headings;
    std::vector<std::u16string> items;
};

class CommandWindow : public CScanWindow {
public:
    CommandWindow(std::u16string server, std::u16string user, WideSecret password);
    ~CommandWindow() override;
    CommandWindow(const CommandWindow&) = delete;
    CommandWindow& operator=(const CommandWindow&) = delete;

    // The password field's text comes out as a copy the caller wipes, as a window's would.
    std::u16string GetDlgItemText(int id) override;
    bool ColumnsAdded() const override { return m_columnsAdded; }
    void SetColumnsAdded() override { m_columnsAdded = true; }
    void InsertColumn(int listId, const std::u16string& heading, int widthPixels) override;
    void DeleteAllItems(int listId) override;
    void InsertItems(int listId, const std::vector<std::u16string>& entries) override;
    // There is no progress dialog to close.
    void PostCloseToProgress() override {}

    // IDC_LIST_OST, IDC_LIST_NONOST or IDC_LIST_ERRORS.
    const ResultList& List(int listId) const;
    // Wipes the typed password once no one needs it any more.
    void ForgetPassword();

private:
    ResultList& MutableList(int listId);

    std::u16string m_server;
    std::u16string m_user;
    WideSecret m_password;
    bool m_columnsAdded = false;
    ResultList m_lists[3];
};

// One result list as the report writer reads a list view.
class ResultListSource : public ListSource {
public:
    explicit ResultListSource(const ResultList& list) : m_list(list) {}
    int ColumnCount() const override;
    std::optional<std::u16string> ColumnHeading(int column) const override;
    int ItemCount() const override;
    std::u16string_view ItemText(int item, int column) const override;

private:
    const ResultList& m_list;
};

}  // namespace velmoran::cli
