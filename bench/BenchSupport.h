#pragma once
// Small helpers shared by the benchmark programs: timing, peak memory and the result lines
// that scripts/bench collects.

#include <chrono>
#include <functional>
#include <string>

namespace velmoran::bench {

// The fastest of `repetitions` runs, in seconds: the least disturbed measurement.
double BestSeconds(int repetitions, const std::function<void()>& run);

// The process's peak resident set size so far, in MiB.
double PeakRssMb();

// "RATIO <name> <measured> goal <= <goal>"
void PrintRatio(const std::string& name, double measured, double goal);
// "PEAK_RSS_MB <name> <value>"
void PrintPeakRss(const std::string& name, double megabytes);

}  // namespace velmoran::bench
