#pragma once
// The request layer's waits are the process's one kind (platform/com/Waits.h): in slices, the
// caller's stop check asked between them.

#include "platform/com/Waits.h"

namespace velmoran::http {

using com::Handover;
using com::kWaitSlice;
using com::SlicedWait;
using com::SlicedWaitUntil;
using com::StopCheck;

}  // namespace velmoran::http
