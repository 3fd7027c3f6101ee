#pragma once
// A list view in report style, as the Windows common control is used by Velmoran: one header,
// items with sub-item texts and a small image, extended (multiple) selection, no label editing.
// Items are addressed by row index and columns by position, so code written against the
// Windows list view reads the same here.
//
// The rows live in a vector-backed model: filling a list with many items in one InsertItems
// call is a single model change, whatever the number of rows.
//
// The list can be sorted (a click on a column heading: ascending, descending, then back to the
// order the rows were inserted in) and filtered (SetFilterText). Row indices of every
// operation below are those of the rows as shown, so reading, selecting and deleting act on
// what the user sees; TotalItemCount counts the hidden rows too.

#include <QString>
#include <QTreeView>

class QSortFilterProxyModel;
#include <string>
#include <string_view>
#include <vector>

namespace velmoran::controls {

class ImageList;
class ListModel;

// Flag values of the Windows list view that callers pass through.
constexpr int LVNI_ALL = 0x0000;
constexpr int LVNI_SELECTED = 0x0002;
constexpr int LVCFMT_LEFT = 0x0000;
constexpr int LVSIL_SMALL = 1;

class ListView : public QTreeView {
    Q_OBJECT
public:
    explicit ListView(QWidget* parent = nullptr);
    ~ListView() override;

    // Columns. Returns the new column's index, or -1. Only left alignment is offered.
    int InsertColumn(int column, const QString& heading, int format, int widthPixels);
    int GetHeaderItemCount() const;
    // Empty for a column out of range.
    QString GetHeaderItemText(int column) const;

    // Items. InsertItem puts one item at `row` (appended when out of range) and returns its
    // index; InsertItems appends all `texts` (image 0) in one model change.
    int InsertItem(int row, const QString& text, int image = 0);
    void InsertItems(const std::vector<QString>& texts, int image = 0);
    void InsertItems(const std::vector<std::u16string>& texts, int image = 0);
    // The same, each item's tooltip saying `toolTips[i]` on a line after the item's text (none
    // when empty or missing); the texts shown, copied and saved are the items' alone.
    void InsertItems(const std::vector<std::u16string>& texts,
                     const std::vector<std::u16string>& toolTips, int image = 0);
    // The rows shown (those the filter lets through).
    int GetItemCount() const;
    // Every row, shown or not.
    int TotalItemCount() const;
    // Column 0 is the item's text, higher columns its sub-items; empty when out of range.
    QString GetItemText(int row, int column) const;
    bool SetItemText(int row, int column, const QString& text);
    // The same text without a copy, valid until the list changes.
    std::u16string_view GetItemTextView(int row, int column) const;

    // Deletes the given rows (ascending, no repeats) in one model change per run of
    // neighbouring rows; the other rows keep their order.
    void DeleteItems(const std::vector<int>& ascendingRows);
    bool DeleteAllItems();

    // The first item after `start` (from the top with -1) that has every state in `flags`
    // (LVNI_ALL: any item; LVNI_SELECTED: selected), or -1.
    int GetNextItem(int start, int flags) const;
    // The selected rows in ascending order, however they were selected.
    std::vector<int> GetSelectedRows() const;
    int GetSelectedCount() const;
    void SetItemSelected(int row, bool selected);

    // The row under `viewportPos` (coordinates of viewport()), or -1 over empty space, the
    // header or outside every column.
    int HitTest(const QPoint& viewportPos) const;

    // The small images of column 0; the list does not own the image list.
    void SetImageList(const ImageList* images, int kind);

    // With `fill`, a list of one column gives it the list's whole width (whatever width it was
    // inserted with), also as the list grows; more columns keep their own widths.
    void SetFillSingleColumn(bool fill);

    // Shows only the rows with `text` in one of their cells (case ignored); empty: every row.
    void SetFilterText(const QString& text);
    // Sorts by `column` (ascending or descending), or with -1 back to insertion order. A click
    // on a heading steps through the three.
    void SortByColumn(int column, Qt::SortOrder order);

Q_SIGNALS:
    // The right mouse button went up over the list (after the press selected the row under
    // it, as a list view does before it notifies its parent).
    void RightClicked(const QPoint& globalPos);
    // The keyboard's requests: Ctrl+C (Copy), Delete (Remove), and the Menu key or Shift+F10,
    // with the point where the menu belongs (the current row, else the list's top-left corner).
    void CopyKeyPressed();
    void DeleteKeyPressed();
    void MenuKeyPressed(const QPoint& globalPos);
    // The shown rows changed in number (rows added, removed or filtered).
    void ShownRowsChanged();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    int SourceRow(int row) const;
    // The selection of a list without the focus in a paler form of the highlight.
    void ShowInactiveSelection();
    void OnHeadingClicked(int column);
    QPoint MenuPoint() const;

    ListModel* m_model;
    QSortFilterProxyModel* m_proxy;
    // Neither sorted nor filtered: shown rows are the model's rows, with no mapping to pay for.
    bool m_identity = true;
    bool m_fillSingleColumn = false;
    bool m_settingPalette = false;
    QString m_filterText;
    int m_sortColumn = -1;
    Qt::SortOrder m_sortOrder = Qt::AscendingOrder;
};

}  // namespace velmoran::controls
