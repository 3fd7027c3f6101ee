// WWW-Authenticate headers (one per NUL-separated field) and the scheme chosen from them.
#include "platform/ews/EwsAuth.h"
#include "platform/messaging/Transport.h"
#include "tests/fuzz/FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto offered =
        velmoran::ews::ParseChallenges(velmoran::fuzz::Fields(velmoran::fuzz::AsText(data, size)));
    velmoran::messaging::LogonCredential withPassword;
    withPassword.user = "CORP\\scanadmin";
    withPassword.password = "password";
    (void)velmoran::ews::ChooseScheme(offered, &withPassword);
    (void)velmoran::ews::ChooseScheme(offered, nullptr);
    return 0;
}
