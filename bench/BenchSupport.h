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

// This process's CPU time (user and system, all its threads) so far, in seconds.
double ProcessCpuSeconds();

// "CPU <name> client <ms> ms emulator <ms> ms per request (<n> requests), client <ms> ms per
// mailbox", and the emulator's share as RATIO <name>_emulator_vs_client_cpu (goal <= 1: the
// emulator answers for less than the client spends, so the figures measure the client).
void PrintCpu(const std::string& name, double clientSeconds, double emulatorSeconds, long requests,
              long mailboxes);

// "RATIO <name> <measured> goal <= <goal>"
void PrintRatio(const std::string& name, double measured, double goal);
// "PEAK_RSS_MB <name> <value>"
void PrintPeakRss(const std::string& name, double megabytes);

}  // namespace velmoran::bench
