#pragma once
// The network waits on the calling thread give up as soon as a stop is requested, for the life
// of the object: the domain-controller lookup's, the directory's (connection, bind, search)
// and the messaging transports'.

#include "platform/dclookup/NetApi.h"
#include "platform/directory/Ads.h"
#include "platform/messaging/Transport.h"
#include "scan/StopFlag.h"

// A plain read of the flag: the pause gate of StopRequested has no place inside a network
// wait, and either side may ask the check from a helper thread of its call.
class CStopAbandonsNetworkWaits {
public:
    CStopAbandonsNetworkWaits()
        : m_previousLookup(velmoran::dclookup::SetAbandonCheck(&Stopping)),
          m_previousDirectory(velmoran::directory::SetAbandonCheck(&Stopping)),
          m_previousMessaging(velmoran::messaging::SetCallAbandonCheck(&Stopping)) {}
    ~CStopAbandonsNetworkWaits() {
        velmoran::messaging::SetCallAbandonCheck(std::move(m_previousMessaging));
        velmoran::directory::SetAbandonCheck(std::move(m_previousDirectory));
        velmoran::dclookup::SetAbandonCheck(std::move(m_previousLookup));
    }
    CStopAbandonsNetworkWaits(const CStopAbandonsNetworkWaits&) = delete;
    CStopAbandonsNetworkWaits& operator=(const CStopAbandonsNetworkWaits&) = delete;

private:
    static bool Stopping() { return g_nStop.load() > 0; }

    velmoran::dclookup::AbandonCheck m_previousLookup;
    velmoran::directory::AbandonCheck m_previousDirectory;
    velmoran::messaging::AbandonCheck m_previousMessaging;
};
