// The link control on real widgets: binding, fitting, hover and its timer, clicks with the
// opener's answers, and the messages of failures.
#include <gtest/gtest.h>

#include <QFile>
#include <QFontMetrics>
#include <QImage>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <chrono>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "tests/about/HyperLinkProbe.h"
#include "tests/about/LinkFixture.h"
#include "tests/about/UrlRecorder.h"
#include "tests/support/RecordingServices.h"

namespace {

using velmoran::MessageIcon;
using velmoran::testing::LinkWindow;
using velmoran::testing::RecordingMessageBoxes;
using velmoran::testing::ShownMessage;

const QColor kNormal(0, 0, 238);
const QColor kVisited(85, 26, 139);
const QColor kHover(255, 0, 0);

// Answers every open with one code and records the targets.
class ScriptedOpener {
public:
    explicit ScriptedOpener(int code) : m_code(code) {
        m_previous = CHyperLink::InstallOpener([this](const std::u16string& target) {
            targets.push_back(target);
            return m_code;
        });
    }
    ~ScriptedOpener() { CHyperLink::InstallOpener(m_previous); }
    void SetCode(int code) { m_code = code; }
    std::vector<std::u16string> targets;

private:
    int m_code;
    CHyperLink::Opener m_previous;
};

TEST(HyperLinkColors, StoredWithRedInTheLowByte) {
    EXPECT_EQ(CHyperLink::ColorFromRef(0x00EE0000), kNormal);
    EXPECT_EQ(CHyperLink::ColorFromRef(0x008B1A55), kVisited);
    EXPECT_EQ(CHyperLink::ColorFromRef(0x000000FF), kHover);
}

struct BindCase {
    const char* name;
    QString text;
    std::u16string target;  // set before binding; empty for none
    QString wantText;
    std::u16string wantTarget;
};
void PrintTo(const BindCase& c, std::ostream* os) {
    *os << c.name;
}

class HyperLinkBinding : public ::testing::TestWithParam<BindCase> {};

TEST_P(HyperLinkBinding, TargetAndTextFillEachOther) {
    const BindCase c = GetParam();
    LinkWindow w;
    CHyperLink* link = w.AddLink(QRect(10, 10, 300, 20), c.text);
    if (!c.target.empty()) link->SetTarget(c.target);
    EXPECT_FALSE(HyperLinkProbe::IsBound(*link));
    link->PreSubclassWindow();
    EXPECT_EQ(link->text(), c.wantText);
    EXPECT_EQ(link->Target(), c.wantTarget);
    EXPECT_EQ(link->toolTip(), QString::fromStdU16String(c.wantTarget));
    EXPECT_TRUE(HyperLinkProbe::HasHandCursor(*link));
    EXPECT_EQ(link->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_EQ(link->UnderlineMode(), -1);
    EXPECT_FALSE(link->font().underline());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HyperLinkBinding,
    ::testing::Values(BindCase{"TargetFromText", QStringLiteral("https://velmoran.example/"), u"",
                               QStringLiteral("https://velmoran.example/"),
                               u"https://velmoran.example/"},
                      BindCase{"TextFromTarget", QString(), u"mailto:support@velmoran.example",
                               QStringLiteral("mailto:support@velmoran.example"),
                               u"mailto:support@velmoran.example"},
                      BindCase{"BothKept", QStringLiteral("sales@velmoran.example"),
                               u"mailto:sales@velmoran.example",
                               QStringLiteral("sales@velmoran.example"),
                               u"mailto:sales@velmoran.example"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(HyperLinkBinding, SetTargetAfterBindingUpdatesTooltipButNotText) {
    LinkWindow w;
    CHyperLink* link =
        w.AddLink(QRect(10, 10, 300, 20), QStringLiteral("support@velmoran.example"));
    link->PreSubclassWindow();
    link->SetTarget(u"mailto:support@velmoran.example");
    EXPECT_EQ(link->toolTip(), QStringLiteral("mailto:support@velmoran.example"));
    EXPECT_EQ(link->text(), QStringLiteral("support@velmoran.example"));
}

TEST(HyperLinkBinding, SubclassReplacesTheDialogLabel) {
    QWidget dialog;
    auto* label = new QLabel(QStringLiteral("https://velmoran.example/"), &dialog);
    label->setObjectName(QStringLiteral("1014"));
    label->setGeometry(20, 30, 200, 13);
    auto* link = new CHyperLink;
    ASSERT_TRUE(link->SubclassDlgItem(1014, &dialog));
    EXPECT_EQ(dialog.findChildren<QLabel*>().size(), 1);
    EXPECT_EQ(dialog.findChild<QLabel*>(QStringLiteral("1014")), link);
    EXPECT_EQ(link->parentWidget(), &dialog);
    EXPECT_EQ(link->geometry().topLeft(), QPoint(20, 30));
    EXPECT_EQ(link->Target(), u"https://velmoran.example/");
    EXPECT_FALSE(link->SubclassDlgItem(1015, &dialog));
}

struct FitCase {
    const char* name;
    Qt::Alignment alignment;
    // What must stay where it was: 'L' left edge, 'R' right edge, 'C' horizontal centre.
    char keep;
    bool verticalCentre;
};
void PrintTo(const FitCase& c, std::ostream* os) {
    *os << c.name;
}

class HyperLinkFit : public ::testing::TestWithParam<FitCase> {};

TEST_P(HyperLinkFit, KeepsTheEdgeOrCentreItsAlignmentNames) {
    const FitCase c = GetParam();
    LinkWindow w;
    const QRect before(50, 40, 201, 31);
    const QString text = QStringLiteral("support@velmoran.example");
    CHyperLink* link = w.AddLink(before, text, c.alignment);
    link->PreSubclassWindow();

    QFont underlined = link->font();
    underlined.setUnderline(true);
    const QFontMetricsF metrics(underlined);
    const int textWidth = int(std::ceil(metrics.horizontalAdvance(text)));
    const int textHeight = int(std::ceil(metrics.height()));
    const QRect after = link->geometry();

    // Odd differences are halved towards zero on each side.
    const int dx = (textWidth - before.width()) / 2;
    const int dy = (textHeight - before.height()) / 2;
    switch (c.keep) {
        case 'L':
            EXPECT_EQ(after.left(), before.left());
            EXPECT_EQ(after.width(), textWidth);
            break;
        case 'R':
            EXPECT_EQ(after.x() + after.width(), before.x() + before.width());
            EXPECT_EQ(after.width(), textWidth);
            break;
        case 'C':
            EXPECT_EQ(after.x(), before.x() - dx);
            EXPECT_EQ(after.width(), before.width() + 2 * dx);
            EXPECT_LE(std::abs(after.width() - textWidth), 1);
            break;
    }
    if (c.verticalCentre) {
        EXPECT_EQ(after.y(), before.y() - dy);
        EXPECT_EQ(after.height(), before.height() + 2 * dy);
    } else {
        EXPECT_EQ(after.top(), before.top());
        EXPECT_EQ(after.height(), textHeight);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Alignments, HyperLinkFit,
    ::testing::Values(FitCase{"Left", Qt::AlignLeft | Qt::AlignTop, 'L', false},
                      FitCase{"Right", Qt::AlignRight | Qt::AlignTop, 'R', false},
                      FitCase{"Centre", Qt::AlignHCenter | Qt::AlignTop, 'C', false},
                      FitCase{"CentreImage", Qt::AlignLeft | Qt::AlignVCenter, 'L', true},
                      FitCase{"BothCentres", Qt::AlignCenter, 'C', true}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(HyperLinkFitFrame, KeepsTheBorderAroundTheText) {
    LinkWindow w;
    const QString text = QStringLiteral("https://velmoran.example/");
    CHyperLink* link = w.AddLink(QRect(10, 10, 300, 40), text);
    link->setFrameStyle(QFrame::Box | QFrame::Plain);
    link->setLineWidth(2);
    link->PreSubclassWindow();
    QFont underlined = link->font();
    underlined.setUnderline(true);
    const int textWidth = int(std::ceil(QFontMetricsF(underlined).horizontalAdvance(text)));
    EXPECT_EQ(link->width(), textWidth + 4);
    EXPECT_EQ(link->contentsRect().width(), textWidth);
}

struct UnderlineCase {
    const char* name;
    int mode;
    bool before;
    bool hovered;
    bool after;
};
void PrintTo(const UnderlineCase& c, std::ostream* os) {
    *os << c.name;
}

class HyperLinkHover : public ::testing::TestWithParam<UnderlineCase> {};

TEST_P(HyperLinkHover, UnderlineAndColourFollowThePointer) {
    const UnderlineCase c = GetParam();
    LinkWindow w;
    CHyperLink* link =
        w.AddLink(QRect(20, 20, 300, 20), QStringLiteral("https://velmoran.example/"));
    link->PreSubclassWindow();
    link->SetUnderlineMode(c.mode);
    ASSERT_TRUE(w.Show());
    w.PointAway();

    EXPECT_EQ(link->font().underline(), c.before);
    EXPECT_EQ(link->CtlColor(), kNormal);

    LinkWindow::PointAt(link, QPoint(5, 5));
    ASSERT_TRUE(HyperLinkProbe::IsHovering(*link));
    EXPECT_EQ(link->font().underline(), c.hovered);
    EXPECT_EQ(link->CtlColor(), kHover);
    EXPECT_TRUE(HyperLinkProbe::HoverTimer(*link).isActive());
    EXPECT_EQ(HyperLinkProbe::HoverTimer(*link).interval(), 100);

    // The timer's check while the pointer is still over the link changes nothing.
    HyperLinkProbe::TimerStep(*link);
    EXPECT_TRUE(HyperLinkProbe::IsHovering(*link));
    EXPECT_EQ(link->font().underline(), c.hovered);

    w.PointAway();
    // Leaving sends the link nothing; only the timer notices.
    EXPECT_TRUE(HyperLinkProbe::IsHovering(*link));
    HyperLinkProbe::TimerStep(*link);
    EXPECT_FALSE(HyperLinkProbe::IsHovering(*link));
    EXPECT_FALSE(HyperLinkProbe::HoverTimer(*link).isActive());
    EXPECT_EQ(link->font().underline(), c.after);
    EXPECT_EQ(link->CtlColor(), kNormal);
}

INSTANTIATE_TEST_SUITE_P(Modes, HyperLinkHover,
                         ::testing::Values(UnderlineCase{"WhileHovered", -1, false, true, false},
                                           UnderlineCase{"Always", 1, true, true, true},
                                           UnderlineCase{"Never", 0, false, false, false},
                                           UnderlineCase{"OtherValueIsNever", 7, false, false,
                                                         false}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(HyperLinkHoverTimer, TheRealTimerEndsTheHoverOnceThePointerLeaves) {
    LinkWindow w;
    CHyperLink* link =
        w.AddLink(QRect(20, 20, 300, 20), QStringLiteral("https://velmoran.example/"));
    link->PreSubclassWindow();
    ASSERT_TRUE(w.Show());
    w.PointAway();
    LinkWindow::PointAt(link, QPoint(5, 5));
    ASSERT_TRUE(link->font().underline());
    w.PointAway();
    QSignalSpy fired(&HyperLinkProbe::HoverTimer(*link), &QTimer::timeout);
    ASSERT_TRUE(fired.wait(5000));
    EXPECT_FALSE(HyperLinkProbe::IsHovering(*link));
    EXPECT_FALSE(link->font().underline());
    EXPECT_FALSE(HyperLinkProbe::HoverTimer(*link).isActive());
}

TEST(HyperLinkPaint, DrawsTheTextInTheCurrentColourOverTheParent) {
    LinkWindow w;
    w.window->setAutoFillBackground(true);
    QPalette palette = w.window->palette();
    palette.setColor(QPalette::Window, QColor(0, 200, 0));
    w.window->setPalette(palette);
    CHyperLink* link = w.AddLink(QRect(20, 20, 300, 20), QStringLiteral("MMMM velmoran"));
    link->PreSubclassWindow();
    ASSERT_TRUE(w.Show());
    w.PointAway();
    LinkWindow::PointAt(link, QPoint(3, 3));

    const QImage image = w.window->grab(link->geometry()).toImage();
    int hover = 0, parent = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor p = image.pixelColor(x, y);
            if (p == kHover) ++hover;
            if (p == QColor(0, 200, 0)) ++parent;
        }
    }
    EXPECT_GT(hover, 0) << "the text is drawn in the hover colour";
    EXPECT_GT(parent, image.width() * image.height() / 3)
        << "the parent's background shows through";
}

struct OpenCase {
    const char* name;
    int code;
    bool opened;
    std::u16string message;  // empty when none is shown
};
void PrintTo(const OpenCase& c, std::ostream* os) {
    *os << c.name;
}

class HyperLinkClick : public ::testing::TestWithParam<OpenCase> {};

TEST_P(HyperLinkClick, OpenerCodeDecidesColourAndMessage) {
    const OpenCase c = GetParam();
    RecordingMessageBoxes boxes;
    ScriptedOpener opener(c.code);
    LinkWindow w;
    CHyperLink* link =
        w.AddLink(QRect(20, 20, 300, 20), QStringLiteral("https://velmoran.example/"));
    link->PreSubclassWindow();
    ASSERT_TRUE(w.Show());

    QTest::mouseClick(link, Qt::LeftButton, {}, QPoint(4, 4));
    ASSERT_EQ(opener.targets, std::vector<std::u16string>{u"https://velmoran.example/"});
    EXPECT_EQ(link->WasOpened(), c.opened);
    EXPECT_FALSE(HyperLinkProbe::IsHovering(*link));
    EXPECT_EQ(link->CtlColor(), c.opened ? kVisited : kNormal);
    if (c.message.empty()) {
        EXPECT_TRUE(boxes.Messages().empty());
    } else {
        const std::vector<ShownMessage> expected{
            {u"Unable to open hyperlink:\n\n" + c.message, MessageIcon::Exclamation}};
        EXPECT_EQ(boxes.Messages(), expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Codes, HyperLinkClick,
    ::testing::Values(
        OpenCase{"Success", 33, true, u""}, OpenCase{"HighSuccess", 42, true, u""},
        OpenCase{"ThirtyTwoIsFailure", 32, false,
                 u"The specified dynamic-link library was not found."},
        OpenCase{"SharingViolationKeepsItsBlank", 26, false, u"A sharing violation occurred. "},
        OpenCase{"NoAssociation", 31, false,
                 u"There is no application associated\nwith the given filename extension."},
        OpenCase{"OutOfMemory", 0, false, u"The operating system is out\nof memory or resources."},
        OpenCase{"UnknownCode", 4, false, u"Unknown Error (4) occurred."},
        OpenCase{"NegativeCode", -7, false, u"Unknown Error (-7) occurred."}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(HyperLinkMessages, EveryCodeOfTheTable) {
    const std::vector<std::pair<int, std::u16string>> table = {
        {0, u"The operating system is out\nof memory or resources."},
        {2, u"The specified file was not found."},
        {3, u"The specified path was not found."},
        {5, u"The operating system denied\naccess to the specified file."},
        {8, u"There was not enough memory to complete the operation."},
        {11, u"The .EXE file is invalid\n(non-Win32 .EXE or error in .EXE image)."},
        {26, u"A sharing violation occurred. "},
        {27, u"The filename association is\nincomplete or invalid."},
        {28, u"The DDE transaction could not\nbe completed because the request timed out."},
        {29, u"The DDE transaction failed."},
        {30,
         u"The DDE transaction could not\nbe completed because other DDE transactions\nwere being "
         u"processed."},
        {31, u"There is no application associated\nwith the given filename extension."},
        {32, u"The specified dynamic-link library was not found."},
        {1, u"Unknown Error (1) occurred."},
        {33, u"Unknown Error (33) occurred."},
    };
    for (const auto& [code, text] : table)
        EXPECT_EQ(CHyperLink::OpenErrorMessage(code), text) << code;
}

TEST(HyperLinkClick, VisitedUntilHoveredAndFailureAfterSuccessTurnsNormal) {
    RecordingMessageBoxes boxes;
    ScriptedOpener opener(33);
    LinkWindow w;
    CHyperLink* link =
        w.AddLink(QRect(20, 20, 300, 20), QStringLiteral("https://velmoran.example/"));
    link->PreSubclassWindow();
    link->SetUnderlineMode(1);
    ASSERT_TRUE(w.Show());
    w.PointAway();

    LinkWindow::PointAt(link, QPoint(4, 4));
    EXPECT_EQ(link->CtlColor(), kHover);
    QTest::mouseClick(link, Qt::LeftButton, {}, QPoint(4, 4));
    EXPECT_EQ(link->CtlColor(), kVisited) << "visited even with the pointer still over it";

    LinkWindow::PointAt(link, QPoint(6, 4));
    EXPECT_EQ(link->CtlColor(), kHover) << "the next move over it is a hover again";
    w.PointAway();
    HyperLinkProbe::TimerStep(*link);
    EXPECT_EQ(link->CtlColor(), kVisited) << "and visited again after it leaves";

    opener.SetCode(5);
    QTest::mouseClick(link, Qt::LeftButton, {}, QPoint(4, 4));
    EXPECT_FALSE(link->WasOpened());
    EXPECT_EQ(link->CtlColor(), kNormal);
    ASSERT_EQ(boxes.Messages().size(), 1u);
    EXPECT_EQ(
        boxes.Messages()[0].text,
        u"Unable to open hyperlink:\n\nThe operating system denied\naccess to the specified file.");
}

TEST(HyperLinkClick, OnlyPressAndReleaseOverTheFittedTextCount) {
    ScriptedOpener opener(33);
    LinkWindow w;
    CHyperLink* link =
        w.AddLink(QRect(20, 20, 300, 20), QStringLiteral("https://velmoran.example/"));
    link->PreSubclassWindow();
    ASSERT_TRUE(w.Show());
    // Just right of the last character lies the window, not the link.
    const QPoint justRight(link->geometry().right() + 3, link->geometry().center().y());
    EXPECT_EQ(w.window->childAt(justRight), nullptr);
    QTest::mouseClick(w.window.get(), Qt::LeftButton, {}, justRight);
    // A press that is released outside the link is no click either.
    QTest::mousePress(link, Qt::LeftButton, {}, QPoint(4, 4));
    QTest::mouseRelease(link, Qt::LeftButton, {}, QPoint(4, link->height() + 10));
    QTest::mouseClick(link, Qt::RightButton, {}, QPoint(4, 4));
    EXPECT_TRUE(opener.targets.empty());
    EXPECT_FALSE(link->WasOpened());
}

TEST(HyperLinkDesktop, TargetsGoToTheDesktopHandlerOfTheirScheme) {
    velmoran::testing::UrlRecorder recorder;
    ASSERT_TRUE(recorder.ready);
    EXPECT_EQ(CHyperLink::OpenWithDesktop(u"https://velmoran.example/"), 33);
    EXPECT_EQ(CHyperLink::OpenWithDesktop(u"mailto:sales@velmoran.example"), 33);
    EXPECT_EQ(recorder.Urls(),
              (QList<QUrl>{QUrl(QStringLiteral("https://velmoran.example/")),
                           QUrl(QStringLiteral("mailto:sales@velmoran.example"))}));
}

TEST(HyperLinkDesktop, TargetsWithoutSchemeNeverReachTheDesktop) {
    velmoran::testing::UrlRecorder recorder;
    ASSERT_TRUE(recorder.ready);
    for (const std::u16string target :
         {u"", u"velmoran.example", u"--help", u"-e sh", u"http://[bad"}) {
        EXPECT_EQ(CHyperLink::OpenWithDesktop(target), 2)
            << QString::fromStdU16String(target).toStdString();
    }
    EXPECT_TRUE(recorder.Urls().isEmpty());
}

struct HandlerCase {
    const char* name;
    const char* then;  // how the fake xdg-open ends
    int code;
};
void PrintTo(const HandlerCase& c, std::ostream* os) {
    *os << c.name;
}

class HyperLinkDesktopStatus : public ::testing::TestWithParam<HandlerCase> {};

TEST_P(HyperLinkDesktopStatus, XdgOpenStatusBecomesTheCodeOfTheTable) {
    const HandlerCase c = GetParam();
    velmoran::testing::UrlRecorder recorder(QString::fromLatin1(c.then));
    ASSERT_TRUE(recorder.ready);
    EXPECT_EQ(CHyperLink::OpenWithDesktop(u"https://velmoran.example/"), c.code);
    EXPECT_EQ(recorder.Urls(), QList<QUrl>{QUrl(QStringLiteral("https://velmoran.example/"))});
}

INSTANTIATE_TEST_SUITE_P(Statuses, HyperLinkDesktopStatus,
                         ::testing::Values(HandlerCase{"Success", "exit 0", 33},
                                           HandlerCase{"NoMethodForTheScheme", "exit 3", 31},
                                           HandlerCase{"TheDesktopsOpenerFailed", "exit 4", 31},
                                           HandlerCase{"FileMissing", "exit 2", 2},
                                           HandlerCase{"NoPermissionToRead", "exit 5", 5},
                                           HandlerCase{"SyntaxError", "exit 1", 27},
                                           HandlerCase{"OutsideItsStatuses", "exit 9", 27},
                                           HandlerCase{"Crashed", "kill -SEGV $$", 27}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(HyperLinkDesktop, ADesktopWithoutHandlerShowsTheNoApplicationMessage) {
    velmoran::testing::UrlRecorder recorder(QStringLiteral("echo 'no method' >&2; exit 3"));
    ASSERT_TRUE(recorder.ready);
    RecordingMessageBoxes boxes;
    LinkWindow w;
    CHyperLink* link =
        w.AddLink(QRect(20, 20, 300, 20), QStringLiteral("https://velmoran.example/"));
    link->PreSubclassWindow();
    ASSERT_TRUE(w.Show());

    QTest::mouseClick(link, Qt::LeftButton, {}, QPoint(4, 4));
    EXPECT_FALSE(link->WasOpened());
    EXPECT_EQ(link->CtlColor(), kNormal);
    const std::vector<ShownMessage> expected{
        {u"Unable to open hyperlink:\n\nThere is no application associated\nwith the given "
         u"filename extension.",
         MessageIcon::Exclamation}};
    EXPECT_EQ(boxes.Messages(), expected);
}

TEST(HyperLinkDesktop, AHandlerThatKeepsTheUrlHasTakenItAndTheWindowKeepsRunning) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString ended = dir.filePath(QStringLiteral("ended"));
    // A browser run in the foreground: it has the URL and stays until the user closes it (its
    // output goes elsewhere, or ctest would wait for it to close the test's own).
    velmoran::testing::UrlRecorder recorder(
        QStringLiteral("exec >/dev/null 2>&1; sleep 5; touch '%1'; exit 4").arg(ended));
    ASSERT_TRUE(recorder.ready);
    bool ticked = false;
    QTimer::singleShot(0, [&ticked] { ticked = true; });

    EXPECT_EQ(
        CHyperLink::OpenWithDesktop(u"https://velmoran.example/", std::chrono::milliseconds(300)),
        33);
    EXPECT_FALSE(QFile::exists(ended)) << "the answer came before the handler ended";
    EXPECT_TRUE(ticked) << "events kept flowing while xdg-open was awaited";
    EXPECT_EQ(recorder.Urls(), QList<QUrl>{QUrl(QStringLiteral("https://velmoran.example/"))});
}

}  // namespace
