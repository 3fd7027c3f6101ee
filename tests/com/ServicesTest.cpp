#include <gtest/gtest.h>

#include "tests/support/RecordingServices.h"

namespace {

using velmoran::MessageIcon;
using velmoran::testing::RecordingMessageBoxes;
using velmoran::testing::ShownMessage;

TEST(Services, MessageBoxTypeSelectsTheIcon) {
    RecordingMessageBoxes boxes;
    EXPECT_EQ(AfxMessageBox(u"plain"), IDOK);
    AfxMessageBox(u"error", MB_ICONERROR);
    AfxMessageBox(u"info", MB_ICONINFORMATION | MB_OK);
    AfxMessageBox(u"warn", MB_ICONEXCLAMATION);
    EXPECT_EQ(boxes.Messages(), (std::vector<ShownMessage>{{u"plain", MessageIcon::None},
                                                           {u"error", MessageIcon::Error},
                                                           {u"info", MessageIcon::Information},
                                                           {u"warn", MessageIcon::Exclamation}}));
}

TEST(Services, RecordersNestAndRestoreWhatTheyReplaced) {
    RecordingMessageBoxes outer;
    {
        RecordingMessageBoxes inner;
        AfxMessageBox(u"inner");
        EXPECT_EQ(inner.Messages().size(), 1u);
    }
    AfxMessageBox(u"outer");
    ASSERT_EQ(outer.Messages().size(), 1u);
    EXPECT_EQ(outer.Messages()[0].text, u"outer");
}

TEST(Services, QuestionsWithoutAnAnswererAreCancelled) {
    EXPECT_FALSE(velmoran::AskSaveFileName({}).has_value());
    EXPECT_FALSE(velmoran::AskProfileName(u"TempAdmin1").has_value());
}

TEST(Services, WaitCursorNests) {
    velmoran::testing::CountingWaitCursor cursor;
    {
        CWaitCursor outer;
        CWaitCursor inner;
        EXPECT_EQ(cursor.Depth(), 2);
    }
    EXPECT_EQ(cursor.Depth(), 0);
    EXPECT_EQ(cursor.MaxDepth(), 2);
}

}  // namespace
