#include "scan/ScanProgress.h"

#include <atomic>

namespace {

std::atomic<int> g_step{static_cast<int>(ScanStep::NotStarted)};
std::atomic<std::size_t> g_done{0};
std::atomic<std::size_t> g_total{0};
std::function<void(ScanStep)> g_observer;

}  // namespace

void ScanProgressEnter(ScanStep step) {
    g_step.store(static_cast<int>(step), std::memory_order_release);
    if (g_observer) g_observer(step);
}

void ScanProgressObserveSteps(std::function<void(ScanStep)> observer) {
    g_observer = std::move(observer);
}

void ScanProgressBeginMailboxes(std::size_t total) {
    g_done.store(0, std::memory_order_relaxed);
    g_total.store(total, std::memory_order_relaxed);
    ScanProgressEnter(ScanStep::Mailboxes);
}

void ScanProgressMailboxDone() {
    // Only the worker writes; a plain increment of its own figure is enough.
    g_done.store(g_done.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void ScanProgressReset() {
    g_done.store(0, std::memory_order_relaxed);
    g_total.store(0, std::memory_order_relaxed);
    ScanProgressEnter(ScanStep::NotStarted);
}

ScanProgressFigures ScanProgressRead() {
    ScanProgressFigures figures;
    figures.step = static_cast<ScanStep>(g_step.load(std::memory_order_acquire));
    figures.total = g_total.load(std::memory_order_relaxed);
    figures.done = g_done.load(std::memory_order_relaxed);
    if (figures.done > figures.total) figures.done = figures.total;
    return figures;
}
