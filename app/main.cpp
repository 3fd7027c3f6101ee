#include "app/TavrinApp.h"
#include "platform/emulatedserver/EmulatedTransport.h"
#include "platform/kerberos/KerberosProfile.h"

int main(int argc, char** argv) {
    // Velmoran's own Kerberos settings for every Kerberos and GSS-API call of the process; it
    // changes the environment, so it comes before any thread starts.
    velmoran::kerberos::KerberosProfile::ApplyToProcess();
    // The Exchange servers this build reaches: the emulated ones that have a local database.
    velmoran::messaging::RegisterEmulatedTransport();
    return VelmoranMain(argc, argv);
}
