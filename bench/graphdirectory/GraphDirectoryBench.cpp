// The users of a cloud-only tenant listed through the Graph emulator (its own process, HTTPS on
// 127.0.0.1): 100,000 users, 999 to a page, by ListMailboxUsers, against a bare libcurl loop
// that asks for the same first page with the same token and then follows each answer's
// @odata.nextLink (found by a plain search of the body), reading nothing else of it.
// Peak resident memory is the client's (the emulator runs apart).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "bench/BenchSupport.h"
#include "bench/EmulatorProcess.h"
#include "platform/emulatedserver/ServerDatabase.h"
#include "platform/graph/AppSignIn.h"
#include "platform/graph/GraphDirectory.h"
#include "platform/graph/M365Config.h"

namespace {

namespace fs = std::filesystem;
using namespace velmoran;

constexpr int kUsers = 100000;
// At 999 to a page, 100,000 users fill 100 pages and leave 100 users for a 101st, so the last page
// is a short one.
constexpr int kPageSize = 999;
constexpr const char* kTenantId = "3b6f0e2a-9c41-4d7e-8a15-2f0c6b9d4e83";
constexpr const char* kClientId = "e4a7c2d9-5b13-4f80-9e6a-1c3d5f7b9a02";

// Every user with an address; every tenth has no mailbox and no address.
fs::path MakeUsers(const fs::path& dir) {
    const fs::path file = dir / "users.json";
    std::ofstream out(file);
    out << "{\"users\": [";
    for (int i = 0; i < kUsers; ++i) {
        char id[48];
        // The zero padding keeps the last group at 12 digits, so each id has the 36-character GUID
        // form: 42 ends in 000000000042.
        std::snprintf(id, sizeof id, "5e2d0000-0000-4000-8000-%012d", i);
        const std::string name = "user" + std::to_string(i);
        // The comma goes before each user but the first, which keeps the array valid JSON. Users
        // 9, 19, 29 and so on get a null mail: 10,000 of the 100,000.
        out << (i ? "," : "") << "{\"id\":\"" << id << "\",\"userPrincipalName\":\"" << name
            << "@benchtenant.onmicrosoft.com\",\"displayName\":\"" << name
            << "\",\"mail\":" << (i % 10 == 9 ? "null" : "\"" + name + "@bench.test\"")
            << ",\"mailbox\":null}";
    }
    out << "]}";
    // The stream's destructor flushes and closes the file on return, so it is complete before the
    // emulator gets its path.
    return file;
}

// Commits a database with no mailboxes added; the tenant's users come from the JSON file instead.
fs::path MakeDatabase(const fs::path& dir) {
    std::string error;
    const fs::path file = dir / "tenant.sqlite";
    auto b = messaging::ServerBuilder::Create(file, "EXO01", error);
    if (!b || !b->Commit()) throw std::runtime_error("cannot write the server database");
    return file;
}

// The tenant's users served in pages of kPageSize.
class Emulator {
public:
    // The database and the users file are written while the arguments are built, before the
    // process starts. The certificate, key and secret are only named here, so main puts them in
    // dir first.
    explicit Emulator(const fs::path& dir)
        : m_process({VELMORAN_GRAPH_EMULATOR, "--database", MakeDatabase(dir).string(), "--cert",
                     (dir / "cert.pem").string(), "--key", (dir / "key.pem").string(),
                     "--tenant-id", kTenantId, "--client-id", kClientId, "--client-secret-file",
                     (dir / "secret").string(), "--users", MakeUsers(dir).string(),
                     "--users-page-size", std::to_string(kPageSize)},
                    dir / "emulator.out") {}
    std::string Url() const { return m_process.Url(); }

private:
    bench::EmulatorProcess m_process;
};

// Returns the number of mailboxes and hands the time back through seconds. The listing lives
// outside the lambda, so the count is that of the last run.
std::size_t ListedSeconds(graph::AppSignIn& signIn, const std::string& base, double& seconds) {
    graph::UsersListing listing;
    seconds = bench::BestSeconds(3, [&] {
        listing = graph::ListMailboxUsers(signIn, base, {}, {});
        // A listing cut short throws, so it can't pass for a fast one.
        if (listing.end != graph::UsersListing::End::Complete)
            throw std::runtime_error("the listing failed: " + listing.cause);
    });
    return listing.mailboxes.size();
}

// The same pages over one libcurl handle: the first page's address, then each nextLink.
int BareLoopPages(const std::string& firstUrl, const std::string& token, const fs::path& ca) {
    // One handle serves all pages, so libcurl can keep the connection open and need not repeat the
    // TLS handshake for each.
    CURL* e = curl_easy_init();
    std::string body;
    // libcurl may deliver an answer in several pieces, hence the append. Returning anything but
    // the full byte count would abort the transfer.
    const auto keep = +[](char* data, size_t size, size_t count, void* user) {
        static_cast<std::string*>(user)->append(data, size * count);
        return size * count;
    };
    curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str());
    headers = curl_slist_append(headers, "Accept: application/json");
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, keep);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &body);
    std::string url = firstUrl;
    int pages = 0;
    constexpr std::string_view kNext = "\"@odata.nextLink\":\"";
    for (;;) {
        // The callback only appends: without this the search below would find the first page's
        // link again and the loop would never end.
        body.clear();
        curl_easy_setopt(e, CURLOPT_URL, url.c_str());
        long status = 0;
        // An HTTP error status still counts as CURLE_OK here, so the status is checked on its own.
        if (curl_easy_perform(e) != CURLE_OK ||
            curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200)
            throw std::runtime_error("bare request failed");
        ++pages;
        const std::size_t at = body.find(kNext);
        if (at == std::string::npos) break;
        const std::size_t from = at + kNext.size();
        // The link runs to the next quote and is used as it stands. The marker is 19 characters,
        // so a match at 100 starts the link at 119.
        url = body.substr(from, body.find('"', from) - from);
    }
    // libcurl doesn't copy the header list, so it has to last until the final transfer is over.
    curl_slist_free_all(headers);
    curl_easy_cleanup(e);
    return pages;
}

}  // namespace

int main() {
    try {
        const bench::RunDirectory run("velmoran-graphdirectory-bench");
        const fs::path& dir = run.Path();
        const std::string secret = bench::RandomSecret();
        bench::WritePrivate(dir / "secret", secret + "\n");
        // Names the same secret file that the emulator is given, so both sides hold one secret.
        bench::WritePrivate(dir / "microsoft365.conf", std::string("tenant = ") + kTenantId +
                                                           "\nclient_id = " + kClientId +
                                                           "\nclient_secret_file = secret\n");
        bench::MakeCertificate(dir);
        curl_global_init(CURL_GLOBAL_DEFAULT);

        Emulator emulator(dir);
        // The address is known only once the emulator exists, and both variables are set before
        // the sign-in is created and asked for a token.
        setenv("VELMORAN_M365_LOGIN_URL", emulator.Url().c_str(), 1);
        setenv("VELMORAN_GRAPH_URL", emulator.Url().c_str(), 1);
        std::string error;
        const auto signIn = graph::AppSignIn::FromConfigFile(dir / "microsoft365.conf", error);
        Secret token;
        // This token is for the bare loop, got ahead so that its time holds no sign-in.
        if (!signIn || !signIn->AccessToken(token, error))
            throw std::runtime_error("sign-in failed: " + error);

        double seconds = 0;
        const std::size_t mailboxes = ListedSeconds(*signIn, emulator.Url(), seconds);
        // 100,000 less the 10,000 without an address: 90,000 must be listed.
        if (mailboxes != static_cast<std::size_t>(kUsers - kUsers / 10))
            throw std::runtime_error("wrong number of mailboxes listed");
        int pages = 0;
        const double bare = bench::BestSeconds(3, [&] {
            pages = BareLoopPages(graph::UsersListUrl(emulator.Url(), kPageSize),
                                  std::string(token.view()), dir / "cert.pem");
        });
        std::printf(
            "graph users listing of %d users (%d pages): %.3f s; bare libcurl loop: %.3f s\n",
            kUsers, pages, seconds, bare);
        // Listing time over bare time: 1.0 means equally fast, and 2.6 s against 2.0 s would give
        // 1.3.
        bench::PrintRatio("graph_enumerate_100k_vs_curl", seconds / bare, 1.3);
        bench::PrintPeakRss("graph_enumerate_100k", bench::PeakRssMb());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_graphdirectory: %s\n", e.what());
        return 1;
    }
    return 0;
}
