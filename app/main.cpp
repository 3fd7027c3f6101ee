#include "app/TavrinApp.h"
#include "platform/startup/Startup.h"

int main(int argc, char** argv) {
    // Before any thread starts (it changes the environment) and before any secret is typed.
    velmoran::startup::StartServices();
    return VelmoranMain(argc, argv);
}
