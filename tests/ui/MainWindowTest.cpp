// The main window driven as a user drives it: tabs, lists, context menu, Clear, Save, Verify,
// and the keys that must not close it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <QApplication>
#include <QClipboard>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMimeData>

#include "tests/support/TempDir.h"
#include "tests/ui/MainWindowFixture.h"
#include "tests/ui/ModalWatcher.h"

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
    for (int id : {IDC_LIST_OST, IDC_LIST_NONOST, IDC_LIST_ERRORS}) {
        EXPECT_EQ(List(id)->GetHeaderItemCount(), 1) << id;
        EXPECT_EQ(List(id)->header()->sectionSize(0), 600) << id;
    }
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
        QStringLiteral("ExchangeDN\r\n/o=Org/cn=ost2\r\n/o=Org/cn=ost5\r\n/o=Org/cn=ost9\r\n");
    EXPECT_EQ(copied->text(), expected);
    // The rows stay where they were.
    EXPECT_EQ(ost->GetItemCount(), 12);

    SelectTab(2);
    ListView* errors = List(IDC_LIST_ERRORS);
    ASSERT_TRUE(RightClick(errors, RowCentre(errors, 0), QStringLiteral("Copy")).has_value());
    EXPECT_EQ(QGuiApplication::clipboard()->text(),
              QStringLiteral("ExchangeDN -Error\r\n/o=Org/cn=x  -Login failed.\r\n"));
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
              QStringLiteral("Extra          ExchangeDN\r\na     \r\nb     b1\r\n"));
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
