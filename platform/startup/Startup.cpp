#include "platform/startup/Startup.h"

#include "platform/com/Secret.h"
#include "platform/emulatedserver/EmulatedTransport.h"
#include "platform/ews/EwsTransport.h"
#include "platform/graph/GraphRemote.h"
#include "platform/graph/TenantTransport.h"
#include "platform/kerberos/KerberosProfile.h"

namespace velmoran::startup {

void StartServices() {
    ProtectProcessSecrets();
    kerberos::KerberosProfile::ApplyToProcess();
    messaging::RegisterEmulatedTransport();
    graph::RegisterTenantTransport();
    ews::RegisterEwsTransport();
    graph::RegisterGraphRemoteMailboxes();
}

}  // namespace velmoran::startup
