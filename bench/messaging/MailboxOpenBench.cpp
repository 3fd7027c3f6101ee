// Opening a mailbox and reading its root's hierarchy down to the "Top of Information Store"
// row through the messaging calls, against one raw SQLite query that returns the same facts,
// on a generated 100,000-mailbox server.

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "bench/RawServerReading.h"
#include "platform/emulatedserver/EmulatedTransport.h"
#include "platform/emulatedserver/ServerDatabase.h"
#include "platform/messaging/Mapi.h"
#include "platform/messaging/MapiState.h"
#include "tools/orggen/OrgGen.h"

namespace {

// Generates a server on disk, picks a sample of its mailboxes and logs on through a fresh profile.
// Two passes then walk that same sample, one through the messaging calls and one through the raw
// reading, and each leaves a count of the offline-store identifiers it met. The counts have to
// agree before any ratio is printed, because the times compare only if both sides did the same
// work.
constexpr const char* kServer = "exch01.velmoran.test";
constexpr std::size_t kMailboxes = 100000;
constexpr std::size_t kSample = 2000;

// Returns 1 so that main can report and exit in one statement. Steps that have no HRESULT of their
// own fall back to E_FAIL and print 80004005.
int Fail(const char* what, HRESULT hr = E_FAIL) {
    std::fprintf(stderr, "bench_messaging: %s failed (%08X)\n", what, static_cast<unsigned>(hr));
    return 1;
}

// One mailbox the way the scan reads it; answers whether its Top row carries the identifier.
bool ThroughMapi(IMAPISession* session, IExchangeManageStore* manage, const std::string& serverDn,
                 const std::string& mailboxDn, int& found) {
    ULONG size = 0;
    LPENTRYID id = nullptr;
    manage->CreateStoreEntryID(serverDn.c_str(), mailboxDn.c_str(),
                               OPENSTORE_USE_ADMIN_PRIVILEGE | OPENSTORE_TAKE_OWNERSHIP, &size,
                               &id);
    LPMDB store = nullptr;
    session->OpenMsgStore(0, size, id, nullptr, 0x1B1, &store);
    // The entry identifier is freed before the store is checked, so a mailbox that fails to open
    // doesn't leak it.
    MAPIFreeBuffer(id);
    if (!store) return false;
    ULONG type = 0;
    IUnknown* unknown = nullptr;
    // A zero-length, null entry identifier asks the store for its root folder.
    store->OpenEntry(0, nullptr, nullptr, MAPI_BEST_ACCESS, &type, &unknown);
    auto* root = static_cast<IMAPIFolder*>(unknown);
    LPMAPITABLE table = nullptr;
    if (root) root->GetHierarchyTable(MAPI_UNICODE, &table);
    if (table) {
        // The order here fixes the indexes used below: props[0] is the display name and props[1]
        // the identifier. Moving a column means changing those too.
        SizedSPropTagArray(5, columns) = {5,
                                          {PR_DISPLAY_NAME_W, PR_OST_IDENTIFIER, PR_INSTANCE_KEY,
                                           PR_SUBFOLDERS, PR_CONTAINER_FLAGS}};
        table->SetColumns(reinterpret_cast<LPSPropTagArray>(&columns), TBL_BATCH);
        table->SeekRow(BOOKMARK_BEGINNING, 0, nullptr);
        for (;;) {
            LPSRowSet rows = nullptr;
            // One row per call, so reading stops at the wanted row instead of fetching the whole
            // hierarchy.
            table->QueryRows(1, 0, &rows);
            if (!rows || rows->cRows == 0) {
                FreeProws(rows);
                break;
            }
            const SPropValue* props = rows->aRow[0].lpProps;
            const bool top =
                props[0].ulPropTag == PR_DISPLAY_NAME_W &&
                std::u16string_view(props[0].Value.lpszW) == u"Top of Information Store";
            // A row lacking the property carries a different tag in that column, so the comparison
            // adds 0; otherwise it adds 1.
            if (top) found += props[1].ulPropTag == PR_OST_IDENTIFIER;
            // The name was compared before this point because props points into the row set being
            // freed.
            FreeProws(rows);
            if (top) break;
        }
        table->Release();
    }
    if (root) root->Release();
    store->Release();
    // True means only that the store opened; whether the identifier was there shows in `found`.
    return true;
}

}  // namespace

int main() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char pattern[] = "/tmp/velmoran-bench-XXXXXX";
    if (!::mkdtemp(pattern)) return Fail("mkdtemp");
    const std::string home = pattern;
    ::setenv("VELMORAN_MAPI_HOME", home.c_str(), 1);
    // The benchmarks serve their Exchange servers from emulated databases.
    ::setenv("VELMORAN_EMULATED_SERVERS", "1", 1);
    velmoran::messaging::RegisterEmulatedTransport();

    velmoran::orggen::Options options;
    options.seed = 42;
    options.size = kMailboxes;
    options.server = kServer;
    std::string error;
    if (!velmoran::orggen::Generate(options, home, error)) {
        std::fprintf(stderr, "bench_messaging: %s\n", error.c_str());
        return 1;
    }
    const auto org = velmoran::orggen::Build(options);
    std::vector<std::string> sample;
    for (std::size_t i = 0; i < kSample; ++i) {
        // 7919 shares no factor with 100,000, so over that many mailboxes the 2,000 picks are
        // distinct and scattered: i = 13 gives 102,947, which wraps to index 2,947.
        sample.push_back(org.mailboxes[(i * 7919) % org.mailboxes.size()].legacyDn);
    }

    MAPIInitialize(nullptr);
    LPPROFADMIN admin = nullptr;
    HRESULT hr = MAPIAdminProfiles(0, &admin);
    if (FAILED(hr)) return Fail("MAPIAdminProfiles", hr);
    admin->CreateProfile("Bench", nullptr, 0, 0);
    LPSERVICEADMIN services = nullptr;
    hr = admin->AdminServices("Bench", nullptr, 0, 0, &services);
    if (FAILED(hr)) return Fail("AdminServices", hr);
    services->CreateMsgService("MSEMS", "MSEMS", 0, 0);
    LPMAPITABLE serviceTable = nullptr;
    services->GetMsgServiceTable(0, &serviceTable);
    LPSRowSet rows = nullptr;
    serviceTable->QueryRows(1, 0, &rows);
    MAPIUID uid{};
    // The UID is copied out because the row set that holds its bytes is freed next, while
    // ConfigureMsgService needs it later.
    std::memcpy(uid.ab, rows->aRow[0].lpProps[0].Value.bin.lpb, 16);
    FreeProws(rows);
    serviceTable->Release();
    SPropValue values[2] = {};
    values[0].ulPropTag = PR_PROFILE_UNRESOLVED_SERVER;
    values[0].Value.lpszA = const_cast<char*>(kServer);
    values[1].ulPropTag = PR_PROFILE_UNRESOLVED_NAME;
    values[1].Value.lpszA = const_cast<char*>("administrator");
    hr = services->ConfigureMsgService(&uid, 0, 0, 2, values);
    if (FAILED(hr)) return Fail("ConfigureMsgService", hr);
    services->Release();

    LPMAPISESSION session = nullptr;
    hr = MAPILogonEx(0, u"Bench", nullptr, 0x80000032, &session);
    if (!session) return Fail("MAPILogonEx", hr);
    LPMAPITABLE storeTable = nullptr;
    session->GetMsgStoresTable(0, &storeTable);
    storeTable->QueryRows(1, 0, &rows);
    LPMDB defaultStore = nullptr;
    // A reference into the row set, so the rows can be freed only after OpenMsgStore has used it.
    const SBinary& eid = rows->aRow[0].lpProps[0].Value.bin;
    hr = session->OpenMsgStore(0, eid.cb, reinterpret_cast<LPENTRYID>(eid.lpb), nullptr, 0x110,
                               &defaultStore);
    FreeProws(rows);
    storeTable->Release();
    if (!defaultStore) return Fail("OpenMsgStore", hr);
    IExchangeManageStore* manage = nullptr;
    defaultStore->QueryInterface(IID_IExchangeManageStore, reinterpret_cast<void**>(&manage));
    const std::string serverDn = velmoran::messaging::ServerDn(kServer);

    int mapiFound = 0;
    auto mapiPass = [&] {
        // Reset on each pass, so after 15 rounds the count still stands for one walk of the
        // sample.
        mapiFound = 0;
        for (const std::string& dn : sample) ThroughMapi(session, manage, serverDn, dn, mapiFound);
    };

    // Constructed once outside the timed lambda, so its setup isn't counted in the SQLite time.
    velmoran::bench::RawServerReading reading(home + "/servers/" +
                                              *velmoran::messaging::ServerFileName(kServer));
    if (!reading.Ready()) return Fail("the raw reading");
    int sqliteFound = 0;
    auto sqlitePass = [&] { sqliteFound = reading.CountOfflineStores(sample); };
    // The passes alternate so that a busy machine slows both alike; the best of each counts.
    double mapiSeconds = 1e9, sqliteSeconds = 1e9;
    for (int round = 0; round < 15; ++round) {
        mapiSeconds = std::min(mapiSeconds, velmoran::bench::BestSeconds(1, mapiPass));
        sqliteSeconds = std::min(sqliteSeconds, velmoran::bench::BestSeconds(1, sqlitePass));
    }

    if (mapiFound != sqliteFound) {
        std::fprintf(stderr, "bench_messaging: the two readings disagree (%d vs %d)\n", mapiFound,
                     sqliteFound);
        return 1;
    }
    std::printf(
        "mailboxes %zu, sample %zu, with identifier %d: messaging %.3f ms, sqlite %.3f ms\n",
        kMailboxes, sample.size(), mapiFound, mapiSeconds * 1e3, sqliteSeconds * 1e3);
    // Interfaces are released before the session logs off, and the session before
    // MAPIUninitialize; the directory holding the databases goes last.
    manage->Release();
    defaultStore->Release();
    session->Logoff(0, 0, 0);
    session->Release();
    admin->DeleteProfile("Bench", 0);
    admin->Release();
    MAPIUninitialize();
    std::filesystem::remove_all(home);

    velmoran::bench::PrintRatio("mailbox_open_vs_sqlite", mapiSeconds / sqliteSeconds, 2.0);
    velmoran::bench::PrintPeakRss("mailbox_open", velmoran::bench::PeakRssMb());
    return 0;
}
