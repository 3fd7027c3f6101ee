// The LDAP ping's NETLOGON_SAM_LOGON_RESPONSE_EX, as a domain controller (or anyone) answers it.
#include "platform/directory/DcLocator.h"
#include "tests/fuzz/FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)velmoran::directory::ParseNetlogonResponse(velmoran::fuzz::AsText(data, size));
    return 0;
}
