#include "app/TavrinApp.h"
#include "platform/emulatedserver/EmulatedTransport.h"

int main(int argc, char** argv) {
    // The Exchange servers this build reaches: the emulated ones that have a local database.
    velmoran::messaging::RegisterEmulatedTransport();
    return VelmoranMain(argc, argv);
}
