#include "cli/CommandWindow.h"

#include "platform/com/Secret.h"

namespace velmoran::cli {

CommandWindow::CommandWindow(std::u16string server, std::u16string user, WideSecret password)
    : m_server(std::move(server)), m_user(std::move(user)), m_password(std::move(password)) {}

CommandWindow::~CommandWindow() {
    ForgetPassword();
}

std::u16string CommandWindow::GetDlgItemText(int id) {
    switch (id) {
        case IDC_EDIT_SERVER:
            return m_server;
        case IDC_EDIT_USER:
            return m_user;
        case IDC_EDIT_PASSWORD:
            return std::u16string(m_password.view());
        default:
            return {};
    }
}

ResultList& CommandWindow::MutableList(int listId) {
    switch (listId) {
        case IDC_LIST_OST:
            return m_lists[0];
        case IDC_LIST_NONOST:
            return m_lists[1];
        default:
            return m_lists[2];
    }
}

const ResultList& CommandWindow::List(int listId) const {
    return const_cast<CommandWindow*>(this)->MutableList(listId);
}

void CommandWindow::InsertColumn(int listId, const std::u16string& heading, int) {
    // Position 0, as the window inserts it: the new heading, then the ones there were.
    auto& headings = MutableList(listId).headings;
    std::vector<std::u16string> columns;
    columns.reserve(headings.size() + 1);
    columns.push_back(heading);
    for (std::u16string& earlier : headings) columns.push_back(std::move(earlier));
    headings = std::move(columns);
}

void CommandWindow::DeleteAllItems(int listId) {
    MutableList(listId).items.clear();
}

void CommandWindow::InsertItems(int listId, const std::vector<std::u16string>& entries) {
    auto& items = MutableList(listId).items;
    items.insert(items.end(), entries.begin(), entries.end());
}

void CommandWindow::ForgetPassword() {
    m_password.Clear();
}

int ResultListSource::ColumnCount() const {
    return static_cast<int>(m_list.headings.size());
}

std::optional<std::u16string> ResultListSource::ColumnHeading(int column) const {
    if (column < 0 || column >= ColumnCount()) return std::nullopt;
    return m_list.headings[static_cast<std::size_t>(column)];
}

int ResultListSource::ItemCount() const {
    return static_cast<int>(m_list.items.size());
}

std::u16string_view ResultListSource::ItemText(int item, int column) const {
    // The lists have one column; a cell of another column is not there.
    if (column != 0 || item < 0 || item >= ItemCount()) return {};
    return m_list.items[static_cast<std::size_t>(item)];
}

}  // namespace velmoran::cli
