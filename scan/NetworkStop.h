#pragma once
// The directory's network waits on the calling thread give up as soon as a stop is requested,
// for the life of the object.

#include "platform/directory/Ads.h"
#include "scan/StopFlag.h"

// A plain read of the flag: the pause gate of StopRequested has no place inside a network
// wait, and the directory may ask the check from a helper thread of its call.
class CStopAbandonsDirectoryWaits {
public:
    CStopAbandonsDirectoryWaits()
        : m_previous(velmoran::directory::SetAbandonCheck([] { return g_nStop.load() > 0; })) {}
    ~CStopAbandonsDirectoryWaits() { velmoran::directory::SetAbandonCheck(std::move(m_previous)); }
    CStopAbandonsDirectoryWaits(const CStopAbandonsDirectoryWaits&) = delete;
    CStopAbandonsDirectoryWaits& operator=(const CStopAbandonsDirectoryWaits&) = delete;

private:
    velmoran::directory::AbandonCheck m_previous;
};
