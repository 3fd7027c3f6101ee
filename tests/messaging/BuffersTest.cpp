// Buffers, row sets, value lookup and whole-table queries.

#include <gtest/gtest.h>

#include <cstring>

#include "platform/messaging/Mapi.h"
#include "platform/messaging/RowTable.h"
#include "tests/messaging/MessagingFixture.h"

namespace {

using velmoran::messaging::Property;
using velmoran::messaging::RowTable;
using velmoran::testing::ColumnStrings;
using velmoran::testing::DefaultStoreRestriction;
using velmoran::testing::Tags;

// Covers the ownership rule of MAPI buffers: blocks made by MAPIAllocateMore belong to the root
// buffer, even when linked through another linked block, and go when the root is freed.
TEST(MapiBuffers, LinkedBlocksGoWithTheirBufferAndAlignForAnyValue) {
    void* root = nullptr;
    ASSERT_EQ(MAPIAllocateBuffer(sizeof(SPropValue) * 3, &root), S_OK);
    ASSERT_NE(root, nullptr);
    // The caller may put values of different types in the buffer, so its start has to suit the
    // strictest ordinary alignment, not just that of SPropValue.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(root) % alignof(std::max_align_t), 0u);
    // Blocks linked to the root and to a linked block; freeing the root frees all (the
    // sanitizer build proves no leak and no double free).
    void* more = nullptr;
    ASSERT_EQ(MAPIAllocateMore(100, root, &more), S_OK);
    void* nested = nullptr;
    // The parent here is itself a linked block, and the odd size of 7 bytes is no multiple of an
    // alignment.
    ASSERT_EQ(MAPIAllocateMore(7, more, &nested), S_OK);
    std::memset(more, 0xAB, 100);
    std::memset(nested, 0xCD, 7);
    // A linked block freed on its own stays with its root.
    EXPECT_EQ(MAPIFreeBuffer(more), 0u);
    // Byte 99 is the last of the 100 filled above; reading it after the free shows the block is
    // still there.
    EXPECT_EQ(static_cast<unsigned char*>(more)[99], 0xAB);
    EXPECT_EQ(MAPIFreeBuffer(root), 0u);
    EXPECT_EQ(MAPIFreeBuffer(nullptr), 0u);
    // more still holds its old address here, so the null check that follows proves that a refused
    // call clears the output.
    EXPECT_EQ(MAPIAllocateMore(1, nullptr, &more), MAPI_E_INVALID_PARAMETER);
    EXPECT_EQ(more, nullptr);
    FreeProws(nullptr);
}

TEST(MapiBuffers, PpropFindPropMatchesWholeTagOrIdForUnspecifiedType) {
    SPropValue values[3] = {};
    values[0].ulPropTag = PR_DISPLAY_NAME_W;
    // This is the form a row gives a column it has no value for: the property's id with the type
    // PT_ERROR. A search for the full PR_OST_IDENTIFIER tag has to miss it, while a search by id
    // with PT_UNSPECIFIED finds it at index 1.
    values[1].ulPropTag = PROP_TAG(PT_ERROR, PROP_ID(PR_OST_IDENTIFIER));
    values[2].ulPropTag = PR_SERVICE_UID;
    struct Case {
        ULONG tag;
        int index;  // -1: none
    } cases[] = {
        {PR_DISPLAY_NAME_W, 0},
        {PR_DISPLAY_NAME_A, -1},
        {PROP_TAG(PT_UNSPECIFIED, 0x3001), 0},
        {PR_OST_IDENTIFIER, -1},
        {PROP_TAG(PT_UNSPECIFIED, PROP_ID(PR_OST_IDENTIFIER)), 1},
        {PR_SERVICE_UID, 2},
        {PR_ENTRYID, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        LPSPropValue found = PpropFindProp(values, 3, c.tag);
        // Compares addresses, so the result has to point into the array itself and not at an equal
        // copy.
        EXPECT_EQ(found, c.index < 0 ? nullptr : &values[c.index]);
    }
    EXPECT_EQ(PpropFindProp(nullptr, 3, PR_SERVICE_UID), nullptr);
    // The wanted tag sits at index 2, just past a count of 2, so the search must stop at the
    // count.
    EXPECT_EQ(PpropFindProp(values, 2, PR_SERVICE_UID), nullptr);
}

class TableTest : public ::testing::Test {
protected:
    // The rows differ on purpose: "second" alone has an entry identifier, and "third" has no
    // PR_DEFAULT_STORE. The identifier contains a zero byte, so its length of 3 is given; without
    // it the string would end after one byte.
    ComPtr<IMAPITable> MakeTable() {
        std::vector<velmoran::messaging::PropertyList> rows = {
            {Property::String(PR_DISPLAY_NAME_A, "first"), Property::Bool(PR_DEFAULT_STORE, false)},
            {Property::String(PR_DISPLAY_NAME_A, "second"), Property::Bool(PR_DEFAULT_STORE, true),
             Property::Binary(PR_ENTRYID, std::string("\x01\x00\x02", 3))},
            {Property::String(PR_DISPLAY_NAME_A, "third")},
            {Property::String(PR_DISPLAY_NAME_A, "fourth"), Property::Bool(PR_DEFAULT_STORE, true)},
        };
        return ComPtr<IMAPITable>(new RowTable(std::move(rows), {PR_DISPLAY_NAME_A}));
    }
};

TEST_F(TableTest, QueryRowsGivesOneRowACallThenAnEmptySet) {
    ComPtr<IMAPITable> table = MakeTable();
    // The rows hold 8-bit names but the column asks for the wide form, so the table has to convert
    // them.
    Tags cols{PR_DISPLAY_NAME_W, PR_ENTRYID};
    ASSERT_EQ(table->SetColumns(cols.get(), TBL_BATCH), S_OK);
    ASSERT_EQ(table->SeekRow(BOOKMARK_BEGINNING, 0, nullptr), S_OK);
    std::vector<std::u16string> names;
    for (;;) {
        LPSRowSet rows = nullptr;
        ASSERT_EQ(table->QueryRows(1, 0, &rows), S_OK);
        ASSERT_NE(rows, nullptr);
        // The end of the table is a successful call with an empty set, not an error, and that set
        // has to be freed as well.
        if (rows->cRows == 0) {
            FreeProws(rows);
            break;
        }
        ASSERT_EQ(rows->cRows, 1u);
        ASSERT_EQ(rows->aRow[0].cValues, 2u);
        EXPECT_EQ(rows->aRow[0].lpProps[0].ulPropTag, PR_DISPLAY_NAME_W);
        // Copies the text, since lpszW points into the row set that is freed at the end of this
        // pass.
        names.emplace_back(rows->aRow[0].lpProps[0].Value.lpszW);
        const ULONG second = rows->aRow[0].lpProps[1].ulPropTag;
        if (names.back() == u"second") {
            EXPECT_EQ(second, PR_ENTRYID);
            EXPECT_EQ(rows->aRow[0].lpProps[1].Value.bin.cb, 3u);
        } else {
            // A missing value keeps its place in the row, so column positions stay fixed; the tag
            // changes to PT_ERROR and the value holds the reason.
            EXPECT_EQ(second, PROP_TAG(PT_ERROR, PROP_ID(PR_ENTRYID)));
            EXPECT_EQ(rows->aRow[0].lpProps[1].Value.err, MAPI_E_NOT_FOUND);
        }
        FreeProws(rows);
    }
    EXPECT_EQ(names, (std::vector<std::u16string>{u"first", u"second", u"third", u"fourth"}));
    // Back to the start, the rows come again.
    ASSERT_EQ(table->SeekRow(BOOKMARK_BEGINNING, 0, nullptr), S_OK);
    LPSRowSet rows = nullptr;
    // Asks for more rows than there are: 10 wanted, 4 given.
    ASSERT_EQ(table->QueryRows(10, 0, &rows), S_OK);
    EXPECT_EQ(rows->cRows, 4u);
    FreeProws(rows);
}

TEST_F(TableTest, HrQueryAllRowsWithPropertyRestriction) {
    ComPtr<IMAPITable> table = MakeTable();
    DefaultStoreRestriction isDefault;
    Tags cols{PR_DISPLAY_NAME_A};
    LPSRowSet rows = nullptr;
    // The restriction tests PR_DEFAULT_STORE although that is not among the columns asked for.
    // "first" has it false and "third" lacks it, so both drop out.
    ASSERT_EQ(HrQueryAllRows(table.Get(), cols.get(), isDefault.get(), nullptr, 0, &rows), S_OK);
    EXPECT_EQ(ColumnStrings(rows), (std::vector<std::string>{"second", "fourth"}));
    FreeProws(rows);

    // Without a restriction every row; a row limit below the count is refused.
    ASSERT_EQ(HrQueryAllRows(table.Get(), cols.get(), nullptr, nullptr, 0, &rows), S_OK);
    EXPECT_EQ(rows->cRows, 4u);
    FreeProws(rows);
    // rows still holds the address of the freed set, so the null check below shows that the
    // failing call resets it. With 4 rows, a limit of 3 is too low.
    EXPECT_EQ(HrQueryAllRows(table.Get(), cols.get(), nullptr, nullptr, 3, &rows),
              MAPI_E_TABLE_TOO_BIG);
    EXPECT_EQ(rows, nullptr);
}

TEST_F(TableTest, UnsupportedRestrictionsAndSortOrdersAreRefused) {
    SPropValue value{};
    value.ulPropTag = PR_DEFAULT_STORE;
    value.Value.b = 1;
    SRestriction notEqual{};
    notEqual.rt = RES_PROPERTY;
    notEqual.res.resProperty = {RELOP_NE, PR_DEFAULT_STORE, &value};
    SRestriction exist{};
    exist.rt = RES_EXIST;
    exist.res.resExist = {0, PR_DEFAULT_STORE, 0};
    SRestriction both{};
    both.rt = RES_AND;
    // An "and" of a single condition, passed as a count of 1 and a pointer to it.
    both.res.resAnd = {1, &exist};
    SSortOrderSet sort{1, 0, 0, {{PR_DISPLAY_NAME_A, 0}}};
    struct Case {
        const char* what;
        LPSRestriction res;
        LPSSortOrderSet sort;
    } cases[] = {{"not equal", &notEqual, nullptr},
                 {"exist", &exist, nullptr},
                 {"and", &both, nullptr},
                 {"sort", nullptr, &sort}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh table for each case, so a restriction or sort order from one cannot affect the
        // next.
        ComPtr<IMAPITable> table = MakeTable();
        // A non-null start value; finding null afterwards proves that the call wrote to the
        // output.
        LPSRowSet rows = reinterpret_cast<LPSRowSet>(1);
        EXPECT_EQ(HrQueryAllRows(table.Get(), nullptr, c.res, c.sort, 0, &rows), MAPI_E_NO_SUPPORT);
        EXPECT_EQ(rows, nullptr);
    }
    LPSRowSet rows = nullptr;
    EXPECT_EQ(HrQueryAllRows(nullptr, nullptr, nullptr, nullptr, 0, &rows),
              MAPI_E_INVALID_PARAMETER);
}

}  // namespace
