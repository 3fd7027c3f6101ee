#include "app/TavrinApp.h"
#include "platform/com/Secret.h"
#include "platform/emulatedserver/EmulatedTransport.h"
#include "platform/ews/EwsTransport.h"
#include "platform/graph/GraphRemote.h"
#include "platform/graph/TenantTransport.h"
#include "platform/kerberos/KerberosProfile.h"

int main(int argc, char** argv) {
    // Before any secret is typed or read: no core dump, no other process reading this one, no
    // TLS key log.
    velmoran::ProtectProcessSecrets();
    // Velmoran's own Kerberos settings for every Kerberos and GSS-API call of the process; it
    // changes the environment, so it comes before any thread starts.
    velmoran::kerberos::KerberosProfile::ApplyToProcess();
    // The Exchange servers this build reaches: the emulated ones that have a local database,
    // where VELMORAN_EMULATED_SERVERS=1 allows them, then any other over Exchange Web Services
    // (asked second, so an allowed local database wins).
    velmoran::messaging::RegisterEmulatedTransport();
    // A Microsoft 365 tenant typed as the server: over Microsoft Graph (asked before EWS,
    // which takes any host name).
    velmoran::graph::RegisterTenantTransport();
    velmoran::ews::RegisterEwsTransport();
    // A hybrid organisation's cloud mailboxes, whatever server was typed: over Microsoft Graph.
    velmoran::graph::RegisterGraphRemoteMailboxes();
    return VelmoranMain(argc, argv);
}
