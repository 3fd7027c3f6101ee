#include "platform/controls/ListView.h"

#include <QAbstractTableModel>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QSortFilterProxyModel>
#include <algorithm>
#include <utility>

#include "platform/controls/ImageList.h"

namespace velmoran::controls {

class ListModel : public QAbstractTableModel {
public:
    struct Row {
        QString text;
        int image = 0;
        std::vector<QString> subItems;  // columns 1 and up; usually none
        QString toolTip;                // said after the text in the row's tooltip; usually none
    };

    explicit ListModel(QObject* parent) : QAbstractTableModel(parent) {}

    int rowCount(const QModelIndex& parent = {}) const override {
        // Zero below a valid parent keeps the table flat; otherwise every row would seem to have
        // children of its own.
        return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
    }
    int columnCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : static_cast<int>(m_headings.size());
    }

    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid()) {
            return {};
        }
        const Row& row = m_rows[static_cast<std::size_t>(index.row())];
        switch (role) {
            case Qt::DisplayRole:
                return Text(index.row(), index.column());
            case Qt::ToolTipRole:  // the whole text where the column shows only part of it
                if (index.column() == 0 && !row.toolTip.isEmpty())
                    return row.text + u'\n' + row.toolTip;
                return Text(index.row(), index.column());
            case Qt::DecorationRole:
                if (index.column() == 0 && m_images != nullptr) {
                    QPixmap image = m_images->Image(row.image);
                    if (!image.isNull()) {
                        return image;
                    }
                }
                return {};
            case Qt::TextAlignmentRole:
                return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
            default:
                return {};
        }
    }

    QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
        if (orientation != Qt::Horizontal || section < 0 ||
            section >= static_cast<int>(m_headings.size())) {
            return {};
        }
        if (role == Qt::DisplayRole) {
            return m_headings[static_cast<std::size_t>(section)];
        }
        if (role == Qt::TextAlignmentRole) {
            return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
        }
        return {};
    }

    Qt::ItemFlags flags(const QModelIndex& index) const override {
        return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren
                               : Qt::NoItemFlags;
    }

    QString Text(int row, int column) const {
        const QString* text = TextRef(row, column);
        return text != nullptr ? *text : QString();
    }

    // Points into m_rows, so the result holds only until the rows or their texts change. Null
    // means that nothing is stored for the cell: column 3 of a row with one sub-item looks for
    // subItems[2] and finds none.
    const QString* TextRef(int row, int column) const {
        if (row < 0 || row >= static_cast<int>(m_rows.size()) || column < 0) {
            return nullptr;
        }
        const Row& entry = m_rows[static_cast<std::size_t>(row)];
        if (column == 0) {
            return &entry.text;
        }
        const auto sub = static_cast<std::size_t>(column - 1);
        return sub < entry.subItems.size() ? &entry.subItems[sub] : nullptr;
    }

    int InsertColumn(int column, const QString& heading) {
        // A position past the end becomes an append: 9 with two headings turns into 2. The
        // position used is returned because ListView::InsertColumn sizes that header section.
        column = std::clamp(column, 0, static_cast<int>(m_headings.size()));
        beginInsertColumns({}, column, column);
        m_headings.insert(m_headings.begin() + column, heading);
        // Sub-items move with their columns, as on Windows where the new column is empty.
        if (column > 0) {
            for (Row& row : m_rows) {
                const auto at = static_cast<std::size_t>(column - 1);
                // With sub-items {a, b}, a new column 1 puts an empty text in front of a. A row
                // with nothing stored at or beyond the new column is left alone, since missing
                // entries already read as empty.
                if (at < row.subItems.size()) {
                    row.subItems.insert(row.subItems.begin() + static_cast<std::ptrdiff_t>(at),
                                        QString());
                }
            }
        }
        endInsertColumns();
        return column;
    }

    QString Heading(int column) const {
        return column >= 0 && column < static_cast<int>(m_headings.size())
                   ? m_headings[static_cast<std::size_t>(column)]
                   : QString();
    }

    // A position outside 0 to the row count appends; ListView::InsertItem passes -1 for this.
    // Returns the position actually used.
    int InsertRow(int row, Row entry) {
        const int count = static_cast<int>(m_rows.size());
        if (row < 0 || row > count) {
            row = count;
        }
        beginInsertRows({}, row, row);
        m_rows.insert(m_rows.begin() + row, std::move(entry));
        endInsertRows();
        return row;
    }

    void AppendRows(std::vector<Row> rows) {
        if (rows.empty()) {
            return;
        }
        if (m_rows.empty()) {
            // One reset is the cheapest change for the views when the list starts empty.
            beginResetModel();
            m_rows = std::move(rows);
            endResetModel();
            return;
        }
        const int first = static_cast<int>(m_rows.size());
        // The last row announced is inclusive: three rows added to five are rows 5 to 7.
        beginInsertRows({}, first, first + static_cast<int>(rows.size()) - 1);
        m_rows.insert(m_rows.end(), std::make_move_iterator(rows.begin()),
                      std::make_move_iterator(rows.end()));
        endInsertRows();
    }

    bool SetText(int row, int column, const QString& text) {
        if (row < 0 || row >= static_cast<int>(m_rows.size()) || column < 0) {
            return false;
        }
        Row& entry = m_rows[static_cast<std::size_t>(row)];
        if (column == 0) {
            entry.text = text;
        } else {
            const auto sub = static_cast<std::size_t>(column - 1);
            // The vector grows just far enough: setting column 3 on a row without sub-items makes
            // three entries, the first two empty.
            if (entry.subItems.size() <= sub) {
                entry.subItems.resize(sub + 1);
            }
            entry.subItems[sub] = text;
        }
        // A text can be stored for a column that has no heading yet. The index is then invalid and
        // nothing is announced, as no view shows that cell.
        const QModelIndex changed = index(row, column);
        if (changed.isValid()) {
            Q_EMIT dataChanged(changed, changed);
        }
        return true;
    }

    // Both ends are inclusive, hence the + 1 for erase, which wants the position after the last
    // row. A bad range changes nothing and returns false.
    bool RemoveRows(int first, int last) {
        if (first < 0 || last >= static_cast<int>(m_rows.size()) || first > last) {
            return false;
        }
        beginRemoveRows({}, first, last);
        m_rows.erase(m_rows.begin() + first, m_rows.begin() + last + 1);
        endRemoveRows();
        return true;
    }

    // Keeps the rows whose flag in `remove` is false, in order, with one reset.
    void Compact(const std::vector<bool>& remove) {
        // Needs one flag for each row. Kept rows slide down over removed ones in a single pass:
        // with the flags false, true, false, row 2 moves into slot 1 and the list is cut to two
        // rows. The test kept != i avoids moving a row onto itself. As with any model reset, views
        // lose their selection.
        beginResetModel();
        std::size_t kept = 0;
        for (std::size_t i = 0; i < m_rows.size(); ++i) {
            if (!remove[i]) {
                if (kept != i) {
                    m_rows[kept] = std::move(m_rows[i]);
                }
                ++kept;
            }
        }
        m_rows.resize(kept);
        endResetModel();
    }

    bool Clear() {
        beginResetModel();
        m_rows.clear();
        // Clearing alone keeps the vector's capacity; this asks for the memory of a long list to
        // be given back.
        m_rows.shrink_to_fit();
        endResetModel();
        return true;
    }

    // Only the pointer is kept, so the image list must live for as long as it is set here; null
    // turns the icons off. The test below is needed because a model without rows or columns has no
    // valid index to announce.
    void SetImages(const ImageList* images) {
        m_images = images;
        if (!m_rows.empty() && !m_headings.empty()) {
            Q_EMIT dataChanged(index(0, 0), index(static_cast<int>(m_rows.size()) - 1, 0),
                               {Qt::DecorationRole});
        }
    }

private:
    std::vector<QString> m_headings;
    std::vector<Row> m_rows;
    const ImageList* m_images = nullptr;
};

namespace {

// Above this many runs of neighbouring rows, one reset beats a removal per run.
constexpr std::size_t kMaxRunsRemovedOneByOne = 32;

// The input must ascend without repeats, since a row joins the last run only when it is exactly
// one higher: 2, 3, 4, 7 gives (2, 4) and (7, 7).
std::vector<std::pair<int, int>> Runs(const std::vector<int>& ascendingRows) {
    std::vector<std::pair<int, int>> runs;
    for (int row : ascendingRows) {
        if (!runs.empty() && runs.back().second + 1 == row) {
            runs.back().second = row;
        } else {
            runs.emplace_back(row, row);
        }
    }
    return runs;
}

}  // namespace

ListView::ListView(QWidget* parent)
    : QTreeView(parent), m_model(new ListModel(this)), m_proxy(new QSortFilterProxyModel(this)) {
    m_proxy->setSourceModel(m_model);
    m_proxy->setFilterCaseSensitivity(Qt::CaseInsensitive);
    m_proxy->setFilterKeyColumn(-1);
    m_proxy->setSortCaseSensitivity(Qt::CaseInsensitive);
    m_proxy->setSortRole(Qt::DisplayRole);
    setModel(m_proxy);
    for (auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved}) {
        connect(m_proxy, signal, this, [this] { Q_EMIT ShownRowsChanged(); });
    }
    connect(m_proxy, &QAbstractItemModel::modelReset, this, [this] { Q_EMIT ShownRowsChanged(); });
    connect(m_proxy, &QAbstractItemModel::layoutChanged, this,
            [this] { Q_EMIT ShownRowsChanged(); });
    setRootIsDecorated(false);
    setItemsExpandable(false);
    setUniformRowHeights(true);
    setSortingEnabled(false);
    setAllColumnsShowFocus(false);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setIconSize(QSize(16, 16));
    // The last column fills the list's width, and a text too long for it loses its middle, not
    // its end (where an error entry gives its reason).
    header()->setStretchLastSection(true);
    setTextElideMode(Qt::ElideMiddle);
    header()->setSectionsMovable(false);
    header()->setSectionsClickable(true);
    header()->setSortIndicatorShown(false);
    header()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    connect(header(), &QHeaderView::sectionClicked, this,
            [this](int column) { OnHeadingClicked(column); });
    ShowInactiveSelection();
}

void ListView::ShowInactiveSelection() {
    // "Copy" and "Remove" act on the selection whether the list has the focus or not, so it
    // stays in sight: half the highlight over the list's ground, with the ordinary text, which
    // reads in light and dark palettes alike and still tells the focused list from the others.
    QPalette colours = palette();
    const QColor highlight = colours.color(QPalette::Active, QPalette::Highlight);
    const QColor base = colours.color(QPalette::Active, QPalette::Base);
    const QColor pale((highlight.red() + base.red()) / 2, (highlight.green() + base.green()) / 2,
                      (highlight.blue() + base.blue()) / 2);
    colours.setColor(QPalette::Inactive, QPalette::Highlight, pale);
    colours.setColor(QPalette::Inactive, QPalette::HighlightedText,
                     colours.color(QPalette::Active, QPalette::Text));
    m_settingPalette = true;
    setPalette(colours);
    m_settingPalette = false;
}

void ListView::changeEvent(QEvent* event) {
    QTreeView::changeEvent(event);
    // A new palette (a dark one, say) brings its own highlight to pale.
    if (event->type() == QEvent::PaletteChange && !m_settingPalette) {
        ShowInactiveSelection();
    }
}

ListView::~ListView() = default;

int ListView::InsertColumn(int column, const QString& heading, int /*format*/, int widthPixels) {
    if (column < 0) {
        return -1;
    }
    const int inserted = m_model->InsertColumn(column, heading);
    if (m_fillSingleColumn && m_model->columnCount() == 1) {
        header()->setSectionResizeMode(0, QHeaderView::Stretch);
    } else {
        // Without a section number this sets the mode of all sections, so a lone column that was
        // stretched becomes resizable again once a second one arrives.
        header()->setSectionResizeMode(QHeaderView::Interactive);
        header()->resizeSection(inserted, widthPixels);
    }
    return inserted;
}

int ListView::GetHeaderItemCount() const {
    return m_model->columnCount();
}

QString ListView::GetHeaderItemText(int column) const {
    return m_model->Heading(column);
}

int ListView::InsertItem(int row, const QString& text, int image) {
    const int source = row >= 0 && row < GetItemCount() ? SourceRow(row) : -1;
    const int inserted = m_model->InsertRow(source, ListModel::Row{text, image, {}, {}});
    return m_identity ? inserted : m_proxy->mapFromSource(m_model->index(inserted, 0)).row();
}

void ListView::InsertItems(const std::vector<QString>& texts, int image) {
    std::vector<ListModel::Row> rows;
    rows.reserve(texts.size());
    for (const QString& text : texts) {
        rows.push_back(ListModel::Row{text, image, {}, {}});
    }
    m_model->AppendRows(std::move(rows));
}

void ListView::InsertItems(const std::vector<std::u16string>& texts, int image) {
    std::vector<ListModel::Row> rows;
    rows.reserve(texts.size());
    for (const std::u16string& text : texts) {
        rows.push_back(ListModel::Row{QString::fromStdU16String(text), image, {}, {}});
    }
    m_model->AppendRows(std::move(rows));
}

void ListView::InsertItems(const std::vector<std::u16string>& texts,
                           const std::vector<std::u16string>& toolTips, int image) {
    std::vector<ListModel::Row> rows;
    rows.reserve(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        rows.push_back(ListModel::Row{
            QString::fromStdU16String(texts[i]),
            image,
            {},
            i < toolTips.size() ? QString::fromStdU16String(toolTips[i]) : QString()});
    }
    m_model->AppendRows(std::move(rows));
}

int ListView::GetItemCount() const {
    return m_identity ? m_model->rowCount() : m_proxy->rowCount();
}

int ListView::TotalItemCount() const {
    return m_model->rowCount();
}

// Without a filter or sort the row is returned unchecked, so the model methods that take the
// result must do their own range check, as TextRef and SetText do. Otherwise a row that is not
// shown gives -1, which those methods reject.
int ListView::SourceRow(int row) const {
    if (m_identity) {
        return row;
    }
    if (row < 0 || row >= m_proxy->rowCount()) {
        return -1;
    }
    return m_proxy->mapToSource(m_proxy->index(row, 0)).row();
}

QString ListView::GetItemText(int row, int column) const {
    return m_model->Text(SourceRow(row), column);
}

std::u16string_view ListView::GetItemTextView(int row, int column) const {
    const QString* text = m_model->TextRef(SourceRow(row), column);
    if (text == nullptr) {
        return {};
    }
    // QChar holds one 16-bit code unit, so the stored text can be viewed as char16_t. The view
    // refers to the string inside the model's row and keeps nothing alive.
    return {reinterpret_cast<const char16_t*>(text->constData()),
            static_cast<std::size_t>(text->size())};
}

bool ListView::SetItemText(int row, int column, const QString& text) {
    return m_model->SetText(SourceRow(row), column, text);
}

void ListView::DeleteItems(const std::vector<int>& ascendingRows) {
    const int shown = GetItemCount();
    const int count = m_model->rowCount();
    std::vector<int> rows;
    rows.reserve(ascendingRows.size());
    for (int row : ascendingRows) {
        // Drops rows out of range and rows that do not ascend, so Runs gets the input it needs: 1,
        // 1, 4, 9 in a list of five becomes 1, 4.
        if (row >= 0 && row < shown && (rows.empty() || rows.back() < row)) {
            rows.push_back(row);
        }
    }
    if (!m_identity) {
        // Shown rows in order are not the model's rows in order once sorted.
        for (int& row : rows) {
            // All rows are translated before the first removal, because a removal would shift the
            // shown numbers that are still to be looked up.
            row = SourceRow(row);
        }
        std::sort(rows.begin(), rows.end());
    }
    const auto runs = Runs(rows);
    if (runs.size() <= kMaxRunsRemovedOneByOne) {
        // Goes from the last run to the first, so the numbers of the runs still to come stay
        // right. With (1, 2) and (5, 5), removing 1 to 2 first would turn row 5 into row 3.
        for (auto run = runs.rbegin(); run != runs.rend(); ++run) {
            m_model->RemoveRows(run->first, run->second);
        }
        return;
    }
    // The flags cover the model's rows, hidden ones included, because Compact walks all of them;
    // that is why the size is count and not shown.
    std::vector<bool> remove(static_cast<std::size_t>(count), false);
    for (int row : rows) {
        remove[static_cast<std::size_t>(row)] = true;
    }
    m_model->Compact(remove);
}

bool ListView::DeleteAllItems() {
    return m_model->Clear();
}

int ListView::GetNextItem(int start, int flags) const {
    // The search begins after the start row, so passing each result back in as the next start
    // walks the list; -1 begins at row 0.
    const int first = std::max(start + 1, 0);
    if (first >= GetItemCount()) {
        return -1;
    }
    if ((flags & LVNI_SELECTED) == 0) {
        return first;
    }
    // Selection ranges come in no fixed order, so all are looked at and the lowest match wins.
    // With start 4 and the ranges 8 to 9 and 3 to 6, first is 5; the candidates are 8 and then 5,
    // and 5 is returned.
    int best = -1;
    const QItemSelection selection = selectionModel()->selection();
    for (const QItemSelectionRange& range : selection) {
        if (range.bottom() < first) {
            continue;
        }
        const int candidate = std::max(range.top(), first);
        if (best < 0 || candidate < best) {
            best = candidate;
        }
    }
    return best;
}

// Sorts the ranges and uses next to skip rows already listed, so overlapping ranges give no
// repeats. From 5 to 6 and 2 to 5, the sorted first range adds 2 to 5 and sets next to 6, and the
// second adds only 6. The result can go straight to DeleteItems.
std::vector<int> ListView::GetSelectedRows() const {
    std::vector<std::pair<int, int>> ranges;
    const QItemSelection selection = selectionModel()->selection();
    for (const QItemSelectionRange& range : selection) {
        ranges.emplace_back(range.top(), range.bottom());
    }
    std::sort(ranges.begin(), ranges.end());
    std::vector<int> rows;
    int next = 0;  // rows below this one are in `rows` already
    for (const auto& [top, bottom] : ranges) {
        for (int row = std::max(top, next); row <= bottom; ++row) {
            rows.push_back(row);
        }
        next = std::max(next, bottom + 1);
    }
    return rows;
}

int ListView::GetSelectedCount() const {
    // Builds the whole row list to count it, so keep the result instead of calling this in a loop.
    return static_cast<int>(GetSelectedRows().size());
}

void ListView::SetItemSelected(int row, bool selected) {
    const QModelIndex item = m_proxy->index(row, 0);
    if (!item.isValid()) {
        return;
    }
    // Rows widens the change from column 0 to the whole row. Without a Clear flag, the selection
    // of other rows stays as it is.
    selectionModel()->select(
        item, (selected ? QItemSelectionModel::Select : QItemSelectionModel::Deselect) |
                  QItemSelectionModel::Rows);
}

int ListView::HitTest(const QPoint& viewportPos) const {
    const QModelIndex item = indexAt(viewportPos);
    return item.isValid() ? item.row() : -1;
}

void ListView::SetImageList(const ImageList* images, int kind) {
    if (kind == LVSIL_SMALL) {
        m_model->SetImages(images);
    }
}

void ListView::SetFillSingleColumn(bool fill) {
    // Remembered even when there is no column yet, because InsertColumn reads it when the first
    // one is added.
    m_fillSingleColumn = fill;
    if (m_model->columnCount() == 1) {
        header()->setSectionResizeMode(0, fill ? QHeaderView::Stretch : QHeaderView::Interactive);
    }
}

void ListView::SetFilterText(const QString& text) {
    if (text == m_filterText) {
        return;
    }
    m_filterText = text;
    // Set before the proxy changes: its signals arrive during the call below, and a
    // ShownRowsChanged handler may ask for rows by number, which goes through this flag.
    m_identity = m_filterText.isEmpty() && m_sortColumn < 0;
    // A fixed string is matched literally, so a dot or star in the text has no special meaning.
    m_proxy->setFilterFixedString(text);
}

void ListView::SortByColumn(int column, Qt::SortOrder order) {
    // A column out of range counts as a request for no sorting, not as an error.
    if (column < 0 || column >= m_model->columnCount()) {
        column = -1;
    }
    m_sortColumn = column;
    m_sortOrder = order;
    m_identity = m_sortColumn < 0 && m_filterText.isEmpty();
    // Column -1 makes the proxy go back to the order of the model's rows. As in SetFilterText,
    // m_identity is already up to date when the proxy's signals arrive.
    m_proxy->sort(column, order);
    header()->setSortIndicatorShown(column >= 0);
    if (column >= 0) {
        header()->setSortIndicator(column, order);
    }
}

// Clicks on heading 2 give ascending, descending, then unsorted; that last step leaves
// m_sortColumn at -1, so the next click starts again at ascending. Another heading starts at
// ascending too.
void ListView::OnHeadingClicked(int column) {
    if (column != m_sortColumn) {
        SortByColumn(column, Qt::AscendingOrder);
    } else if (m_sortOrder == Qt::AscendingOrder) {
        SortByColumn(column, Qt::DescendingOrder);
    } else {
        SortByColumn(-1, Qt::AscendingOrder);
    }
}

// The current row counts only if it is selected and at least partly in view; otherwise the menu
// could open away from the list or beside a row it does not act on. The bottom left corner keeps
// the row itself uncovered.
QPoint ListView::MenuPoint() const {
    const QModelIndex current = currentIndex();
    if (current.isValid() && selectionModel()->isSelected(current)) {
        const QRect rect = visualRect(current);
        if (viewport()->rect().intersects(rect)) {
            return viewport()->mapToGlobal(rect.bottomLeft());
        }
    }
    return viewport()->mapToGlobal(QPoint(0, 0));
}

// Handled keys are accepted and do not reach QTreeView; the rest, such as the arrow keys, must go
// on to it for moving and selecting. Delete and Menu count only without modifiers, so Shift+Delete
// raises no request here.
void ListView::keyPressEvent(QKeyEvent* event) {
    if (event->matches(QKeySequence::Copy)) {
        Q_EMIT CopyKeyPressed();
        event->accept();
        return;
    }
    if (event->key() == Qt::Key_Delete && event->modifiers() == Qt::NoModifier) {
        Q_EMIT DeleteKeyPressed();
        event->accept();
        return;
    }
    if ((event->key() == Qt::Key_Menu && event->modifiers() == Qt::NoModifier) ||
        (event->key() == Qt::Key_F10 && event->modifiers() == Qt::ShiftModifier)) {
        Q_EMIT MenuKeyPressed(MenuPoint());
        event->accept();
        return;
    }
    QTreeView::keyPressEvent(event);
}

void ListView::contextMenuEvent(QContextMenuEvent* event) {
    // The window system turns an unused Menu key into this event; the mouse has its own path.
    if (event->reason() == QContextMenuEvent::Keyboard) {
        Q_EMIT MenuKeyPressed(MenuPoint());
        event->accept();
        return;
    }
    QTreeView::contextMenuEvent(event);
}

void ListView::mouseReleaseEvent(QMouseEvent* event) {
    // The base class goes first so that the view has finished with the release before a
    // RightClicked handler runs, which may open a menu and block until it closes.
    QTreeView::mouseReleaseEvent(event);
    if (event->button() == Qt::RightButton) {
        Q_EMIT RightClicked(event->globalPosition().toPoint());
    }
}

}  // namespace velmoran::controls
