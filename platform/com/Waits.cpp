#include "platform/com/Waits.h"

#include <algorithm>
#include <thread>

namespace velmoran::com {

bool SlicedWait(std::chrono::milliseconds wait, const StopCheck& stop) {
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (stop && stop()) return false;
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) return true;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(kWaitSlice, end - now));
    }
}

}  // namespace velmoran::com
