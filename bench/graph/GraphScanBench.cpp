// A hybrid organisation's cloud mailboxes read over Microsoft Graph through the Graph emulator
// (its own process, HTTPS on 127.0.0.1, the application signed in with a secret):
//   - 10,000 mailboxes with every HTTP request held 20 ms by the emulator, against 10,000 x
//     20 ms (one request's latency per mailbox, done one after the other);
//   - 100,000 mailboxes without delay, against a bare libcurl loop POSTing the same batches of
//     20 with as many in flight (8) and reading nothing of the answers (the faster of a run
//     before the scan and one after it).
// Peak resident memory is the client's (the emulator runs apart). The CPU each side spent on the
// 100,000-mailbox scan is printed per request (a batch is one): the emulator's must stay below
// the client's, or the times measure the emulator.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "bench/BenchSupport.h"
#include "bench/EmulatorProcess.h"
#include "platform/emulatedserver/ServerDatabase.h"
#include "platform/graph/AppSignIn.h"
#include "platform/graph/GraphBatch.h"
#include "platform/graph/GraphRemote.h"
#include "platform/messaging/Transport.h"

namespace {

namespace fs = std::filesystem;
using namespace velmoran;

constexpr int kInFlight = 8;
constexpr const char* kTenant = "3f2a9c41-6b8d-4e07-a1c5-9d2e7b4f0a63";
constexpr const char* kClient = "b71e4d29-0c3a-4f85-9e16-2a8d5c7f3b90";
constexpr const char* kDomain = "cloud.test";

std::string Dn(int i) {
    return "/o=Velmoran/ou=Exchange Administrative Group/cn=Recipients/cn=cloud" +
           std::to_string(i);
}

std::string Smtp(int i) {
    return "cloud" + std::to_string(i) + "@" + kDomain;
}

// Every third mailbox without the offline-store identifier.
fs::path MakeDatabase(const fs::path& dir, int mailboxes) {
    std::string error;
    const fs::path file = dir / ("cloud-" + std::to_string(mailboxes) + ".sqlite");
    auto b = messaging::ServerBuilder::Create(file, "EXO01", error);
    if (!b) throw std::runtime_error(error);
    for (int i = 0; i < mailboxes; ++i) {
        const std::string account = "cloud" + std::to_string(i);
        const std::int64_t box = b->AddMailbox(Dn(i), account, account);
        const std::int64_t root = b->RootFolder(box);
        b->MarkIpmSubtree(
            b->AddFolder(box, root, "Top of Information Store",
                         i % 3 != 0 ? std::optional<std::string>("ost-" + account) : std::nullopt));
    }
    if (!b->Commit()) throw std::runtime_error(b->Error());
    return file;
}

// The emulator, with the sign-in and Graph pointed at it.
class Emulator {
public:
    Emulator(const fs::path& dir, const fs::path& database, int delayMs)
        : m_process(Arguments(dir, database, delayMs), dir / "emulator.out") {
        setenv("VELMORAN_M365_LOGIN_URL", Url().c_str(), 1);
        setenv("VELMORAN_GRAPH_URL", Url().c_str(), 1);
    }
    std::string Url() const { return m_process.Url(); }
    double CpuSeconds() const { return m_process.CpuSeconds(); }
    long StopAndCountRequests() { return m_process.StopAndCountRequests(); }

private:
    static std::vector<std::string> Arguments(const fs::path& dir, const fs::path& database,
                                              int delayMs) {
        std::vector<std::string> args = {VELMORAN_GRAPH_EMULATOR,
                                         "--database",
                                         database.string(),
                                         "--cert",
                                         (dir / "cert.pem").string(),
                                         "--key",
                                         (dir / "key.pem").string(),
                                         "--tenant-id",
                                         kTenant,
                                         "--client-id",
                                         kClient,
                                         "--client-secret-file",
                                         (dir / "velmoran" / "secret").string(),
                                         "--mail-domain",
                                         kDomain};
        if (delayMs > 0) {
            args.push_back("--delay");
            args.push_back(std::to_string(delayMs));
        }
        return args;
    }

    bench::EmulatorProcess m_process;
};

// The session's calls for `mailboxes` cloud mailboxes, announced ahead as the scan does.
double ScanSeconds(int mailboxes, const fs::path& config) {
    std::vector<messaging::MailboxName> names;
    names.reserve(static_cast<std::size_t>(mailboxes));
    for (int i = 0; i < mailboxes; ++i) names.push_back({Dn(i), Smtp(i), true});
    const auto start = std::chrono::steady_clock::now();
    graph::GraphRemoteMailboxes remote(config);
    remote.WorkAhead(names);
    int ost = 0;
    for (const messaging::MailboxName& name : names) {
        std::shared_ptr<messaging::MailboxConnection> box;
        std::string root;
        std::vector<messaging::FolderEntry> folders;
        if (FAILED(remote.OpenMailbox(name, box)) || FAILED(box->RootFolder(root)) ||
            FAILED(box->Subfolders(root, folders))) {
            throw std::runtime_error("mailbox failed: " + messaging::LastTransportError());
        }
        for (const auto& f : folders) ost += f.ostId ? 1 : 0;
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    if (ost != mailboxes - (mailboxes + 2) / 3) throw std::runtime_error("wrong results");
    return elapsed.count();
}

// The same batches of 20 over plain libcurl: kInFlight lanes, each one batch at a time, the
// token got once beforehand, answers dropped unread.
double BareLoopSeconds(int mailboxes, const std::string& url, const std::string& caFile,
                       const fs::path& config) {
    std::string error, cause;
    Secret token;
    std::shared_ptr<graph::AppSignIn> signIn = graph::AppSignIn::FromConfigFile(config, error);
    if (!signIn || !signIn->AccessToken(token, cause))
        throw std::runtime_error("no token: " + error + cause);
    const std::string authorization = "Authorization: Bearer " + std::string(token.view());
    struct Lane {
        CURL* easy = nullptr;
        curl_slist* headers = nullptr;
        std::string body;
    };
    const auto sink = +[](char*, size_t size, size_t count, void*) { return size * count; };
    CURLM* multi = curl_multi_init();
    std::vector<Lane> lanes(kInFlight);
    int next = 0;
    int done = 0;
    const std::string batchUrl = url + "/v1.0/$batch";
    // The address looked up once, as the engine looks it up itself: the emulator listens on
    // 127.0.0.1 only.
    curl_slist* resolve = curl_slist_append(
        nullptr, ("localhost:" + url.substr(url.rfind(':') + 1) + ":127.0.0.1").c_str());
    const auto start = [&](Lane& lane) {
        if (!lane.easy) lane.easy = curl_easy_init();
        std::vector<std::string> paths;
        for (; next < mailboxes && paths.size() < graph::kMaxBatchRequests; ++next)
            paths.push_back(graph::MailboxFolderPath(Smtp(next)));
        lane.body = graph::BatchRequestBody(paths);
        if (lane.headers) curl_slist_free_all(lane.headers);
        lane.headers = curl_slist_append(nullptr, "Content-Type: application/json");
        lane.headers = curl_slist_append(lane.headers, "Accept: application/json");
        lane.headers = curl_slist_append(lane.headers, authorization.c_str());
        // A batch is larger than libcurl's 1 KiB: without this it waits for 100 Continue.
        lane.headers = curl_slist_append(lane.headers, "Expect:");
        CURL* e = lane.easy;
        curl_easy_setopt(e, CURLOPT_URL, batchUrl.c_str());
        curl_easy_setopt(e, CURLOPT_RESOLVE, resolve);
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_CAINFO, caFile.c_str());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(lane.body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, lane.body.c_str());
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, lane.headers);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, sink);
        curl_easy_setopt(e, CURLOPT_PRIVATE, &lane);
        curl_multi_add_handle(multi, e);
    };
    const int batches =
        (mailboxes + static_cast<int>(graph::kMaxBatchRequests) - 1) / graph::kMaxBatchRequests;
    const auto begin = std::chrono::steady_clock::now();
    for (Lane& lane : lanes) {
        if (next >= mailboxes) break;
        start(lane);
    }
    while (done < batches) {
        int running = 0;
        curl_multi_perform(multi, &running);
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
            if (msg->msg != CURLMSG_DONE) continue;
            Lane* lane = nullptr;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &lane);
            long status = 0;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_RESPONSE_CODE, &status);
            if (msg->data.result != CURLE_OK || status != 200)
                throw std::runtime_error("bare request failed");
            curl_multi_remove_handle(multi, lane->easy);
            ++done;
            if (next < mailboxes) start(*lane);
        }
        curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - begin;
    for (Lane& lane : lanes) {
        if (lane.easy) curl_easy_cleanup(lane.easy);
        if (lane.headers) curl_slist_free_all(lane.headers);
    }
    curl_multi_cleanup(multi);
    curl_slist_free_all(resolve);
    return elapsed.count();
}

}  // namespace

int main() {
    try {
        const bench::RunDirectory run("velmoran-graph-bench");
        const fs::path& dir = run.Path();
        fs::create_directories(dir / "velmoran");
        bench::WritePrivate(dir / "velmoran" / "secret", bench::RandomSecret() + "\n");
        const fs::path config = dir / "velmoran" / "microsoft365.conf";
        bench::WritePrivate(config, std::string("tenant = ") + kTenant + "\nclient_id = " +
                                        kClient + "\nclient_secret_file = secret\n");
        bench::MakeCertificate(dir);
        setenv("VELMORAN_GRAPH_IN_FLIGHT", std::to_string(kInFlight).c_str(), 1);
        curl_global_init(CURL_GLOBAL_DEFAULT);

        {
            constexpr int kMailboxes = 10000;
            constexpr int kDelayMs = 20;
            Emulator emulator(dir, MakeDatabase(dir, kMailboxes), kDelayMs);
            const double seconds = ScanSeconds(kMailboxes, config);
            std::printf("graph scan of %d mailboxes, %d ms per request, %d in flight: %.2f s\n",
                        kMailboxes, kDelayMs, kInFlight, seconds);
            bench::PrintRatio("graph_scan_10k_vs_serial_latency",
                              seconds / (kMailboxes * kDelayMs / 1000.0), 0.05);
            bench::PrintPeakRss("graph_scan_10k", bench::PeakRssMb());
        }
        {
            constexpr int kMailboxes = 100000;
            Emulator emulator(dir, MakeDatabase(dir, kMailboxes), 0);
            // The faster of a bare run before the scan and one after it: neither side gains
            // from coming second to a warmed emulator.
            const std::string ca = (dir / "cert.pem").string();
            const double bareClient = bench::ProcessCpuSeconds();
            const double before = BareLoopSeconds(kMailboxes, emulator.Url(), ca, config);
            const double bareCpu = bench::ProcessCpuSeconds() - bareClient;
            const double clientBefore = bench::ProcessCpuSeconds();
            const double emulatorBefore = emulator.CpuSeconds();
            const double seconds = ScanSeconds(kMailboxes, config);
            const double client = bench::ProcessCpuSeconds() - clientBefore;
            const double served = emulator.CpuSeconds() - emulatorBefore;
            const double bare =
                std::min(before, BareLoopSeconds(kMailboxes, emulator.Url(), ca, config));
            // Each bare run: its token, then its batches; the rest are the scan's.
            const long batches = (kMailboxes + graph::kMaxBatchRequests - 1) /
                                 static_cast<long>(graph::kMaxBatchRequests);
            const long requests = emulator.StopAndCountRequests() - 2 * (batches + 1);
            std::printf(
                "graph scan of %d mailboxes: %.2f s; bare libcurl loop: %.2f s (its CPU "
                "%.3f ms per batch)\n",
                kMailboxes, seconds, bare, bareCpu * 1000.0 / static_cast<double>(batches));
            bench::PrintCpu("graph_scan_100k", client, served, requests, kMailboxes);
            if (seconds < bare) {
                // Neither side is short of CPU here (the lines above): what the two wait on
                // differs. The bare loop does its TLS and its turns on one thread; the engine
                // has a thread of its own and the scan reads the answers on another.
                std::printf(
                    "graph scan faster than the bare loop: the bare loop is one thread "
                    "doing TLS and polling in turn, while the product's engine and its "
                    "reader overlap; both wait on the emulator, not on CPU\n");
            }
            bench::PrintRatio("graph_scan_100k_vs_baselines", seconds / bare, 1.5);
            bench::PrintPeakRss("graph_scan_100k", bench::PeakRssMb());
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_graph: %s\n", e.what());
        return 1;
    }
    return 0;
}
