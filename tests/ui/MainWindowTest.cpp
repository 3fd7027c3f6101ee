// The main window driven as a user drives it: tabs, lists, context menu, Clear, Save, Verify,
// and the keys that must not close it.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QMimeData>

#include "res/images/Images.h"
#include "tests/support/TempDir.h"
#include "tests/ui/MainWindowFixture.h"
#include "tests/ui/ModalWatcher.h"
#include "ui/AboutDlg.h"
#include "ui/StatusLine.h"
#include "ui/SystemMenu.h"

namespace velmoran::testing {
namespace {

using controls::ListView;

std::vector<std::u16string> Numbered(const std::u16string& prefix, int count) {
    std::vector<std::u16string> rows;
    for (int i = 0; i < count; ++i) {
        rows.push_back(prefix + QString::number(i).toStdU16String());
    }
    return rows;
}

QPoint RowCentre(const ListView* list, int row) {
    return list->visualRect(list->model()->index(row, 0)).center();
}

void ClickRow(ListView* list, int row, Qt::KeyboardModifiers modifiers = {}) {
    QTest::mouseClick(list->viewport(), Qt::LeftButton, modifiers, RowCentre(list, row));
}

// Right-clicks `at` in the list and answers the context menu, if one opens, by choosing the
// item with `choice` (empty: dismiss). Returns the menu's item texts, or nothing without a menu.
std::optional<QStringList> RightClick(ListView* list, const QPoint& at, const QString& choice) {
    std::optional<QStringList> items;
    ModalWatcher<QMenu> user([&](QMenu* menu) {
        QStringList texts;
        QAction* chosen = nullptr;
        for (QAction* action : menu->actions()) {
            texts << action->text();
            if (action->text() == choice) chosen = action;
        }
        items = texts;
        if (chosen != nullptr) {
            QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(chosen).center());
        } else {
            QTest::keyClick(menu, Qt::Key_Escape);
        }
    });
    QTest::mouseClick(list->viewport(), Qt::RightButton, {}, at);
    // A menu that had been opened would have run inside the click.
    QCoreApplication::processEvents();
    return items;
}

TEST_F(MainWindowTest, StartsWithTheTemplateLaidOut) {
    EXPECT_EQ(m_window.windowTitle(), QStringLiteral("Velmoran"));
    EXPECT_EQ(Tabs()->GetItemCount(), 3);
    EXPECT_EQ(Tabs()->GetItemText(0), QStringLiteral("OST Users"));
    EXPECT_EQ(Tabs()->GetItemText(1), QStringLiteral("Non-OST Users"));
    EXPECT_EQ(Tabs()->GetItemText(2), QStringLiteral("Errors"));
    EXPECT_EQ(Tabs()->GetCurSel(), 0);
    const QRect tab = Tabs()->geometry();
    const QRect expected(tab.left(), tab.top() + 20, tab.width(), tab.height() - 20);
    for (int id : {IDC_LIST_OST, IDC_LIST_NONOST, IDC_LIST_ERRORS}) {
        EXPECT_EQ(List(id)->geometry(), expected) << id;
        EXPECT_EQ(List(id)->GetHeaderItemCount(), 0) << id;
        EXPECT_EQ(List(id)->GetItemCount(), 0) << id;
    }
    EXPECT_TRUE(List(IDC_LIST_OST)->isVisible());
    EXPECT_FALSE(List(IDC_LIST_NONOST)->isVisible());
    EXPECT_FALSE(List(IDC_LIST_ERRORS)->isVisible());
    EXPECT_EQ(QApplication::focusWidget(), Item(IDC_EDIT_SERVER));
    EXPECT_EQ(Item<QLineEdit>(IDC_EDIT_PASSWORD)->echoMode(), QLineEdit::Password);
    EXPECT_FALSE(m_window.windowIcon().isNull());
}

TEST_F(MainWindowTest, EachTabShowsItsOwnListOnly) {
    const int lists[] = {IDC_LIST_OST, IDC_LIST_NONOST, IDC_LIST_ERRORS};
    for (int tab : {2, 0, 1, 1, 2}) {
        SelectTab(tab);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(List(lists[i])->isVisible(), i == tab) << "tab " << tab << " list " << i;
        }
    }
}

TEST_F(MainWindowTest, ColumnsAreAddedOnceAndRowsReplacedByEachCompletedScan) {
    Fill({u"ost-a"}, {u"non-a", u"non-b"}, {u"err-a  -Login failed."});
    EXPECT_EQ(Rows(List(IDC_LIST_NONOST)),
              (std::vector<QString>{QStringLiteral("non-a"), QStringLiteral("non-b")}));
    Fill({u"ost-b", u"ost-c"}, {}, {});
    const int ids[] = {IDC_LIST_OST, IDC_LIST_NONOST, IDC_LIST_ERRORS};
    for (int tab = 0; tab < 3; ++tab) {
        const int id = ids[tab];
        SelectTab(tab);
        EXPECT_EQ(List(id)->GetHeaderItemCount(), 1) << id;
        // The one column (600 pixels wide as inserted) spans the list's whole width.
        EXPECT_EQ(List(id)->header()->sectionSize(0), List(id)->viewport()->width()) << id;
        EXPECT_EQ(List(id)->header()->sectionResizeMode(0), QHeaderView::Stretch) << id;
    }
    SelectTab(0);
    EXPECT_EQ(List(IDC_LIST_OST)->GetHeaderItemText(0), QStringLiteral("ExchangeDN"));
    EXPECT_EQ(List(IDC_LIST_NONOST)->GetHeaderItemText(0), QStringLiteral("ExchangeDN"));
    EXPECT_EQ(List(IDC_LIST_ERRORS)->GetHeaderItemText(0), QStringLiteral("ExchangeDN -Error"));
    EXPECT_EQ(Rows(List(IDC_LIST_OST)),
              (std::vector<QString>{QStringLiteral("ost-b"), QStringLiteral("ost-c")}));
    EXPECT_TRUE(Rows(List(IDC_LIST_NONOST)).empty());
    EXPECT_TRUE(Rows(List(IDC_LIST_ERRORS)).empty());
    EXPECT_TRUE(m_window.ColumnsAdded());
}

TEST_F(MainWindowTest, TheWorkerReadsTheFieldsAsTyped) {
    QTest::keyClicks(Item(IDC_EDIT_SERVER), QStringLiteral(" exch01.corp.example "));
    QTest::keyClicks(Item(IDC_EDIT_USER), QStringLiteral("CORP\\admin"));
    QTest::keyClicks(Item(IDC_EDIT_PASSWORD), QStringLiteral("s3cret!"));
    ScanScript script;
    Generate(script);
    SpinUntil([&] { return script.ended.load(); });
    EXPECT_EQ(script.fields[0], u" exch01.corp.example ");
    EXPECT_EQ(script.fields[1], u"CORP\\admin");
    EXPECT_EQ(script.fields[2], u"s3cret!");
    EXPECT_EQ(m_checks, 1);
}

TEST_F(MainWindowTest, CopyPutsTheHeadingAndTheSelectedRowsInListOrder) {
    Fill(Numbered(u"/o=Org/cn=ost", 12), {}, {u"/o=Org/cn=x  -Login failed."});
    ListView* ost = List(IDC_LIST_OST);
    ClickRow(ost, 5);
    ClickRow(ost, 2, Qt::ControlModifier);
    ClickRow(ost, 9, Qt::ControlModifier);
    ASSERT_TRUE(RightClick(ost, RowCentre(ost, 9), QStringLiteral("Copy")).has_value());
    const QMimeData* copied = QGuiApplication::clipboard()->mimeData();
    ASSERT_NE(copied, nullptr);
    const QString expected =
        QStringLiteral("ExchangeDN\n/o=Org/cn=ost2\n/o=Org/cn=ost5\n/o=Org/cn=ost9\n");
    EXPECT_EQ(copied->text(), expected);
    // The rows stay where they were.
    EXPECT_EQ(ost->GetItemCount(), 12);

    SelectTab(2);
    ListView* errors = List(IDC_LIST_ERRORS);
    ASSERT_TRUE(RightClick(errors, RowCentre(errors, 0), QStringLiteral("Copy")).has_value());
    EXPECT_EQ(QGuiApplication::clipboard()->text(),
              QStringLiteral("ExchangeDN -Error\n/o=Org/cn=x  -Login failed.\n"));
}

TEST_F(MainWindowTest, CopySeparatesHeadingsByTenSpacesAndCellsByFive) {
    Fill({u"a", u"b"}, {}, {});
    // A second column through the worker's interface: headings "Extra", "ExchangeDN".
    m_window.InsertColumn(IDC_LIST_OST, u"Extra", 80);
    ListView* ost = List(IDC_LIST_OST);
    ASSERT_EQ(ost->GetHeaderItemCount(), 2);
    ost->SetItemText(1, 1, QStringLiteral("b1"));
    ClickRow(ost, 0);
    ClickRow(ost, 1, Qt::ControlModifier);
    ASSERT_TRUE(RightClick(ost, RowCentre(ost, 1), QStringLiteral("Copy")).has_value());
    EXPECT_EQ(QGuiApplication::clipboard()->text(),
              QStringLiteral("Extra          ExchangeDN\na     \nb     b1\n"));
}

TEST_F(MainWindowTest, RemoveTakesEverySelectedRowAndNoOther) {
    Fill({}, Numbered(u"n", 8), {});
    SelectTab(1);
    ListView* list = List(IDC_LIST_NONOST);
    ClickRow(list, 6);
    ClickRow(list, 1, Qt::ControlModifier);
    ClickRow(list, 3, Qt::ControlModifier);
    ClickRow(list, 4, Qt::ControlModifier);
    const auto menu = RightClick(list, RowCentre(list, 3), QStringLiteral("Remove"));
    ASSERT_TRUE(menu.has_value());
    EXPECT_EQ(*menu, (QStringList{QStringLiteral("Copy"), QStringLiteral("Remove")}));
    EXPECT_EQ(Rows(list), (std::vector<QString>{QStringLiteral("n0"), QStringLiteral("n2"),
                                                QStringLiteral("n5"), QStringLiteral("n7")}));
    EXPECT_EQ(list->GetHeaderItemCount(), 1);
}

TEST_F(MainWindowTest, RightClickOnEmptySpaceShowsNoMenu) {
    ListView* ost = List(IDC_LIST_OST);
    // No rows at all, then rows but a click below them.
    EXPECT_FALSE(RightClick(ost, QPoint(30, 30), QStringLiteral("Copy")).has_value());
    Fill({u"a", u"b"}, {}, {});
    const QRect last = ost->visualRect(ost->model()->index(1, 0));
    EXPECT_FALSE(
        RightClick(ost, QPoint(last.center().x(), last.bottom() + 60), QStringLiteral("Copy"))
            .has_value());
    // A dismissed menu changes nothing.
    ASSERT_TRUE(RightClick(ost, RowCentre(ost, 1), QString()).has_value());
    EXPECT_EQ(ost->GetItemCount(), 2);
}

TEST_F(MainWindowTest, ClearEmptiesTheVisibleListOnly) {
    Fill({u"o1", u"o2"}, {u"n1"}, {u"e1", u"e2"});
    SelectTab(2);
    Click(IDC_CLEAR);
    EXPECT_EQ(List(IDC_LIST_ERRORS)->GetItemCount(), 0);
    EXPECT_EQ(List(IDC_LIST_ERRORS)->GetHeaderItemCount(), 1);
    SelectTab(0);
    EXPECT_TRUE(List(IDC_LIST_OST)->isVisible());
    EXPECT_EQ(Rows(List(IDC_LIST_OST)),
              (std::vector<QString>{QStringLiteral("o1"), QStringLiteral("o2")}));
    EXPECT_EQ(List(IDC_LIST_NONOST)->GetItemCount(), 1);
    EXPECT_TRUE(m_window.ColumnsAdded());
}

TEST_F(MainWindowTest, SaveWritesTheSelectedTabsList) {
    Fill({u"ost-1"}, {u"/o=Org/cn=non1", u"/o=Org/cn=non2"}, {u"err-1"});
    SelectTab(1);
    TempDir dir;
    ScriptedSaveDialog saveDialog;
    struct Case {
        const char* name;
        std::string file;
        std::string written;  // empty: nothing is written
    };
    const Case cases[] = {
        {"csv", "report.csv", "report.csv"},
        {"capital extension is the name typed", "upper.CSV", "upper.CSV"},
        {"no extension gets .csv", "noext", "noext.csv"},
        {"period only in the folder name", "sub.csv/plain", "sub.csv/plain.csv"},
        {"another extension is refused", "report.txt", ""},
    };
    std::filesystem::create_directory(dir / "sub.csv");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / c.file;
        saveDialog.SetNextFileName(path.u16string());
        Click(IDC_SAVE);
        EXPECT_EQ(std::filesystem::exists(path), !c.written.empty() && c.written == c.file);
        if (!c.written.empty()) {
            const std::string bytes = ReadFileBytes(dir / c.written);
            EXPECT_NE(bytes.find("ExchangeDN\r\n/o=Org/cn=non1\r\n/o=Org/cn=non2\r\n"),
                      std::string::npos)
                << bytes;
            EXPECT_EQ(bytes.find("ost-1"), std::string::npos);
        }
    }
    EXPECT_EQ(
        m_messages.Messages(),
        (std::vector<ShownMessage>{{u"Reports are saved as .csv files.", MessageIcon::None}}));
    m_messages.Clear();
    ASSERT_FALSE(saveDialog.Requests().empty());
    const SaveFileRequest asked = saveDialog.Requests().front();
    EXPECT_EQ(asked.title, u"Save as");
    EXPECT_EQ(asked.filterLabel, u"csv Files (*.csv)");
    EXPECT_EQ(asked.defaultSuffix, u"csv");
    EXPECT_TRUE(asked.confirmOverwrite);
    EXPECT_EQ(asked.proposedName, u"Non-OST Users.csv");
    // The next dialog opens where the last report went, with the selected tab's name.
    SelectTab(2);
    saveDialog.AcceptProposedName();
    Click(IDC_SAVE);
    EXPECT_EQ(saveDialog.Requests().back().directory, (dir / "sub.csv").u16string());
    EXPECT_NE(ReadFileBytes(dir / "sub.csv" / "Errors.csv").find("err-1\r\n"), std::string::npos);
    // Cancel writes nothing and shows nothing.
    saveDialog.SetNextFileName(std::nullopt);
    Click(IDC_SAVE);
    EXPECT_TRUE(m_messages.Messages().empty());
}

TEST_F(MainWindowTest, VerifyConfirmsOnlyCredentialsThatPass) {
    Click(IDC_VERIFY);
    m_credentialsPass = false;
    Click(IDC_VERIFY);
    Click(IDC_GENERATE);  // fails the check: no scan, no dialog
    EXPECT_EQ(m_messages.Messages(),
              (std::vector<ShownMessage>{{u"Credentials verified.", MessageIcon::Information}}));
    EXPECT_EQ(m_checks, 3);
    EXPECT_FALSE(m_window.HasWorker());
}

TEST_F(MainWindowTest, EnterAndEscapeChangeNothingAnywhere) {
    Fill({u"row"}, {}, {});
    ModalWatcher<QDialog> anyDialog([](QDialog* dialog) { dialog->done(0); });
    QTest::keyClicks(Item(IDC_EDIT_SERVER), QStringLiteral("server"));
    const int targets[] = {IDC_EDIT_SERVER, IDC_EDIT_USER, IDC_EDIT_PASSWORD,
                           IDC_VERIFY,      IDC_GENERATE,  IDC_CLEAR,
                           IDC_LIST_OST,    IDC_SAVE,      IDCANCEL};
    for (int id : targets) {
        QWidget* target = Item(id);
        target->setFocus();
        for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
            QTest::keyClick(target, key);
            EXPECT_TRUE(m_window.isVisible()) << id << " key " << key;
        }
    }
    QTest::keyClick(&m_window, Qt::Key_Escape);
    EXPECT_TRUE(m_window.isVisible());
    EXPECT_EQ(anyDialog.Shown(), 0);
    EXPECT_EQ(m_checks, 1);  // only the scan of Fill
    EXPECT_TRUE(m_messages.Messages().empty());
    EXPECT_EQ(Item<QLineEdit>(IDC_EDIT_SERVER)->text(), QStringLiteral("server"));
    EXPECT_EQ(List(IDC_LIST_OST)->GetItemCount(), 1);
}

TEST_F(MainWindowTest, CloseEndsTheWindow) {
    struct Case {
        const char* name;
        std::function<void(CTavrinDlg&)> close;
    };
    const Case cases[] = {
        {"Close button",
         [](CTavrinDlg& w) {
             QTest::mouseClick(controls::GetDlgItem<QPushButton>(&w, IDCANCEL), Qt::LeftButton);
         }},
        {"close box", [](CTavrinDlg& w) { w.close(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_window.hide();  // DoModal shows it afresh
        ModalWatcher<CTavrinDlg> user([&](CTavrinDlg* w) { c.close(*w); });
        EXPECT_EQ(m_window.DoModal(), IDCANCEL);
        EXPECT_EQ(user.Shown(), 1);
        EXPECT_FALSE(m_window.isVisible());
    }
}

// Runs `probe` when the watched widget is hidden.
class HideProbe : public QObject {
public:
    explicit HideProbe(std::function<void()> probe) : m_probe(std::move(probe)) {}
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Hide) m_probe();
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> m_probe;
};

// A closing window hides its children after its own members are gone, and Qt may lay a list
// out again then; the lists must not reach for the window's image list at that point.
TEST(MainWindowLifetime, ListsReachNoImageWhileTheClosingWindowHidesThem) {
    auto window = std::make_unique<CTavrinDlg>(
        CTavrinDlg::Collaborators{[](CEditFieldReader&) { return false; }, [](CScanWindow*) {}});
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    window->InsertColumn(IDC_LIST_OST, u"ExchangeDN", 600);
    window->InsertItems(IDC_LIST_OST, {u"/cn=a"});
    auto* list = window->findChild<ListView*>(QStringLiteral("1006"));
    ASSERT_NE(list, nullptr);
    ASSERT_TRUE(list->model()->data(list->model()->index(0, 0), Qt::DecorationRole).isValid());

    bool probed = false;
    bool decorated = true;
    HideProbe probe([&] {
        probed = true;
        decorated = list->model()->data(list->model()->index(0, 0), Qt::DecorationRole).isValid();
    });
    list->installEventFilter(&probe);
    window.reset();
    EXPECT_TRUE(probed);
    EXPECT_FALSE(decorated);
}

}  // namespace
}  // namespace velmoran::testing

namespace velmoran::testing {
namespace {

using controls::ListView;

// Answers the next menu that opens by dismissing it; returns its item texts, if one opened.
std::optional<QStringList> MenuFrom(const std::function<void()>& gesture) {
    std::optional<QStringList> items;
    ModalWatcher<QMenu> user([&](QMenu* menu) {
        QStringList texts;
        for (QAction* action : menu->actions()) texts << action->text();
        items = texts;
        QTest::keyClick(menu, Qt::Key_Escape);
    });
    gesture();
    QCoreApplication::processEvents();
    return items;
}

std::vector<QString> Lines(const QString& text) {
    std::vector<QString> lines;
    for (const QString& line : text.split(QLatin1Char('\n'))) lines.push_back(line);
    return lines;
}

TEST_F(MainWindowTest, KeysInAListDoWhatTheMenuDoes) {
    Fill(Numbered(u"/o=Org/cn=ost", 6), {}, {});
    ListView* ost = List(IDC_LIST_OST);
    ClickRow(ost, 4);
    ClickRow(ost, 1, Qt::ControlModifier);

    // Ctrl+C: the menu's Copy (heading and every selected row), lines ended by LF alone.
    QGuiApplication::clipboard()->clear();
    QTest::keyClick(ost, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(),
              QStringLiteral("ExchangeDN\n/o=Org/cn=ost1\n/o=Org/cn=ost4\n"));

    // The Menu key and Shift+F10 open the list's menu; with no row selected they open nothing.
    const QStringList menuItems{QStringLiteral("Copy"), QStringLiteral("Remove")};
    EXPECT_EQ(MenuFrom([&] { QTest::keyClick(ost, Qt::Key_Menu); }), menuItems);
    EXPECT_EQ(MenuFrom([&] { QTest::keyClick(ost, Qt::Key_F10, Qt::ShiftModifier); }), menuItems);

    // Delete: Remove.
    QTest::keyClick(ost, Qt::Key_Delete);
    EXPECT_EQ(Rows(ost), (std::vector<QString>{
                             QStringLiteral("/o=Org/cn=ost0"), QStringLiteral("/o=Org/cn=ost2"),
                             QStringLiteral("/o=Org/cn=ost3"), QStringLiteral("/o=Org/cn=ost5")}));
    EXPECT_EQ(ost->GetSelectedCount(), 0);
    EXPECT_FALSE(MenuFrom([&] { QTest::keyClick(ost, Qt::Key_Menu); }).has_value());

    // Ctrl+A selects every row.
    QTest::keyClick(ost, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(ost->GetSelectedCount(), 4);
    QTest::keyClick(ost, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(Lines(QGuiApplication::clipboard()->text()).size(), 6u);  // heading, 4, ""
}

TEST_F(MainWindowTest, TabKeysSwitchTabsFromAnyControl) {
    struct Case {
        QKeyCombination keys;
        int expectedTab;
    };
    // From tab 0, in order.
    const Case cases[] = {
        {Qt::CTRL | Qt::Key_Tab, 1},
        {Qt::CTRL | Qt::Key_PageDown, 2},
        {Qt::CTRL | Qt::Key_PageDown, 0},
        {Qt::CTRL | Qt::Key_PageUp, 2},
        // Ctrl+Shift+Tab in both of the forms a platform reports it: Backtab with Shift (Qt's
        // own reading, and what QTest sends), and Tab with Shift (X11's reading, which is the
        // one the window manager's keyboard delivers there).
        {Qt::CTRL | Qt::SHIFT | Qt::Key_Backtab, 1},
        {Qt::CTRL | Qt::Key_PageUp, 0},
        {Qt::CTRL | Qt::SHIFT | Qt::Key_Tab, 2},
        {Qt::CTRL | Qt::Key_Tab, 0},
    };
    const int lists[] = {IDC_LIST_OST, IDC_LIST_NONOST, IDC_LIST_ERRORS};
    QWidget* focusAt[] = {Item(IDC_EDIT_SERVER), Item(IDC_GENERATE), Tabs()->TabBar()};
    for (QWidget* start : focusAt) {
        for (const Case& c : cases) {
            start->setFocus();
            QTest::keyClick(start, c.keys.key(), c.keys.keyboardModifiers());
            EXPECT_EQ(Tabs()->GetCurSel(), c.expectedTab) << start->objectName().toStdString();
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(List(lists[i])->isVisible(), i == c.expectedTab);
            }
        }
    }
    // From a list, whose own keys must not take them.
    List(IDC_LIST_OST)->setFocus();
    QTest::keyClick(List(IDC_LIST_OST), Qt::Key_PageDown, Qt::ControlModifier);
    EXPECT_EQ(Tabs()->GetCurSel(), 1);
}

TEST_F(MainWindowTest, TabOrderFollowsTheLayoutAndReachesTheTabBar) {
    Item(IDC_EDIT_SERVER)->setFocus();
    std::vector<QString> order;
    for (int i = 0; i < 12; ++i) {
        order.push_back(QApplication::focusWidget()->objectName());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    EXPECT_EQ(order, (std::vector<QString>{
                         QStringLiteral("1001"), QStringLiteral("1002"), QStringLiteral("1003"),
                         QStringLiteral("1004"), QStringLiteral("filter"), QStringLiteral("1011"),
                         QStringLiteral("1000"), QStringLiteral("tabBar"), QStringLiteral("1006"),
                         QStringLiteral("1012"), QStringLiteral("2"), QStringLiteral("1001")}));
    // Left and right on the focused tab bar change the list.
    Tabs()->TabBar()->setFocus();
    QTest::keyClick(Tabs()->TabBar(), Qt::Key_Right);
    EXPECT_EQ(Tabs()->GetCurSel(), 1);
    EXPECT_TRUE(List(IDC_LIST_NONOST)->isVisible());
}

TEST_F(MainWindowTest, F1OpensTheAboutBoxAndNoKeysFromThereCloseTheWindow) {
    // F1 opened the window menu once, whose first item is Close: F1, Enter, Enter quit.
    QMenu* menu = m_window.SystemMenu()->Menu();
    for (int id : {IDC_EDIT_SERVER, IDC_LIST_OST}) {
        int abouts = 0;
        {
            ModalWatcher<CAboutDlg> user([&](CAboutDlg* about) {
                ++abouts;
                EXPECT_FALSE(menu->isVisible());
                QTest::keyClick(about, Qt::Key_Return);  // OK, its default button
            });
            // The window is active again after the box, as a window manager makes it.
            QApplication::setActiveWindow(&m_window);
            Item(id)->setFocus();
            QTest::keyClick(Item(id), Qt::Key_F1);
        }
        EXPECT_EQ(abouts, 1) << id;
        // The next keys land in the window again, which Enter and Escape never close.
        for (Qt::Key key : {Qt::Key_Return, Qt::Key_Return, Qt::Key_Escape, Qt::Key_Space}) {
            QTest::keyClick(Item(id), key);
        }
        EXPECT_TRUE(m_window.isVisible()) << id;
        EXPECT_FALSE(menu->isVisible());
    }
}

// What a screen reader reads: each field by its label, the lists by their tabs, the status line
// as a status bar whose text is its name; nothing it can reach without a name.
TEST_F(MainWindowTest, EveryControlIsNamedForAScreenReader) {
    QAccessibleInterface* window = QAccessible::queryAccessibleInterface(&m_window);
    ASSERT_NE(window, nullptr);
    std::vector<std::string> unnamed;
    std::function<void(QAccessibleInterface*)> visit = [&](QAccessibleInterface* node) {
        for (int i = 0; i < node->childCount(); ++i) {
            QAccessibleInterface* child = node->child(i);
            if (child == nullptr || child->state().invisible) continue;
            const bool reachable = child->state().focusable ||
                                   child->role() == QAccessible::Graphic ||
                                   child->role() == QAccessible::StatusBar;
            if (reachable && child->text(QAccessible::Name).trimmed().isEmpty()) {
                unnamed.push_back(child->object()->objectName().toStdString());
            }
            visit(child);
        }
    };
    visit(window);
    EXPECT_EQ(unnamed, std::vector<std::string>{});

    auto nameOf = [](QWidget* widget) {
        return QAccessible::queryAccessibleInterface(widget)->text(QAccessible::Name);
    };
    EXPECT_EQ(nameOf(Item(IDC_EDIT_SERVER)),
              QStringLiteral("Enter the name of host Exchange Server:"));
    EXPECT_EQ(nameOf(Item(IDC_EDIT_USER)), QStringLiteral("User name:"));
    EXPECT_EQ(nameOf(Item(IDC_EDIT_PASSWORD)), QStringLiteral("Password:"));
    EXPECT_EQ(nameOf(List(IDC_LIST_OST)), QStringLiteral("OST Users list"));
    EXPECT_EQ(nameOf(List(IDC_LIST_NONOST)), QStringLiteral("Non-OST Users list"));
    EXPECT_EQ(nameOf(List(IDC_LIST_ERRORS)), QStringLiteral("Errors list"));
    auto* status = m_window.findChild<QLabel*>(QStringLiteral("status"));
    QAccessibleInterface* line = QAccessible::queryAccessibleInterface(status);
    EXPECT_EQ(line->role(), QAccessible::StatusBar);
    Fill({u"o1", u"o2"}, {}, {});
    EXPECT_EQ(line->text(QAccessible::Name), status->text());
    EXPECT_TRUE(line->text(QAccessible::Name).startsWith(QStringLiteral("OST Users: 2")));
}

// A palette as a dark desktop theme gives it: the colours of the window, the fields, the text
// and the selection, and nothing said of the placeholder.
QPalette DarkDesktopPalette() {
    QPalette dark = QApplication::palette();
    const std::pair<QPalette::ColorRole, QColor> roles[] = {
        {QPalette::Window, QColor(0x2b, 0x2b, 0x2b)},
        {QPalette::WindowText, Qt::white},
        {QPalette::Base, QColor(0x1e, 0x1e, 0x1e)},
        {QPalette::AlternateBase, QColor(0x33, 0x33, 0x33)},
        {QPalette::Text, QColor(0xee, 0xee, 0xee)},
        {QPalette::Button, QColor(0x35, 0x35, 0x35)},
        {QPalette::ButtonText, Qt::white},
        {QPalette::Highlight, QColor(0x2a, 0x82, 0xda)},
        {QPalette::HighlightedText, Qt::white},
    };
    for (const auto& [role, colour] : roles) dark.setColor(role, colour);
    return dark;
}

TEST_F(MainWindowTest, TheFiltersPlaceholderReadsInLightAndDarkPalettes) {
    auto* filter = m_window.findChild<QLineEdit*>(QStringLiteral("filter"));
    ASSERT_NE(filter, nullptr);
    const QPalette light = m_window.palette();
    for (const bool darkTheme : {true, false}) {
        SCOPED_TRACE(darkTheme ? "dark" : "light");
        m_window.setPalette(darkTheme ? DarkDesktopPalette() : light);
        const QPalette shown = filter->palette();
        const int base = qGray(shown.color(QPalette::Base).rgb());
        // As drawn: the colour laid over the ground by its alpha.
        const QColor drawn = shown.color(QPalette::PlaceholderText);
        const int placeholder =
            qRound(drawn.alphaF() * qGray(drawn.rgb()) + (1.0 - drawn.alphaF()) * base);
        const int text = qGray(shown.color(QPalette::Text).rgb());
        // Between the ground and the text, well apart from both.
        EXPECT_GE(std::abs(placeholder - base), 60) << placeholder << " on " << base;
        EXPECT_GE(std::abs(text - placeholder), 40) << placeholder << " beside " << text;
    }
}

TEST_F(MainWindowTest, TheSelectionStaysInSightWhenTheListLosesTheFocus) {
    Fill(Numbered(u"/o=Org/cn=row", 8), {}, {});
    ListView* ost = List(IDC_LIST_OST);
    for (const bool darkTheme : {false, true}) {
        SCOPED_TRACE(darkTheme ? "dark" : "light");
        if (darkTheme) m_window.setPalette(DarkDesktopPalette());
        QApplication::setActiveWindow(&m_window);
        ost->setFocus();
        ClickRow(ost, 2);
        // The focus goes to the filter: the selection Copy and Remove act on still shows.
        m_window.findChild<QLineEdit*>(QStringLiteral("filter"))->setFocus();
        QCoreApplication::processEvents();
        ASSERT_FALSE(ost->hasFocus());
        const QImage shot = ost->viewport()->grab().toImage();
        const QRect row = ost->visualRect(ost->model()->index(2, 0));
        const QRect other = ost->visualRect(ost->model()->index(4, 0));
        // Right of the text, where only the row's ground is drawn.
        const QPoint selectedAt(row.right() - 4, row.center().y());
        const QPoint plainAt(other.right() - 4, other.center().y());
        const int selected = qGray(shot.pixel(selectedAt));
        const int plain = qGray(shot.pixel(plainAt));
        EXPECT_GE(std::abs(selected - plain), 25) << selected << " against " << plain;
        EXPECT_EQ(ost->GetSelectedRows(), std::vector<int>{2});
    }
}

TEST_F(MainWindowTest, GrowingTheWindowKeepsEachControlAgainstItsEdge) {
    Fill({u"/o=Org/cn=short", u"/o=Org/cn=x  -The mailbox could not be opened."}, {}, {});
    const QSize initial = m_window.size();
    EXPECT_EQ(m_window.minimumSize(), initial);
    EXPECT_GT(m_window.maximumWidth(), initial.width());
    EXPECT_TRUE(m_window.windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
    std::vector<std::pair<QWidget*, QRect>> before;
    for (QWidget* child : m_window.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (!child->isWindow()) before.emplace_back(child, child->geometry());
    }
    auto* banner = Item<QLabel>(IDC_BANNER);
    auto* filter = m_window.findChild<QLineEdit*>(QStringLiteral("filter"));
    auto* status = m_window.findChild<QLabel*>(QStringLiteral("status"));
    const int tabBottom = Tabs()->geometry().bottom();
    const QImage art =
        LoadBitmapResource(IDB_BANNER).toImage().convertToFormat(QImage::Format_RGB32);
    const QPoint closeFromCorner =
        m_window.rect().bottomRight() - Item(IDCANCEL)->geometry().bottomRight();
    ListView* ost = List(IDC_LIST_OST);
    EXPECT_EQ(ost->header()->sectionSize(0), ost->viewport()->width());
    EXPECT_EQ(banner->width(), initial.width());

    // Larger, as large as a screen (maximised), and back.
    for (const QSize size : {initial + QSize(230, 170), QSize(1280, 1000), initial}) {
        m_window.resize(size);
        QCoreApplication::processEvents();
        const int gx = size.width() - initial.width(), gy = size.height() - initial.height();
        for (const auto& [child, rect] : before) {
            SCOPED_TRACE(child->objectName().toStdString());
            QRect expected = rect;
            if (child == Tabs() || qobject_cast<ListView*>(child) != nullptr) {
                expected.adjust(0, 0, gx, gy);  // the lists take the room
            } else if (child == banner || child == filter) {
                expected.adjust(0, 0, gx, 0);
            } else if (child == Item(IDC_CLEAR) || child == Item(IDC_GENERATE)) {
                expected.translate(gx, 0);  // at the right end of the filter, over the lists
            } else if (child == Item(IDC_SAVE) || child == Item(IDCANCEL)) {
                expected.translate(gx, gy);  // at the bottom-right corner
            } else if (child == status) {
                expected.translate(0, gy);
                expected.adjust(0, 0, gx, 0);
            } else if (rect.top() > tabBottom) {
                expected.translate(0, gy);
            }  // else: the credentials and the filter's label stay where they are
            EXPECT_EQ(child->geometry(), expected);
        }
        // The banner spans the window: its picture as made on the left, then its right end
        // mirrored and again, so that the waves run on (the last column drawn on made stripes):
        // each column further right is one of the art's, and they differ as the art's do.
        EXPECT_EQ(banner->geometry().right(), m_window.rect().right());
        const QImage shown = banner->pixmap().toImage().convertToFormat(QImage::Format_RGB32);
        ASSERT_EQ(shown.width(), banner->width());
        EXPECT_EQ(shown.copy(0, 0, art.width(), art.height()),
                  art.copy(0, 0, art.width(), art.height()));
        const int extra = shown.width() - art.width();
        for (int k = 0; k < std::min(extra, 100); k += 7) {
            EXPECT_EQ(shown.copy(art.width() + k, 0, 1, art.height()),
                      art.copy(art.width() - 1 - k, 0, 1, art.height()))
                << "column " << art.width() + k;
        }
        if (extra > 100) {
            const int y = art.height() / 3;
            std::set<QRgb> colours;
            for (int x = art.width(); x < shown.width(); x += 3) colours.insert(shown.pixel(x, y));
            std::set<QRgb> artColours;
            for (int x = art.width() - 100; x < art.width(); x += 3)
                artColours.insert(art.pixel(x, y));
            EXPECT_GE(colours.size(), std::min<std::size_t>(artColours.size(), 4));
        }
        // Save and Close keep their distance from the bottom-right corner, and the status line
        // ends left of Save.
        EXPECT_EQ(m_window.rect().bottomRight() - Item(IDCANCEL)->geometry().bottomRight(),
                  closeFromCorner);
        EXPECT_LT(status->geometry().right(), Item(IDC_SAVE)->geometry().left());
        // The one column fills the list, however wide.
        EXPECT_EQ(ost->header()->sectionSize(0), ost->viewport()->width());
    }
    // Smaller than the template is refused.
    m_window.resize(initial - QSize(100, 100));
    QCoreApplication::processEvents();
    EXPECT_EQ(m_window.size(), initial);
}

// The window with a "Save" that writes where the test says.
class SavingMainWindowTest : public MainWindowTest {
protected:
    // The report's lines from the column heading on (their line ends taken off).
    std::vector<std::string> SaveShown() {
        const auto path = m_dir / "shown.csv";
        std::filesystem::remove(path);
        m_saveDialog.SetNextFileName(path.u16string());
        Click(IDC_SAVE);
        if (!std::filesystem::exists(path)) return {"<not written>"};
        std::vector<std::string> lines;
        std::string line;
        for (char c : ReadFileBytes(path)) {
            if (c == '\n') {
                lines.push_back(line);
                line.clear();
            } else if (c != '\r') {
                line += c;
            }
        }
        if (!line.empty()) lines.push_back(line);
        const auto heading = std::find(lines.begin(), lines.end(), "ExchangeDN");
        return {heading, lines.end()};
    }
    TempDir m_dir;
    ScriptedSaveDialog m_saveDialog;
};

TEST_F(SavingMainWindowTest, SortAndFilterDecideWhatCopyRemoveAndSaveTake) {
    Fill({u"/cn=delta", u"/cn=Alpha", u"/cn=charlie7", u"/cn=bravo7", u"/cn=echo"}, {}, {});
    ListView* ost = List(IDC_LIST_OST);
    auto* heading = ost->header();
    auto clickHeading = [&] {
        QTest::mouseClick(heading->viewport(), Qt::LeftButton, {},
                          QPoint(heading->sectionPosition(0) + 10, heading->height() / 2));
    };
    const std::vector<QString> directoryOrder{
        QStringLiteral("/cn=delta"), QStringLiteral("/cn=Alpha"), QStringLiteral("/cn=charlie7"),
        QStringLiteral("/cn=bravo7"), QStringLiteral("/cn=echo")};
    clickHeading();
    EXPECT_EQ(Rows(ost),
              (std::vector<QString>{QStringLiteral("/cn=Alpha"), QStringLiteral("/cn=bravo7"),
                                    QStringLiteral("/cn=charlie7"), QStringLiteral("/cn=delta"),
                                    QStringLiteral("/cn=echo")}));
    clickHeading();
    EXPECT_EQ(Rows(ost).front(), QStringLiteral("/cn=echo"));
    EXPECT_EQ(Rows(ost).back(), QStringLiteral("/cn=Alpha"));
    clickHeading();
    EXPECT_EQ(Rows(ost), directoryOrder);

    // Sorted, then filtered: Save and Copy take the rows shown, in the order shown.
    clickHeading();
    QTest::keyClicks(m_window.findChild<QLineEdit*>(QStringLiteral("filter")), QStringLiteral("7"));
    EXPECT_EQ(Rows(ost),
              (std::vector<QString>{QStringLiteral("/cn=bravo7"), QStringLiteral("/cn=charlie7")}));
    EXPECT_EQ(ost->TotalItemCount(), 5);
    EXPECT_EQ(SaveShown(), (std::vector<std::string>{"ExchangeDN", "/cn=bravo7", "/cn=charlie7"}));
    ost->setFocus();
    QTest::keyClick(ost, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(ost, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(),
              QStringLiteral("ExchangeDN\n/cn=bravo7\n/cn=charlie7\n"));

    // Remove takes the selected shown row and nothing hidden.
    ClickRow(ost, 1);  // charlie7
    ASSERT_TRUE(RightClick(ost, RowCentre(ost, 1), QStringLiteral("Remove")).has_value());
    EXPECT_EQ(Rows(ost), (std::vector<QString>{QStringLiteral("/cn=bravo7")}));
    m_window.findChild<QLineEdit*>(QStringLiteral("filter"))->clear();
    EXPECT_EQ(Rows(ost),
              (std::vector<QString>{QStringLiteral("/cn=Alpha"), QStringLiteral("/cn=bravo7"),
                                    QStringLiteral("/cn=delta"), QStringLiteral("/cn=echo")}));
    // Back to directory order (two more clicks: descending, then none), and so is Save.
    clickHeading();
    clickHeading();
    EXPECT_EQ(SaveShown(), (std::vector<std::string>{"ExchangeDN", "/cn=delta", "/cn=Alpha",
                                                     "/cn=bravo7", "/cn=echo"}));

    // The filter holds for the next scan's rows too, and ignores case.
    m_window.findChild<QLineEdit*>(QStringLiteral("filter"))->setText(QStringLiteral("ALPHA"));
    Fill({u"/cn=alpha2", u"/cn=beta"}, {u"/cn=alphaN", u"/cn=zulu"}, {});
    EXPECT_EQ(Rows(ost), (std::vector<QString>{QStringLiteral("/cn=alpha2")}));
    EXPECT_EQ(Rows(List(IDC_LIST_NONOST)), (std::vector<QString>{QStringLiteral("/cn=alphaN")}));
}

// The status line's two lines as the label shows them: never more than two, each within the
// label's width, both within its height; and, where a shorter wording stands in, the whole text
// (the fullest wording) as the tooltip.
void ExpectStatusFits(const CTavrinDlg& window, const QLabel* status) {
    const std::vector<QString> lines = Lines(status->text());
    ASSERT_EQ(lines.size(), 2u) << status->text().toStdString();
    const QFontMetrics metrics(status->font());
    const QRect room = status->contentsRect();
    for (const QString& line : lines) {
        EXPECT_LE(metrics.horizontalAdvance(line), room.width()) << line.toStdString();
        EXPECT_FALSE(line.isEmpty());
    }
    EXPECT_LE(2 * metrics.lineSpacing(), room.height());
    EXPECT_FALSE(status->wordWrap());
    if (status->text() == window.StatusText()) {
        EXPECT_TRUE(status->toolTip().isEmpty());
    } else {
        EXPECT_EQ(status->toolTip(), window.StatusText());
    }
}

// Under a filter, the counts of a large scan (10,649 rows, as a real organisation's) fit the
// line at the window's default size: every list's shown and total count is read in full,
// never cut ("Errors 16/1…").
TEST_F(MainWindowTest, FilteredCountsOfALargeScanFitTheLineAtTheDefaultSize) {
    auto* status = m_window.findChild<QLabel*>(QStringLiteral("status"));
    ASSERT_NE(status, nullptr);
    struct Case {
        int shown[3];
        int total[3];
    };
    const Case cases[] = {
        {{4038, 0, 16}, {6210, 3290, 1149}},
        {{6209, 3289, 1148}, {6210, 3290, 1149}},
        {{16, 16, 16}, {16000, 16000, 16000}},
        {{99999, 99999, 99999}, {100000, 100000, 100000}},
    };
    for (const Case& c : cases) {
        ui::StatusFacts facts;
        for (int i = 0; i < 3; ++i) {
            facts.lists[i].shown = c.shown[i];
            facts.lists[i].total = c.total[i];
        }
        facts.outcome = ui::StatusFacts::Outcome::Completed;
        facts.listedAt = QDateTime::currentDateTime();
        const ui::FittedStatus fitted =
            ui::FitStatus(facts, status->fontMetrics(), status->contentsRect().width());
        const QString counts = fitted.text.section(QLatin1Char('\n'), 0, 0);
        SCOPED_TRACE(counts.toStdString());
        EXPECT_FALSE(counts.contains(QChar(0x2026)));
        EXPECT_LE(status->fontMetrics().horizontalAdvance(counts), status->contentsRect().width());
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(counts.contains(QLocale().toString(c.shown[i]))) << i;
        }
        // The whole wording is the tooltip.
        EXPECT_TRUE(fitted.toolTip.contains(QStringLiteral(" shown")))
            << fitted.toolTip.toStdString();
    }
}

TEST_F(MainWindowTest, TheStatusLineCountsTheListsAndTellsWhatTheyHold) {
    auto* status = m_window.findChild<QLabel*>(QStringLiteral("status"));
    auto* filter = m_window.findChild<QLineEdit*>(QStringLiteral("filter"));
    ASSERT_NE(status, nullptr);
    EXPECT_TRUE(status->isVisible());
    EXPECT_GE(status->geometry().top(), Tabs()->geometry().bottom());
    auto stateLine = [&] { return Lines(m_window.StatusText())[1]; };
    EXPECT_EQ(Lines(status->text()),
              (std::vector<QString>{QStringLiteral("OST Users: 0   Non-OST Users: 0   Errors: 0"),
                                    QStringLiteral("No scan has run yet.")}));
    ExpectStatusFits(m_window, status);

    // While a scan runs, the line says so.
    std::vector<QString> whileScanning;
    {
        ScanScript script;
        script.ost = {u"o1", u"o2", u"o3"};
        script.nonOst = {u"n1"};
        script.waitForRelease = true;
        UserSteps steps;
        steps.Then([&] { return script.stopTests.load() > 0; },
                   [&] {
                       whileScanning = Lines(status->text());
                       script.release = true;
                   });
        {
            ModalWatcher<CProgDlg> user([&](CProgDlg*) { steps.Start(); });
            Generate(script);
        }
        SpinUntil([&] { return script.ended.load(); });
    }
    ASSERT_EQ(whileScanning.size(), 2u);
    EXPECT_EQ(whileScanning[1], QStringLiteral("Scanning..."));

    const std::vector<QString> completed = Lines(m_window.StatusText());
    EXPECT_EQ(completed[0], QStringLiteral("OST Users: 3   Non-OST Users: 1   Errors: 0"));
    EXPECT_TRUE(completed[1].startsWith(QStringLiteral("Scan completed at ")))
        << completed[1].toStdString();
    const QString listedAt = completed[1].mid(18, 8);
    ExpectStatusFits(m_window, status);

    // Under a filter the counts grow longer; the shown line still fits, the tooltip has it all.
    filter->setText(QStringLiteral("2"));
    EXPECT_EQ(Lines(m_window.StatusText())[0],
              QStringLiteral("OST Users: 1 of 3 shown   Non-OST Users: 0 of 1 shown   Errors: 0"));
    ExpectStatusFits(m_window, status);
    filter->clear();

    // Stopped: the earlier rows stay, and the line says whose they are.
    ScanScript stopped;
    stopped.waitForRelease = true;
    UserSteps steps;
    steps.Then([&] { return stopped.stopTests.load() > 0; },
               [&] {
                   QTest::mouseClick(
                       controls::GetDlgItem<QPushButton>(&m_window.ProgressDialog(), IDC_STOP),
                       Qt::LeftButton);
               });
    {
        ModalWatcher<CProgDlg> user([&](CProgDlg*) { steps.Start(); });
        Generate(stopped);
    }
    EXPECT_EQ(Lines(m_window.StatusText())[0], completed[0]);
    EXPECT_TRUE(stateLine().startsWith(QStringLiteral("Scan stopped at ")))
        << stateLine().toStdString();
    EXPECT_TRUE(stateLine().endsWith(QStringLiteral("; the lists still show the scan of ") +
                                     listedAt + u'.'))
        << stateLine().toStdString();
    ExpectStatusFits(m_window, status);

    // Rows removed: the lists no longer hold the whole scan.
    SelectTab(1);
    Click(IDC_CLEAR);
    EXPECT_TRUE(stateLine().endsWith(QStringLiteral("; the lists show part of the scan of ") +
                                     listedAt + u'.'))
        << stateLine().toStdString();
    ExpectStatusFits(m_window, status);
    // Every list cleared: nothing of any scan is shown, and the line does not claim it is.
    SelectTab(0);
    Click(IDC_CLEAR);
    EXPECT_EQ(Lines(m_window.StatusText())[0],
              QStringLiteral("OST Users: 0   Non-OST Users: 0   Errors: 0"));
    EXPECT_TRUE(stateLine().endsWith(QStringLiteral("; the lists are empty.")))
        << stateLine().toStdString();
    EXPECT_FALSE(stateLine().contains(QStringLiteral("show"))) << stateLine().toStdString();
    ExpectStatusFits(m_window, status);

    // A completed scan whose rows are then all cleared.
    Fill({u"o1"}, {}, {u"e1  -Login failed."});
    SelectTab(0);
    Click(IDC_CLEAR);
    EXPECT_TRUE(stateLine().startsWith(QStringLiteral("Scan completed at ")))
        << stateLine().toStdString();
    SelectTab(2);
    Click(IDC_CLEAR);
    EXPECT_TRUE(stateLine().startsWith(QStringLiteral("The lists were cleared after the scan of ")))
        << stateLine().toStdString();
    ExpectStatusFits(m_window, status);

    // Failed: the scan gave up at the logon and listed what it had (nothing).
    ScanScript failed;
    failed.finishes = false;
    failed.atStart = [] { ScanProgressEnter(ScanStep::Logon); };
    Generate(failed);
    SpinUntil([&] { return failed.ended.load(); });
    EXPECT_EQ(Lines(m_window.StatusText())[0],
              QStringLiteral("OST Users: 0   Non-OST Users: 0   Errors: 0"));
    EXPECT_TRUE(stateLine().startsWith(QStringLiteral("Scan failed at the logon (")))
        << stateLine().toStdString();
    EXPECT_TRUE(stateLine().endsWith(QStringLiteral("); the lists are empty.")))
        << stateLine().toStdString();
    ExpectStatusFits(m_window, status);

    // Maximised, under a filter: the wider line takes the fullest wording.
    Fill({u"o1", u"o2", u"o3"}, {u"n1"}, {});
    filter->setText(QStringLiteral("2"));
    m_window.resize(1280, 1000);
    QCoreApplication::processEvents();
    ExpectStatusFits(m_window, status);
    EXPECT_EQ(status->text(), m_window.StatusText());
}

}  // namespace
}  // namespace velmoran::testing
