// The EWS transport scanning mailboxes through the Exchange emulator (its own process, HTTPS on
// 127.0.0.1, Basic):
//   - 10,000 mailboxes with every request held 20 ms by the server, against 10,000 x 20 ms
//     (one request's latency per mailbox, done one after the other);
//   - 100,000 mailboxes without delay, against a bare libcurl loop sending the same two
//     requests per mailbox with as many in flight (8) and reading nothing of the answers.
// Peak resident memory is the client's (the emulator runs apart). The CPU each side spent on the
// 100,000-mailbox scan is printed per request: the emulator's must stay below the client's, or
// the times measure the emulator.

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
#include "platform/ews/EwsTransport.h"
#include "platform/ews/EwsXml.h"
#include "platform/messaging/Transport.h"

namespace {

namespace fs = std::filesystem;
using namespace velmoran;

constexpr int kInFlight = 8;
constexpr const char* kAdmin = "administrator";

std::string Dn(int i) {
    return "/o=Velmoran/ou=Exchange Administrative Group/cn=Recipients/cn=user" + std::to_string(i);
}

std::string Smtp(int i) {
    return "user" + std::to_string(i) + "@velmoran.test";
}

fs::path MakeDatabase(const fs::path& dir, int mailboxes) {
    std::string error;
    const fs::path file = dir / ("exchange-" + std::to_string(mailboxes) + ".sqlite");
    auto b = messaging::ServerBuilder::Create(file, "EXCH01", error);
    if (!b) throw std::runtime_error(error);
    const auto add = [&](const std::string& dn, const std::string& account, bool ost) {
        const std::int64_t box = b->AddMailbox(dn, account, account);
        const std::int64_t root = b->RootFolder(box);
        b->AddFolder(box, root, "Finder");
        b->AddFolder(box, root, "Top of Information Store",
                     ost ? std::optional<std::string>("ost-" + account) : std::nullopt);
    };
    add("/o=Velmoran/cn=administrator", kAdmin, true);
    b->AddAdministrator(kAdmin);
    for (int i = 0; i < mailboxes; ++i) add(Dn(i), "user" + std::to_string(i), i % 3 != 0);
    if (!b->Commit()) throw std::runtime_error(b->Error());
    return file;
}

// The emulator, taking Basic with the passwords in dir/passwords.
class Emulator {
public:
    Emulator(const fs::path& dir, const fs::path& database, int delayMs)
        : m_process(Arguments(dir, database, delayMs), dir / "emulator.out") {}
    std::string Url() const { return m_process.Url(); }
    double CpuSeconds() const { return m_process.CpuSeconds(); }
    long StopAndCountRequests() { return m_process.StopAndCountRequests(); }

private:
    static std::vector<std::string> Arguments(const fs::path& dir, const fs::path& database,
                                              int delayMs) {
        std::vector<std::string> args = {VELMORAN_EXCHANGE_EMULATOR,
                                         "--database",
                                         database.string(),
                                         "--cert",
                                         (dir / "cert.pem").string(),
                                         "--key",
                                         (dir / "key.pem").string(),
                                         "--basic-passwords",
                                         (dir / "passwords").string(),
                                         "--auth",
                                         "basic"};
        if (delayMs > 0) {
            args.push_back("--delay");
            args.push_back(std::to_string(delayMs));
        }
        return args;
    }

    bench::EmulatorProcess m_process;
};

// The scan's calls for `mailboxes` through the transport, with the list given ahead.
double ScanSeconds(int mailboxes, const std::string& password) {
    auto credential = std::make_shared<messaging::LogonCredential>();
    credential->user = std::string("VELMORAN\\") + kAdmin;
    credential->password = Secret(password);
    messaging::LogonCredentialScope scope(credential);
    std::shared_ptr<messaging::ServerConnection> server;
    if (FAILED(messaging::LogonToServer("localhost", kAdmin, server)))
        throw std::runtime_error("logon failed: " + messaging::LastTransportError());
    std::vector<std::string> dns;
    dns.reserve(static_cast<std::size_t>(mailboxes));
    for (int i = 0; i < mailboxes; ++i) dns.push_back(Dn(i));
    const auto start = std::chrono::steady_clock::now();
    // With the addresses, as the scan hands them from the directory.
    std::vector<messaging::MailboxName> names;
    for (int i = 0; i < mailboxes; ++i)
        names.push_back({dns[static_cast<std::size_t>(i)], Smtp(i)});
    server->WorkAhead(names);
    int ost = 0;
    for (const std::string& dn : dns) {
        std::shared_ptr<messaging::MailboxConnection> box;
        std::string root;
        std::vector<messaging::FolderEntry> folders;
        if (FAILED(server->OpenMailbox(dn, true, box)) || FAILED(box->RootFolder(root)) ||
            FAILED(box->Subfolders(root, folders))) {
            throw std::runtime_error("mailbox failed: " + messaging::LastTransportError());
        }
        for (const auto& f : folders) ost += f.ostId ? 1 : 0;
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    if (ost != mailboxes - (mailboxes + 2) / 3) throw std::runtime_error("wrong results");
    return elapsed.count();
}

// The same request per mailbox (FindFolder of its root by its address) over plain libcurl:
// kInFlight lanes, each one mailbox at a time, Basic sent at once, answers dropped unread.
double BareLoopSeconds(int mailboxes, const std::string& url, const std::string& caFile,
                       const std::string& password) {
    struct Lane {
        CURL* easy = nullptr;
        curl_slist* headers = nullptr;
        std::string body;
        int mailbox = -1;
        bool find = false;
    };
    const auto sink = +[](char*, size_t size, size_t count, void*) { return size * count; };
    CURLM* multi = curl_multi_init();
    std::vector<Lane> lanes(kInFlight);
    int next = 0;
    int done = 0;
    const std::string user = std::string("VELMORAN\\") + kAdmin;
    const auto start = [&](Lane& lane) {
        if (!lane.easy) lane.easy = curl_easy_init();
        const bool find = lane.find;
        lane.body =
            find ? *ews::FindFolderRequest({}, ews::Access::Impersonation, Smtp(lane.mailbox))
                 : *ews::AutodiscoverRequest(Dn(lane.mailbox));
        if (lane.headers) curl_slist_free_all(lane.headers);
        lane.headers = curl_slist_append(nullptr, "Content-Type: text/xml; charset=utf-8");
        if (find)
            lane.headers =
                curl_slist_append(lane.headers, ("X-AnchorMailbox: " + Smtp(lane.mailbox)).c_str());
        CURL* e = lane.easy;
        curl_easy_setopt(
            e, CURLOPT_URL,
            (url + (find ? "/EWS/Exchange.asmx" : "/autodiscover/autodiscover.xml")).c_str());
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_CAINFO, caFile.c_str());
        curl_easy_setopt(e, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
        curl_easy_setopt(e, CURLOPT_USERNAME, user.c_str());
        curl_easy_setopt(e, CURLOPT_PASSWORD, password.c_str());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(lane.body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, lane.body.c_str());
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, lane.headers);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, sink);
        curl_easy_setopt(e, CURLOPT_PRIVATE, &lane);
        curl_multi_add_handle(multi, e);
    };
    const auto begin = std::chrono::steady_clock::now();
    for (Lane& lane : lanes) {
        if (next >= mailboxes) break;
        lane.mailbox = next++;
        lane.find = true;
        start(lane);
    }
    while (done < mailboxes) {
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
            if (!lane->find) {
                lane->find = true;
                start(*lane);
            } else {
                ++done;
                if (next < mailboxes) {
                    lane->mailbox = next++;
                    lane->find = true;
                    start(*lane);
                }
            }
        }
        curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - begin;
    for (Lane& lane : lanes) {
        if (lane.easy) curl_easy_cleanup(lane.easy);
        if (lane.headers) curl_slist_free_all(lane.headers);
    }
    curl_multi_cleanup(multi);
    return elapsed.count();
}

}  // namespace

int main() {
    try {
        const bench::RunDirectory run("velmoran-ews-bench");
        const fs::path& dir = run.Path();
        const std::string password = bench::RandomSecret();
        bench::WritePrivate(dir / "passwords", std::string(kAdmin) + ':' + password + '\n');
        bench::MakeCertificate(dir);
        setenv("VELMORAN_EWS_IN_FLIGHT", std::to_string(kInFlight).c_str(), 1);
        curl_global_init(CURL_GLOBAL_DEFAULT);
        ews::RegisterEwsTransport();

        {
            constexpr int kMailboxes = 10000;
            constexpr int kDelayMs = 20;
            Emulator emulator(dir, MakeDatabase(dir, kMailboxes), kDelayMs);
            setenv("VELMORAN_EXCHANGE_URL", emulator.Url().c_str(), 1);
            const double seconds = ScanSeconds(kMailboxes, password);
            std::printf("ews scan of %d mailboxes, %d ms per request, %d in flight: %.2f s\n",
                        kMailboxes, kDelayMs, kInFlight, seconds);
            // The logon's two requests (the anonymous one and its own root) are not a mailbox's.
            const long requests = emulator.StopAndCountRequests() - 2;
            std::printf("ews requests per mailbox: %.3f (%ld for %d)\n",
                        static_cast<double>(requests) / kMailboxes, requests, kMailboxes);
            // One request each, kInFlight at a time: the floor is 1 / kInFlight (0.125), which
            // the server's own work on each answer (TLS, its database, about 0.4 ms here, as
            // the bare loop below shows) keeps any client a few per cent above.
            bench::PrintRatio("ews_scan_10k_vs_serial_latency",
                              seconds / (kMailboxes * kDelayMs / 1000.0), 0.13);
            bench::PrintPeakRss("ews_scan_10k", bench::PeakRssMb());
        }
        {
            constexpr int kMailboxes = 100000;
            Emulator emulator(dir, MakeDatabase(dir, kMailboxes), 0);
            setenv("VELMORAN_EXCHANGE_URL", emulator.Url().c_str(), 1);
            const double bareClient = bench::ProcessCpuSeconds();
            const double bare =
                BareLoopSeconds(kMailboxes, emulator.Url(), (dir / "cert.pem").string(), password);
            const double bareCpu = bench::ProcessCpuSeconds() - bareClient;
            const double clientBefore = bench::ProcessCpuSeconds();
            const double emulatorBefore = emulator.CpuSeconds();
            const double seconds = ScanSeconds(kMailboxes, password);
            const double client = bench::ProcessCpuSeconds() - clientBefore;
            const double served = emulator.CpuSeconds() - emulatorBefore;
            // The bare loop sent one FindFolder per mailbox; the rest are the scan's.
            const long requests = emulator.StopAndCountRequests() - kMailboxes;
            std::printf(
                "ews scan of %d mailboxes: %.2f s; bare libcurl loop: %.2f s (its CPU %.3f "
                "ms per request)\n",
                kMailboxes, seconds, bare, bareCpu * 1000.0 / kMailboxes);
            bench::PrintCpu("ews_scan_100k", client, served, requests, kMailboxes);
            bench::PrintRatio("ews_scan_100k_vs_baselines", seconds / bare, 1.5);
            bench::PrintPeakRss("ews_scan_100k", bench::PeakRssMb());
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_ews: %s\n", e.what());
        return 1;
    }
    return 0;
}
