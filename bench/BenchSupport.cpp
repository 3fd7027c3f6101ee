#include "bench/BenchSupport.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <limits>

namespace velmoran::bench {

double BestSeconds(int repetitions, const std::function<void()>& run) {
    double best = std::numeric_limits<double>::max();
    for (int i = 0; i < repetitions; ++i) {
        const auto start = std::chrono::steady_clock::now();
        run();
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        best = std::min(best, elapsed.count());
    }
    return best;
}

double PeakRssMb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

double ProcessCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void PrintCpu(const std::string& name, double clientSeconds, double emulatorSeconds, long requests,
              long mailboxes) {
    const double perRequest = 1000.0 / static_cast<double>(std::max(1L, requests));
    std::printf(
        "CPU %s client %.3f ms emulator %.3f ms per request (%ld requests), client %.4f ms "
        "per mailbox\n",
        name.c_str(), clientSeconds * perRequest, emulatorSeconds * perRequest, requests,
        clientSeconds * 1000.0 / static_cast<double>(std::max(1L, mailboxes)));
    PrintRatio(name + "_emulator_vs_client_cpu", emulatorSeconds / std::max(clientSeconds, 1e-9),
               1.0);
}

void PrintRatio(const std::string& name, double measured, double goal) {
    std::printf("RATIO %s %.3f goal <= %.3f\n", name.c_str(), measured, goal);
    std::fflush(stdout);
}

void PrintPeakRss(const std::string& name, double megabytes) {
    std::printf("PEAK_RSS_MB %s %.1f\n", name.c_str(), megabytes);
    std::fflush(stdout);
}

}  // namespace velmoran::bench
