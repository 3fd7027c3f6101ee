#include "app/TavrinApp.h"

int main(int argc, char** argv) {
    return VelmoranMain(argc, argv);
}
