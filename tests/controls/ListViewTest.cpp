// The control layer's list view, tab control, image list and popup menu, driven as a user
// drives them (QTest clicks and keys on real widgets, offscreen).
#include <gtest/gtest.h>

#include <QApplication>
#include <QHeaderView>
#include <QImage>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QSignalSpy>
#include <QTabBar>
#include <QTest>
#include <QTimer>
#include <memory>

#include "platform/controls/ImageList.h"
#include "platform/controls/ListView.h"
#include "platform/controls/PopupMenu.h"
#include "platform/controls/TabControl.h"
#include "res/DialogTemplates.h"

namespace velmoran::controls {
namespace {

// A shown list of `rows` items "row 0", "row 1", ... under one column.
std::unique_ptr<ListView> MakeList(int rows) {
    auto list = std::make_unique<ListView>();
    // Tall enough for the rows the tests click, and 100 pixels wider than the column, which leaves
    // the blank strip that the hit test probes.
    list->resize(400, 600);
    list->InsertColumn(0, QStringLiteral("ExchangeDN"), LVCFMT_LEFT, 300);
    std::vector<QString> texts;
    for (int i = 0; i < rows; ++i) {
        texts.push_back(QStringLiteral("row %1").arg(i));
    }
    list->InsertItems(texts);
    list->show();
    // Row rectangles and mouse clicks need a window that is laid out and on screen. This is EXPECT
    // and not ASSERT because the fatal macros return without a value, which a function returning a
    // list cannot do.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(list.get()));
    return list;
}

// The point is in viewport coordinates, as HitTest and the simulated clicks expect.
QPoint RowCentre(const ListView& list, int row) {
    return list.visualRect(list.model()->index(row, 0)).center();
}

void Click(ListView& list, int row, Qt::KeyboardModifiers modifiers = {},
           Qt::MouseButton button = Qt::LeftButton) {
    // The click goes to the viewport, the child widget in which an item view receives its mouse
    // events.
    QTest::mouseClick(list.viewport(), button, modifiers, RowCentre(list, row));
}

// Walks the selection as a Windows list view caller does: -1 starts before row 0, and each row
// found is the exclusive start of the next search. If the search included its start, the loop
// would never end.
std::vector<int> WalkSelection(const ListView& list) {
    std::vector<int> rows;
    for (int row = list.GetNextItem(-1, LVNI_SELECTED); row >= 0;
         row = list.GetNextItem(row, LVNI_SELECTED)) {
        rows.push_back(row);
    }
    return rows;
}

std::vector<QString> Texts(const ListView& list) {
    std::vector<QString> texts;
    for (int row = 0; row < list.GetItemCount(); ++row) {
        texts.push_back(list.GetItemText(row, 0));
    }
    return texts;
}

TEST(ListView, SelectionReadsBackInIndexOrderWhateverTheClickOrder) {
    auto list = MakeList(12);
    Click(*list, 5);
    Click(*list, 2, Qt::ControlModifier);
    Click(*list, 9, Qt::ControlModifier);
    EXPECT_EQ(list->GetSelectedRows(), (std::vector<int>{2, 5, 9}));
    EXPECT_EQ(WalkSelection(*list), (std::vector<int>{2, 5, 9}));
    EXPECT_EQ(list->GetSelectedCount(), 3);

    // Shift extends a range from the last click; overlapping ranges give each row once.
    Click(*list, 11, Qt::ShiftModifier | Qt::ControlModifier);
    // Row 10 already lies in the range 9 to 11 that the click added, so selecting it again must
    // not list it twice.
    list->SetItemSelected(10, true);
    EXPECT_EQ(list->GetSelectedRows(), (std::vector<int>{2, 5, 9, 10, 11}));
    EXPECT_EQ(WalkSelection(*list), (std::vector<int>{2, 5, 9, 10, 11}));

    // A plain click starts again.
    Click(*list, 7);
    EXPECT_EQ(WalkSelection(*list), (std::vector<int>{7}));
    // GetNextItem without the selected flag walks every item.
    EXPECT_EQ(list->GetNextItem(-1, LVNI_ALL), 0);
    // The search starts after the given row, so 10 gives 11, and 11, the last of twelve rows,
    // gives -1.
    EXPECT_EQ(list->GetNextItem(10, LVNI_ALL), 11);
    EXPECT_EQ(list->GetNextItem(11, LVNI_ALL), -1);
}

TEST(ListView, RightClickSelectsLikeAListViewAndReportsWhereItWent) {
    auto list = MakeList(10);
    QSignalSpy rightClicks(list.get(), &ListView::RightClicked);
    Click(*list, 1);
    Click(*list, 3, Qt::ControlModifier);

    // On a selected row the selection stays as it is.
    Click(*list, 3, {}, Qt::RightButton);
    EXPECT_EQ(list->GetSelectedRows(), (std::vector<int>{1, 3}));
    ASSERT_EQ(rightClicks.count(), 1);
    // The signal carries a global position, ready for placing a menu. Mapping it back into the
    // viewport and hitting row 3 shows that it is the spot clicked.
    const QPoint global = rightClicks.at(0).at(0).toPoint();
    EXPECT_EQ(list->HitTest(list->viewport()->mapFromGlobal(global)), 3);

    // On another row only that row is selected.
    Click(*list, 6, {}, Qt::RightButton);
    EXPECT_EQ(list->GetSelectedRows(), (std::vector<int>{6}));
    EXPECT_EQ(rightClicks.count(), 2);
}

TEST(ListView, HitTestFindsRowsOnlyUnderTheirText) {
    auto list = MakeList(3);
    EXPECT_EQ(list->HitTest(RowCentre(*list, 0)), 0);
    EXPECT_EQ(list->HitTest(RowCentre(*list, 2)), 2);
    const QRect last = list->visualRect(list->model()->index(2, 0));
    EXPECT_EQ(list->HitTest(QPoint(last.center().x(), last.bottom() + 40)), -1);  // below rows
    // 20 pixels past the 300 pixel column is still inside the 400 pixel list, so this is blank
    // space level with a row, not a point outside the widget.
    EXPECT_EQ(list->HitTest(QPoint(last.right() + 20, last.center().y())), -1);   // right of column
    EXPECT_EQ(list->HitTest(QPoint(10, -5)), -1);                                 // over the header
    auto empty = MakeList(0);
    EXPECT_EQ(empty->HitTest(QPoint(10, 10)), -1);
    EXPECT_EQ(empty->GetNextItem(-1, LVNI_SELECTED), -1);
    EXPECT_EQ(empty->GetNextItem(-1, LVNI_ALL), -1);
}

TEST(ListView, DeletingRowsKeepsTheOthersInOrder) {
    struct Case {
        const char* name;
        int rows;
        std::vector<int> remove;
    };
    std::vector<int> everyOther;  // many separate runs
    // Removes rows 0, 2 and so on up to 198, 100 rows with no two adjacent. Of 201 rows the odd
    // ones and row 200 remain, 101 in all.
    for (int row = 0; row < 200; row += 2) {
        everyOther.push_back(row);
    }
    const Case cases[] = {
        {"one", 10, {4}},
        {"several apart", 10, {0, 2, 3, 9}},
        {"all", 5, {0, 1, 2, 3, 4}},
        {"none", 5, {}},
        {"many runs", 201, everyOther},
        {"out of range and repeats ignored", 6, {-1, 1, 1, 5, 6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto list = MakeList(c.rows);
        // Built by membership alone, so repeated and out-of-range indexes make no difference:
        // removing -1, 1, 1, 5 and 6 from six rows leaves 0, 2, 3 and 4.
        std::vector<QString> expected;
        for (int row = 0; row < c.rows; ++row) {
            if (std::find(c.remove.begin(), c.remove.end(), row) == c.remove.end()) {
                expected.push_back(QStringLiteral("row %1").arg(row));
            }
        }
        // Selecting the doomed rows first gives the last check its meaning: the selection must go
        // with them and not slide onto the rows that move up.
        for (int row : c.remove) {
            list->SetItemSelected(row, true);
        }
        list->DeleteItems(c.remove);
        EXPECT_EQ(Texts(*list), expected);
        EXPECT_EQ(list->model()->rowCount(), static_cast<int>(expected.size()));
        EXPECT_EQ(list->GetNextItem(-1, LVNI_SELECTED), -1);
    }
}

TEST(ListView, DeleteAllKeepsTheColumns) {
    auto list = MakeList(4);
    EXPECT_TRUE(list->DeleteAllItems());
    EXPECT_EQ(list->GetItemCount(), 0);
    EXPECT_EQ(list->GetHeaderItemCount(), 1);
    EXPECT_EQ(list->GetHeaderItemText(0), QStringLiteral("ExchangeDN"));
}

TEST(ListView, ColumnsItemsAndSubItems) {
    ListView list;
    EXPECT_EQ(list.GetHeaderItemCount(), 0);
    EXPECT_EQ(list.GetHeaderItemText(0), QString());
    // Items can exist before any column, as in a Windows list view.
    list.InsertItems(std::vector<std::u16string>{u"b", u"c"});
    EXPECT_EQ(list.InsertItem(0, QStringLiteral("a")), 0);
    // An index past the end is clamped, and the return value is the row really used: a, b and c
    // are there already, so 99 becomes 3.
    EXPECT_EQ(list.InsertItem(99, QStringLiteral("d")), 3);
    EXPECT_EQ(list.InsertColumn(0, QStringLiteral("ExchangeDN -Error"), LVCFMT_LEFT, 600), 0);
    EXPECT_EQ(list.InsertColumn(1, QStringLiteral("Second"), LVCFMT_LEFT, 80), 1);
    // A negative column index is refused with -1, and the count below stays at 2.
    EXPECT_EQ(list.InsertColumn(-1, QStringLiteral("bad"), LVCFMT_LEFT, 80), -1);
    EXPECT_EQ(list.GetHeaderItemCount(), 2);
    EXPECT_EQ(list.GetHeaderItemText(0), QStringLiteral("ExchangeDN -Error"));
    EXPECT_EQ(list.header()->sectionSize(0), 600);
    // The role also holds vertical alignment, so the mask leaves just the horizontal part to
    // compare.
    EXPECT_EQ(
        list.model()->headerData(0, Qt::Horizontal, Qt::TextAlignmentRole).value<Qt::Alignment>() &
            Qt::AlignHorizontal_Mask,
        Qt::AlignLeft);
    EXPECT_TRUE(list.SetItemText(2, 1, QStringLiteral("sub")));
    EXPECT_FALSE(list.SetItemText(9, 0, QStringLiteral("x")));
    EXPECT_EQ(Texts(list), (std::vector<QString>{QStringLiteral("a"), QStringLiteral("b"),
                                                 QStringLiteral("c"), QStringLiteral("d")}));
    EXPECT_EQ(list.GetItemText(2, 1), QStringLiteral("sub"));
    EXPECT_EQ(list.GetItemText(1, 1), QString());
    EXPECT_EQ(list.GetItemText(9, 0), QString());
    // A bulk insert onto a list with rows appends after them.
    list.InsertItems(std::vector<QString>{QStringLiteral("e"), QStringLiteral("f")});
    EXPECT_EQ(list.GetItemCount(), 6);
    EXPECT_EQ(list.GetItemText(5, 0), QStringLiteral("f"));
}

TEST(ListView, NoLabelEditing) {
    auto list = MakeList(3);
    // Double click and F2 are the usual ways to start editing in an item view; an editor would
    // appear as a line edit inside the viewport.
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, RowCentre(*list, 1));
    QTest::keyClick(list.get(), Qt::Key_F2);
    EXPECT_EQ(list->viewport()->findChild<QLineEdit*>(), nullptr);  // no editor opened
    EXPECT_EQ(list->GetItemText(1, 0), QStringLiteral("row 1"));
}

TEST(ImageList, WhiteBecomesTransparentAndRowsShowImageZero) {
    // Two 16 pixel images side by side: a blue square from 4 to 11 on white, then solid red.
    QImage strip(32, 16, QImage::Format_RGB32);
    strip.fill(Qt::white);
    // Each painter is a temporary that ends with its statement. Only one may be active on an image
    // at a time, and painting has to be finished before the strip becomes a pixmap.
    QPainter(&strip).fillRect(4, 4, 8, 8, Qt::blue);
    QPainter(&strip).fillRect(16, 0, 16, 16, Qt::red);
    ImageList images;
    ASSERT_TRUE(images.Create(QPixmap::fromImage(strip), 16, 1, Qt::white));
    ASSERT_EQ(images.GetImageCount(), 2);
    const QImage first = images.Image(0).toImage().convertToFormat(QImage::Format_ARGB32);
    EXPECT_EQ(qAlpha(first.pixel(0, 0)), 0);
    EXPECT_EQ(first.pixel(8, 8), QColor(Qt::blue).rgba());
    EXPECT_TRUE(images.Image(2).isNull());
    EXPECT_FALSE(ImageList().Create(QPixmap(), 16, 1, Qt::white));

    auto list = MakeList(2);
    EXPECT_FALSE(list->model()->index(0, 0).data(Qt::DecorationRole).isValid());
    list->SetImageList(&images, LVSIL_SMALL);
    // Row 1 is read on purpose: it must show the blue of image 0, where an image picked by row
    // number would be red.
    const QPixmap shown = list->model()->index(1, 0).data(Qt::DecorationRole).value<QPixmap>();
    EXPECT_EQ(shown.size(), QSize(16, 16));
    EXPECT_EQ(shown.toImage().convertToFormat(QImage::Format_ARGB32).pixel(8, 8),
              QColor(Qt::blue).rgba());
}

TEST(TabControl, OnlyTheUserChangesTheSelectionWithANotification) {
    TabControl tabs;
    tabs.resize(400, 200);
    QSignalSpy changes(&tabs, &TabControl::SelChange);
    EXPECT_EQ(tabs.GetCurSel(), -1);
    tabs.InsertItem(0, QStringLiteral("OST Users"));
    tabs.InsertItem(1, QStringLiteral("Non-OST Users"));
    tabs.InsertItem(2, QStringLiteral("Errors"));
    tabs.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&tabs));
    EXPECT_EQ(tabs.GetItemCount(), 3);
    EXPECT_EQ(tabs.GetItemText(1), QStringLiteral("Non-OST Users"));
    // The first tab inserted becomes current by itself, without a notification.
    EXPECT_EQ(tabs.GetCurSel(), 0);
    EXPECT_EQ(changes.count(), 0);

    QTest::mouseClick(tabs.TabBar(), Qt::LeftButton, {}, tabs.TabBar()->tabRect(2).center());
    EXPECT_EQ(tabs.GetCurSel(), 2);
    EXPECT_EQ(changes.count(), 1);

    // SetCurSel returns the previous selection, here 2 from the click. An index out of range
    // returns -1 and leaves the current tab alone, and neither call emits SelChange.
    EXPECT_EQ(tabs.SetCurSel(1), 2);
    EXPECT_EQ(tabs.SetCurSel(7), -1);
    EXPECT_EQ(tabs.GetCurSel(), 1);
    EXPECT_EQ(changes.count(), 1);
}

// Runs `answer` on the menu once it is open, from inside its own event loop.
void AnswerMenu(std::function<void(QMenu*)> answer, bool* shown) {
    // TrackPopupMenu blocks until the menu closes, so the answer has to be queued before that
    // call. The zero timer then fires in the menu's event loop. The caller's flag is written
    // through a pointer and must still exist at that moment.
    QTimer::singleShot(0, [answer = std::move(answer), shown] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        *shown = menu != nullptr;
        if (menu != nullptr) {
            answer(menu);
        }
    });
}

TEST(PopupMenu, ReturnsTheChosenCommandOrZero) {
    PopupMenu menu;
    EXPECT_FALSE(menu.LoadMenu(res::FindMenuTemplate(999)));
    ASSERT_TRUE(menu.LoadMenu(res::FindMenuTemplate(IDR_LSTMENU)));
    QWidget owner;
    owner.show();

    struct Case {
        const char* name;
        std::function<void(QMenu*)> answer;
        int expected;
    };
    const Case cases[] = {
        {"click Remove",
         [](QMenu* open) {
             QAction* remove = open->actions().at(1);
             EXPECT_EQ(remove->text(), QStringLiteral("Remove"));
             QTest::mouseClick(open, Qt::LeftButton, {}, open->actionGeometry(remove).center());
         },
         ID_LSTMENU_REMOVE},
        {"keyboard Copy",
         [](QMenu* open) {
             EXPECT_EQ(open->actions().at(0)->text(), QStringLiteral("Copy"));
             // No entry is highlighted when the menu opens, so one Down reaches the first, Copy,
             // and Return chooses it.
             QTest::keyClick(open, Qt::Key_Down);
             QTest::keyClick(open, Qt::Key_Return);
         },
         ID_LSTMENU_COPY},
        {"dismissed", [](QMenu* open) { QTest::keyClick(open, Qt::Key_Escape); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool shown = false;
        AnswerMenu(c.answer, &shown);
        EXPECT_EQ(menu.TrackPopupMenu(0, owner.mapToGlobal(QPoint(5, 5)), &owner), c.expected);
        // Needed above all for the dismissed case, whose expected 0 would also come back if no
        // menu had opened.
        EXPECT_TRUE(shown);
    }
    // No answer is queued here, so the call has to return at once; a menu that did open would wait
    // with nobody to close it.
    EXPECT_EQ(menu.TrackPopupMenu(1, QPoint(0, 0), &owner), 0);  // no second pop-up
}

}  // namespace
}  // namespace velmoran::controls
