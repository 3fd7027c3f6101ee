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

void PrintRatio(const std::string& name, double measured, double goal) {
    std::printf("RATIO %s %.3f goal <= %.3f\n", name.c_str(), measured, goal);
    std::fflush(stdout);
}

void PrintPeakRss(const std::string& name, double megabytes) {
    std::printf("PEAK_RSS_MB %s %.1f\n", name.c_str(), megabytes);
    std::fflush(stdout);
}

}  // namespace velmoran::bench
