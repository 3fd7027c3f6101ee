// The New Profile dialog shown as the user meets it: preset name, OK, Cancel, and the keys that
// must not end it.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "platform/controls/DialogBuilder.h"
#include "res/Resource.h"
#include "tests/ui/ModalWatcher.h"
#include "ui/CNewProf.h"

namespace {

using velmoran::controls::GetDlgItem;
using velmoran::testing::ModalWatcher;

QLineEdit* NameEdit(CNewProf* dialog) {
    return GetDlgItem<QLineEdit>(dialog, IDC_PROFILE_NAME);
}
QPushButton* Button(CNewProf* dialog, int id) {
    return GetDlgItem<QPushButton>(dialog, id);
}

TEST(NewProfile, ShowsItsTemplate) {
    CNewProf dialog;
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("New Profile"));
    auto* prompt = dialog.findChild<QLabel*>(QStringLiteral("labelPrompt"));
    ASSERT_NE(prompt, nullptr);
    EXPECT_EQ(prompt->text(), QStringLiteral("Privide a name for temporary mail profile."));
    ASSERT_NE(NameEdit(&dialog), nullptr);
    EXPECT_EQ(Button(&dialog, IDOK)->text(), QStringLiteral("OK"));
    EXPECT_EQ(Button(&dialog, IDCANCEL)->text(), QStringLiteral("Cancel"));
}

TEST(NewProfile, OkAndCancel) {
    struct Case {
        const char* name;
        std::function<void(CNewProf*)> user;
        int expectedResult;
        std::u16string expectedName;
    };
    const Case cases[] = {
        {"OK keeps the preset",
         [](CNewProf* d) { QTest::mouseClick(Button(d, IDOK), Qt::LeftButton); }, IDOK,
         u"TempAdmin1"},
        {"OK takes the typed name",
         [](CNewProf* d) {
             NameEdit(d)->clear();
             QTest::keyClicks(NameEdit(d), QStringLiteral("Scan profile "));
             NameEdit(d)->insert(QStringLiteral("\u00e9"));  // beyond what QTest can type
             QTest::mouseClick(Button(d, IDOK), Qt::LeftButton);
         },
         IDOK, u"Scan profile \u00e9"},
        {"an empty name is accepted",
         [](CNewProf* d) {
             NameEdit(d)->clear();
             QTest::mouseClick(Button(d, IDOK), Qt::LeftButton);
         },
         IDOK, u""},
        {"Cancel leaves the name",
         [](CNewProf* d) {
             QTest::keyClicks(NameEdit(d), QStringLiteral("xyz"));
             QTest::mouseClick(Button(d, IDCANCEL), Qt::LeftButton);
         },
         IDCANCEL, u"TempAdmin1"},
        {"the close box cancels", [](CNewProf* d) { d->close(); }, IDCANCEL, u"TempAdmin1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QString shownName;
        ModalWatcher<CNewProf> user([&](CNewProf* d) {
            shownName = NameEdit(d)->text();
            c.user(d);
        });
        CNewProf dialog;
        dialog.m_strName = u"TempAdmin1";
        EXPECT_EQ(dialog.DoModal(), c.expectedResult);
        EXPECT_EQ(user.Shown(), 1);
        EXPECT_EQ(shownName, QStringLiteral("TempAdmin1"));
        EXPECT_EQ(dialog.m_strName, c.expectedName);
    }
}

TEST(NewProfile, EnterAndEscapeEndNothing) {
    bool stillOpen = false;
    QString textAfterKeys;
    ModalWatcher<CNewProf> user([&](CNewProf* d) {
        QWidget* targets[] = {NameEdit(d), Button(d, IDOK), Button(d, IDCANCEL), d};
        for (QWidget* target : targets) {
            target->setFocus();
            for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
                QTest::keyClick(target, key);
            }
        }
        stillOpen = d->isVisible();
        textAfterKeys = NameEdit(d)->text();
        QTest::mouseClick(Button(d, IDCANCEL), Qt::LeftButton);
    });
    CNewProf dialog;
    dialog.m_strName = u"TempAdmin1";
    EXPECT_EQ(dialog.DoModal(), IDCANCEL);
    EXPECT_TRUE(stillOpen);
    EXPECT_EQ(textAfterKeys, QStringLiteral("TempAdmin1"));
}

}  // namespace
