// A run that makes its temporary profile as a scan does and then waits to be killed, for the
// tests of the profile a killed run leaves behind:
//   temp_profile_holder   prints "ready <profile name>" once the profile exists, then waits;
//                         exit 1 with the cause when the profile cannot be made.

#include <unistd.h>

#include <cstdio>

#include "platform/com/WideString.h"
#include "platform/messaging/Mapi.h"
#include "scan/MailboxScan.h"

int main() {
    MAPIInitialize(nullptr);
    // Never destroyed: a killed run deletes nothing.
    auto* scan = new CMailboxScan;
    const HRESULT hr = scan->CreateTempProfile();
    if (hr != S_OK) {
        std::fprintf(stderr, "CreateTempProfile: %08X\n", static_cast<unsigned>(hr));
        return 1;
    }
    std::printf("ready %s\n", WideToAnsi(scan->m_strProfileName).c_str());
    std::fflush(stdout);
    for (;;) ::pause();
}
