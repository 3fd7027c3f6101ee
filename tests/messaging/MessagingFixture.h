/*
 * Gives messaging tests a private place to run in and shortens the building of tag arrays and the
 * reading of tables. SetUp points VELMORAN_MAPI_HOME at the temporary directory and registers the
 * emulated transport before it calls MAPIInitialize; TearDown uninitialises before it clears the
 * variable. The profile helper creates a service, reads its identifier back from the service table
 * and configures it by that identifier. Tag arrays and the restriction hand out raw pointers into
 * themselves, so they have to outlive the call that uses them.
 */
#pragma once
// Helpers for the messaging tests: a private data directory, tag arrays, one-row reads and a
// small server database.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/emulatedserver/EmulatedTransport.h"
#include "platform/emulatedserver/ServerDatabase.h"
#include "platform/messaging/Mapi.h"
#include "tests/support/TempDir.h"

namespace velmoran::testing {

// A tag array with its own storage.
class Tags {
public:
    // m_storage holds the count first and then the tags, the layout of an SPropTagArray:
    // {PR_SERVICE_UID} is stored as 1, PR_SERVICE_UID.
    Tags(std::initializer_list<ULONG> tags) : m_storage{static_cast<ULONG>(tags.size())} {
        m_storage.insert(m_storage.end(), tags.begin(), tags.end());
    }
    LPSPropTagArray get() { return reinterpret_cast<LPSPropTagArray>(m_storage.data()); }

private:
    std::vector<ULONG> m_storage;
};

// A private $VELMORAN_MAPI_HOME with MAPI initialised for the test's length.
class MessagingTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("VELMORAN_MAPI_HOME", m_home.Path().c_str(), 1);
        messaging::RegisterEmulatedTransport();
        ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
    }
    void TearDown() override {
        MAPIUninitialize();
        ::unsetenv("VELMORAN_MAPI_HOME");
    }
    const std::filesystem::path& Home() const { return m_home.Path(); }
    std::filesystem::path ServerFile(const std::string& host) const {
        return m_home.Path() / "servers" / *messaging::ServerFileName(host);
    }

    // A profile with one "MSEMS" service configured for server and account, made as the
    // scan makes it.
    void MakeExchangeProfile(const char* name, const char* server, const char* account) {
        ComPtr<IProfAdmin> admin;
        ASSERT_EQ(MAPIAdminProfiles(0, admin.Put()), S_OK);
        ASSERT_EQ(admin->CreateProfile(name, nullptr, 0, 0), S_OK);
        ComPtr<IMsgServiceAdmin> services;
        ASSERT_EQ(admin->AdminServices(name, nullptr, 0, 0, services.Put()), S_OK);
        ASSERT_EQ(services->CreateMsgService("MSEMS", "MSEMS", 0, 0), S_OK);
        // CreateMsgService hands back no identifier, so the last row of the service table is taken
        // as the new service.
        MAPIUID uid = LastServiceUid(services.Get());
        SPropValue values[2] = {};
        values[0].ulPropTag = PR_PROFILE_UNRESOLVED_SERVER;
        values[0].Value.lpszA = const_cast<char*>(server);
        values[1].ulPropTag = PR_PROFILE_UNRESOLVED_NAME;
        values[1].Value.lpszA = const_cast<char*>(account);
        ASSERT_EQ(services->ConfigureMsgService(&uid, 0, 0, 2, values), S_OK);
    }

    static MAPIUID LastServiceUid(IMsgServiceAdmin* services) {
        ComPtr<IMAPITable> table;
        // EXPECT and not ASSERT, since ASSERT needs a function that returns void.
        EXPECT_EQ(services->GetMsgServiceTable(0, table.Put()), S_OK);
        Tags cols{PR_SERVICE_UID};
        LPSRowSet rows = nullptr;
        EXPECT_EQ(HrQueryAllRows(table.Get(), cols.get(), nullptr, nullptr, 0, &rows), S_OK);
        // Stays all zero when the table gives no row.
        MAPIUID uid{};
        if (rows && rows->cRows > 0) {
            const SPropValue& v = rows->aRow[rows->cRows - 1].lpProps[0];
            EXPECT_EQ(v.ulPropTag, PR_SERVICE_UID);
            EXPECT_EQ(v.Value.bin.cb, 16u);
            std::memcpy(uid.ab, v.Value.bin.lpb, 16);
        }
        FreeProws(rows);
        return uid;
    }

private:
    TempDir m_home;
};

// The strings of one column of every row.
// The restriction the scan uses to find its default store: PR_DEFAULT_STORE equals true.
class DefaultStoreRestriction {
public:
    DefaultStoreRestriction() {
        m_isDefault.ulPropTag = PR_DEFAULT_STORE;
        m_isDefault.Value.b = 1;
        m_restriction.rt = RES_PROPERTY;
        m_restriction.res.resProperty = {RELOP_EQ, PR_DEFAULT_STORE, &m_isDefault};
    }
    // m_restriction points at m_isDefault in the same object; a copy would still point into the
    // object it was copied from.
    DefaultStoreRestriction(const DefaultStoreRestriction&) = delete;
    DefaultStoreRestriction& operator=(const DefaultStoreRestriction&) = delete;
    LPSRestriction get() { return &m_restriction; }

private:
    SPropValue m_isDefault{};
    SRestriction m_restriction{};
};

// A cell of another type shows as its type number: a missing value has PT_ERROR, which is 10, and
// comes out as "<10>". Null rows give an empty list.
inline std::vector<std::string> ColumnStrings(LPSRowSet rows, ULONG column = 0) {
    std::vector<std::string> out;
    for (ULONG i = 0; rows && i < rows->cRows; ++i) {
        const SPropValue& v = rows->aRow[i].lpProps[column];
        if (PROP_TYPE(v.ulPropTag) == PT_STRING8)
            out.emplace_back(v.Value.lpszA);
        else
            out.emplace_back("<" + std::to_string(PROP_TYPE(v.ulPropTag)) + ">");
    }
    return out;
}

}  // namespace velmoran::testing
