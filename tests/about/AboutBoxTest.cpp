// The About box built from its template, its links and picture, and the window menu that
// opens it, on real widgets offscreen.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <cmath>
#include <memory>

#include "platform/controls/DialogBuilder.h"
#include "res/Resource.h"
#include "res/images/Images.h"
#include "tests/about/HyperLinkProbe.h"
#include "tests/about/UrlRecorder.h"
#include "tests/support/RecordingServices.h"
#include "tests/ui/ModalWatcher.h"
#include "ui/AboutDlg.h"
#include "ui/SystemMenu.h"

namespace {

using velmoran::controls::DialogUnitMapper;
using velmoran::controls::GetDlgItem;

CAboutDlg* VisibleAboutBox() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* box = qobject_cast<CAboutDlg*>(widget); box && box->isVisible()) return box;
    }
    return nullptr;
}

// Runs inside whatever modal loop comes next: once an About box is shown, records it and
// presses its OK button. Gives up after a bounded number of turns of the event loop.
class AboutBoxCloser {
public:
    AboutBoxCloser() {
        m_timer.setInterval(0);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            if (CAboutDlg* box = VisibleAboutBox()) {
                m_timer.stop();
                ++shown;
                caption = box->windowTitle();
                modal = box->isModal();
                QTest::mouseClick(GetDlgItem<QPushButton>(box, IDOK), Qt::LeftButton);
            } else if (++m_turns > 10000) {
                m_timer.stop();
            }
        });
        m_timer.start();
    }
    int shown = 0;
    bool modal = false;
    QString caption;

private:
    QTimer m_timer;
    int m_turns = 0;
};

TEST(AboutBox, TemplateControlsBoundAndLinksTargeted) {
    CAboutDlg box;
    const DialogUnitMapper dlu;
    EXPECT_EQ(box.windowTitle(), QStringLiteral("About Velmoran"));
    EXPECT_EQ(box.size(), dlu.MapSize(278, 129));
    ASSERT_NE(GetDlgItem<QPushButton>(&box, IDOK), nullptr);
    EXPECT_EQ(GetDlgItem<QPushButton>(&box, IDOK)->text(), QStringLiteral("OK"));

    struct LinkCase {
        int id;
        int y;
        QString shown;
        std::u16string target;
    };
    const LinkCase links[] = {
        {IDC_LINK_WEB, 67, QStringLiteral("https://velmoran.example/"),
         u"https://velmoran.example/"},
        {IDC_LINK_SUPPORT, 80, QStringLiteral("support@velmoran.example"),
         u"mailto:support@velmoran.example"},
        {IDC_LINK_SALES, 93, QStringLiteral("sales@velmoran.example"),
         u"mailto:sales@velmoran.example"},
    };
    for (const LinkCase& c : links) {
        SCOPED_TRACE(c.id);
        auto* link = GetDlgItem<CHyperLink>(&box, c.id);
        ASSERT_NE(link, nullptr);
        EXPECT_EQ(box.findChildren<QLabel*>(QString::number(c.id)).size(), 1)
            << "the template's label is replaced";
        EXPECT_EQ(link->text(), c.shown);
        EXPECT_EQ(link->Target(), c.target);
        EXPECT_EQ(link->toolTip(), QString::fromStdU16String(c.target));
        EXPECT_EQ(link->UnderlineMode(), 1);
        EXPECT_TRUE(link->font().underline());
        EXPECT_EQ(link->geometry().topLeft(), dlu.MapRect(83, c.y, 148, 8).topLeft());
        // Fitted to the text, so the empty space after an address is no part of the link.
        EXPECT_EQ(link->width(),
                  int(std::ceil(QFontMetricsF(link->font()).horizontalAdvance(c.shown))));
        EXPECT_LT(link->width(), dlu.MapX(148));
    }

    auto* text = GetDlgItem<CTransparentStatic>(&box, IDC_ABOUT_TEXT);
    ASSERT_NE(text, nullptr);
    const QStringList lines = text->text().split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 4);
    EXPECT_EQ(lines[0], QStringLiteral("Velmoran"));
    EXPECT_EQ(lines[1], QStringLiteral("version 9.09.01"));
    // All four lines show: the block reaches down to its fourth line, still above the links.
    const QRect block = dlu.MapRect(83, 34, 116, 25);
    EXPECT_EQ(text->geometry().topLeft(), block.topLeft());
    EXPECT_EQ(text->width(), block.width());
    EXPECT_GE(text->height(),
              3 * QFontMetrics(text->font()).lineSpacing() + QFontMetrics(text->font()).height());
    EXPECT_LE(text->geometry().bottom(), GetDlgItem(&box, IDC_LINK_WEB)->geometry().top());
    EXPECT_EQ(text->font(), velmoran::controls::DialogFont());
    EXPECT_EQ(GetDlgItem<QPushButton>(&box, IDOK)->font(), velmoran::controls::DialogFont());
}

TEST(AboutBox, TiledPictureCoversTheWholeDialogAndShowsThroughTheTexts) {
    CAboutDlg box;
    box.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
    const QImage shot = box.grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QImage tile =
        velmoran::LoadBitmapResource(IDB_ABOUTBACK).toImage().convertToFormat(QImage::Format_RGB32);
    ASSERT_FALSE(tile.isNull());
    ASSERT_EQ(shot.size(), box.size());
    auto fromTile = [&](int x, int y) {
        return shot.pixel(x, y) == tile.pixel(x % tile.width(), y % tile.height());
    };

    QList<QRect> controls;
    for (QWidget* child : box.findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (child->isVisible()) controls.append(child->geometry());
    int mismatches = 0;
    for (int y = 0; y < shot.height(); ++y) {
        for (int x = 0; x < shot.width(); ++x) {
            const bool underControl = std::any_of(controls.begin(), controls.end(),
                                                  [&](const QRect& r) { return r.contains(x, y); });
            if (!underControl && !fromTile(x, y)) ++mismatches;
        }
    }
    EXPECT_EQ(mismatches, 0);

    // Behind the links and the text block the picture, not a plain colour.
    for (int id : {IDC_LINK_WEB, IDC_LINK_SUPPORT, IDC_LINK_SALES, IDC_ABOUT_TEXT}) {
        const QRect r = GetDlgItem(&box, id)->geometry();
        int same = 0;
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left(); x <= r.right(); ++x) same += fromTile(x, y) ? 1 : 0;
        EXPECT_GT(same, r.width() * r.height() / 2) << id;
    }
}

TEST(AboutBox, EveryLinkDrawsItsWholeAddressOnOneLine) {
    CAboutDlg box;
    box.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
    const QImage shot = box.grab().toImage();
    for (int id : {IDC_LINK_WEB, IDC_LINK_SUPPORT, IDC_LINK_SALES}) {
        const QRect r = GetDlgItem(&box, id)->geometry();
        // Link blue in the last fifth of the box: the address was not cut or wrapped short.
        int ink = 0;
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.right() - r.width() / 5; x <= r.right(); ++x) {
                const QColor p = shot.pixelColor(x, y);
                if (p.blue() - p.red() > 80 && p.blue() - p.green() > 80) ++ink;
            }
        EXPECT_GT(ink, 3) << id;
    }
}

TEST(AboutBox, NewTextOfTheBlockLeavesNoTraceOfTheOld) {
    CAboutDlg box;
    box.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
    auto* text = GetDlgItem<CTransparentStatic>(&box, IDC_ABOUT_TEXT);
    const QImage tile =
        velmoran::LoadBitmapResource(IDB_ABOUTBACK).toImage().convertToFormat(QImage::Format_RGB32);
    auto untouched = [&] {
        const QImage shot = box.grab().toImage().convertToFormat(QImage::Format_RGB32);
        const QRect r = text->geometry();
        int differing = 0;
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left(); x <= r.right(); ++x)
                differing +=
                    shot.pixel(x, y) != tile.pixel(x % tile.width(), y % tile.height()) ? 1 : 0;
        return differing;
    };
    ASSERT_GT(untouched(), 0) << "the four lines are drawn";
    text->SetWindowText(QString());
    EXPECT_EQ(untouched(), 0) << "only the picture is left where the text was";
    text->SetWindowText(QStringLiteral("Velmoran"));
    EXPECT_GT(untouched(), 0);
}

TEST(AboutBox, HoverChangesOnlyTheColour) {
    CAboutDlg box;
    box.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
    QTest::mouseMove(&box, QPoint(2, 2));
    auto* link = GetDlgItem<CHyperLink>(&box, IDC_LINK_SUPPORT);
    const QFont before = link->font();
    QTest::mouseMove(link, QPoint(3, 3));
    EXPECT_EQ(link->CtlColor(), QColor(255, 0, 0));
    EXPECT_EQ(link->font(), before);
    QTest::mouseMove(&box, QPoint(2, 2));
    HyperLinkProbe::TimerStep(*link);
    EXPECT_EQ(link->CtlColor(), QColor(0, 0, 238));
    EXPECT_EQ(link->font(), before);
}

TEST(AboutBox, LinksOpenThroughTheDesktopAndFailuresKeepTheBoxOpen) {
    velmoran::testing::UrlRecorder recorder;
    ASSERT_TRUE(recorder.ready);
    velmoran::testing::RecordingMessageBoxes boxes;
    CAboutDlg box;
    box.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
    QTest::mouseClick(GetDlgItem(&box, IDC_LINK_WEB), Qt::LeftButton, {}, QPoint(3, 3));
    QTest::mouseClick(GetDlgItem(&box, IDC_LINK_SALES), Qt::LeftButton, {}, QPoint(3, 3));
    EXPECT_EQ(recorder.Urls(),
              (QList<QUrl>{QUrl(QStringLiteral("https://velmoran.example/")),
                           QUrl(QStringLiteral("mailto:sales@velmoran.example"))}));
    EXPECT_EQ(GetDlgItem<CHyperLink>(&box, IDC_LINK_WEB)->CtlColor(), QColor(85, 26, 139));
    EXPECT_TRUE(boxes.Messages().empty());

    {
        // A desktop with no handler for mail: xdg-open finds no method and says so by its 3.
        velmoran::testing::UrlRecorder noHandler(QStringLiteral("exit 3"));
        ASSERT_TRUE(noHandler.ready);
        QTest::mouseClick(GetDlgItem(&box, IDC_LINK_SUPPORT), Qt::LeftButton, {}, QPoint(3, 3));
    }
    ASSERT_EQ(boxes.Messages().size(), 1u);
    EXPECT_EQ(boxes.Messages()[0].text,
              u"Unable to open hyperlink:\n\nThere is no application associated\n"
              u"with the given filename extension.");
    EXPECT_TRUE(box.isVisible());
}

// A screen reader meets each address as a link named by the address, with the target as its
// description, and its press action opens it as a click does.
TEST(AboutBox, ScreenReadersMeetTheAddressesAsLinksThatOpen) {
    velmoran::testing::UrlRecorder recorder;
    ASSERT_TRUE(recorder.ready);
    velmoran::testing::RecordingMessageBoxes boxes;
    CAboutDlg box;
    box.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
    const struct {
        int id;
        const char* name;
        const char* target;
    } links[] = {{IDC_LINK_WEB, "https://velmoran.example/", "https://velmoran.example/"},
                 {IDC_LINK_SUPPORT, "support@velmoran.example", "mailto:support@velmoran.example"},
                 {IDC_LINK_SALES, "sales@velmoran.example", "mailto:sales@velmoran.example"}};
    QList<QUrl> opened;
    for (const auto& link : links) {
        SCOPED_TRACE(link.name);
        QAccessibleInterface* accessible =
            QAccessible::queryAccessibleInterface(GetDlgItem(&box, link.id));
        ASSERT_NE(accessible, nullptr);
        EXPECT_EQ(accessible->role(), QAccessible::Link);
        EXPECT_EQ(accessible->text(QAccessible::Name), QLatin1String(link.name));
        EXPECT_EQ(accessible->text(QAccessible::Description), QLatin1String(link.target));
        EXPECT_TRUE(accessible->state().linked);
        QAccessibleActionInterface* actions = accessible->actionInterface();
        ASSERT_NE(actions, nullptr);
        ASSERT_TRUE(actions->actionNames().contains(QAccessibleActionInterface::pressAction()));
        actions->doAction(QAccessibleActionInterface::pressAction());
        opened << QUrl(QLatin1String(link.target));
        EXPECT_TRUE(accessible->state().traversed);
    }
    EXPECT_EQ(recorder.Urls(), opened);
    EXPECT_TRUE(boxes.Messages().empty());
}

TEST(AboutBox, OkEndsTheModalLoop) {
    CAboutDlg box;
    AboutBoxCloser closer;
    EXPECT_EQ(box.DoModal(), IDOK);
    EXPECT_EQ(closer.shown, 1);
    EXPECT_TRUE(closer.modal);
    EXPECT_FALSE(box.isVisible());
}

TEST(AboutBox, EscapeEnterAndSpaceOnOkCloseIt) {
    struct Case {
        Qt::Key key;
        QDialog::DialogCode result;
    };
    const Case cases[] = {{Qt::Key_Escape, QDialog::Rejected},
                          {Qt::Key_Return, QDialog::Accepted},
                          {Qt::Key_Enter, QDialog::Accepted},
                          {Qt::Key_Space, QDialog::Accepted}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        CAboutDlg box;
        box.show();
        box.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&box));
        auto* ok = GetDlgItem<QPushButton>(&box, IDOK);
        // OK has the focus from the start: the keys go to it as the user presses them.
        ASSERT_EQ(QApplication::focusWidget(), ok);
        QTest::keyClick(ok, c.key);
        EXPECT_FALSE(box.isVisible());
        EXPECT_EQ(box.result(), c.result);
    }
}

TEST(AboutBox, TheFocusedButtonShowsItsFocus) {
    CAboutDlg box;
    box.show();
    box.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&box));
    auto* ok = GetDlgItem<QPushButton>(&box, IDOK);
    ASSERT_TRUE(ok->hasFocus());
    // Drawn with the focus it has from the start, and drawn again without any: the pictures
    // differ by the focus mark, though the default button's outline looks the same either way
    // and no key has been pressed yet.
    const QImage focused = ok->grab().toImage();
    ok->clearFocus();
    ASSERT_FALSE(ok->hasFocus());
    const QImage unfocused = ok->grab().toImage();
    EXPECT_NE(focused, unfocused);
}

// A plain window with a banner, as the main window carries its menu.
struct MenuWindow {
    MenuWindow() {
        window.setGeometry(200, 150, 500, 300);
        banner = new QLabel(QStringLiteral("banner"), &window);
        banner->setGeometry(0, 0, 500, 80);
        menu = new velmoran::CSystemMenu(&window);
        menu->OpenOnRightClick(banner);
    }
    bool Show() {
        window.show();
        window.activateWindow();
        return QTest::qWaitForWindowActive(&window);
    }
    QWidget window;
    QLabel* banner;
    velmoran::CSystemMenu* menu;
};

TEST(SystemMenu, HoldsCloseThenSeparatorThenAbout) {
    MenuWindow w;
    const QList<QAction*> actions = w.menu->Menu()->actions();
    ASSERT_EQ(actions.size(), 3);
    EXPECT_EQ(actions[0]->text(), QStringLiteral("&Close"));
    EXPECT_EQ(actions[0]->data().toUInt(), SC_CLOSE);
    EXPECT_TRUE(actions[1]->isSeparator());
    EXPECT_EQ(actions[2]->text(), QStringLiteral("&About Velmoran..."));
    EXPECT_EQ(actions[2]->data().toUInt(), 0x0010u);
    EXPECT_EQ(w.menu->CommandAction(0x0010), actions[2]);
}

TEST(SystemMenu, AltSpaceThenTheItemOpensTheAboutBox) {
    MenuWindow w;
    ASSERT_TRUE(w.Show());
    QTest::keyClick(&w.window, Qt::Key_Space, Qt::AltModifier);
    QMenu* menu = w.menu->Menu();
    ASSERT_TRUE(menu->isVisible());
    EXPECT_EQ(menu->pos(), w.window.mapToGlobal(QPoint(0, 0)));

    AboutBoxCloser closer;
    QTest::keyClick(menu, Qt::Key_A);  // the item's mnemonic
    EXPECT_EQ(closer.shown, 1);
    EXPECT_EQ(closer.caption, QStringLiteral("About Velmoran"));
    EXPECT_TRUE(closer.modal);
    EXPECT_EQ(VisibleAboutBox(), nullptr);
    EXPECT_TRUE(w.window.isVisible());
}

TEST(SystemMenu, RightClickOnTheBannerThenClickOnTheItemOpensTheAboutBox) {
    MenuWindow w;
    ASSERT_TRUE(w.Show());
    const QPoint where(40, 30);
    QTest::mouseClick(w.window.windowHandle(), Qt::RightButton, {}, where);
    QMenu* menu = w.menu->Menu();
    ASSERT_TRUE(menu->isVisible());
    EXPECT_EQ(menu->pos(), w.window.mapToGlobal(where));

    AboutBoxCloser closer;
    QAction* about = w.menu->CommandAction(0x0010);
    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(about).center());
    EXPECT_EQ(closer.shown, 1);
    EXPECT_EQ(VisibleAboutBox(), nullptr);
}

TEST(SystemMenu, CloseClosesTheWindowAndAboutGoesToTheHandler) {
    QWidget window;
    std::vector<unsigned> commands;
    auto* menu = new velmoran::CSystemMenu(&window, [&](unsigned id) { commands.push_back(id); });
    window.show();
    menu->CommandAction(0x0010)->trigger();
    EXPECT_EQ(commands, std::vector<unsigned>{0x0010});
    EXPECT_EQ(VisibleAboutBox(), nullptr) << "a handler of its own decides";
    menu->CommandAction(SC_CLOSE)->trigger();
    EXPECT_FALSE(window.isVisible());
}

TEST(SystemMenu, AboutCommandIgnoresTheLowFourBits) {
    struct Case {
        unsigned id;
        bool about;
    };
    for (const Case c : {Case{0x0010, true}, Case{0x001F, true}, Case{0x0020, false},
                         Case{0x0000, false}, Case{SC_CLOSE, false}}) {
        AboutBoxCloser closer;
        QWidget parent;
        EXPECT_EQ(velmoran::HandleAboutCommand(c.id, &parent), c.about) << c.id;
        EXPECT_EQ(closer.shown, c.about ? 1 : 0) << c.id;
    }
}

}  // namespace

namespace {

TEST(AboutBox, ARightClickOnALinkOffersToCopyItsAddress) {
    CAboutDlg box;
    box.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
    const std::pair<int, QString> links[] = {
        {IDC_LINK_WEB, QStringLiteral("https://velmoran.example/")},
        {IDC_LINK_SUPPORT, QStringLiteral("mailto:support@velmoran.example")},
        {IDC_LINK_SALES, QStringLiteral("mailto:sales@velmoran.example")},
    };
    for (const auto& [id, target] : links) {
        for (const bool choose : {false, true}) {
            QGuiApplication::clipboard()->setText(QStringLiteral("before"));
            QStringList items;
            velmoran::testing::ModalWatcher<QMenu> user([&](QMenu* menu) {
                for (QAction* action : menu->actions()) items << action->text();
                if (choose) {
                    QAction* copy = menu->actions().front();
                    QTest::mouseClick(menu, Qt::LeftButton, {},
                                      menu->actionGeometry(copy).center());
                } else {
                    QTest::keyClick(menu, Qt::Key_Escape);
                }
            });
            QWidget* link = GetDlgItem(&box, id);
            // What the window system sends for a right click over the link.
            QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(3, 3),
                                    link->mapToGlobal(QPoint(3, 3)));
            QCoreApplication::sendEvent(link, &event);
            EXPECT_EQ(items, QStringList{QStringLiteral("Copy link address")});
            EXPECT_EQ(QGuiApplication::clipboard()->text(),
                      choose ? target : QStringLiteral("before"));
        }
    }
    EXPECT_TRUE(box.isVisible());
}

}  // namespace
