#pragma once
// A seam for tests in the stop flag (StopFlag.h); only tests include this header.

#include <functional>

namespace velmoran::testing {
// Called at the start of every StopRequested, with the number of tests made so far (from 1)
// since the hook was set; lets a test raise the stop at an exact point. Empty to remove.
void SetStopTestHook(std::function<void(long)> hook);
}  // namespace velmoran::testing
