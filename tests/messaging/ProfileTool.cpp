// A second process for the profile store tests: creates profiles or lists them through the
// same calls a program makes.
//   messaging_profile_tool create NAME...   (exit 0 when every creation succeeded)
//   messaging_profile_tool list             (one name a line)

#include <cstdio>
#include <cstring>

#include "platform/messaging/Mapi.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    MAPIInitialize(nullptr);
    LPPROFADMIN admin = nullptr;
    HRESULT hr = MAPIAdminProfiles(0, &admin);
    int status = 0;
    if (FAILED(hr)) {
        std::fprintf(stderr, "MAPIAdminProfiles: %08X\n", static_cast<unsigned>(hr));
        status = 1;
    } else if (std::strcmp(argv[1], "create") == 0) {
        for (int i = 2; i < argc; ++i) {
            hr = admin->CreateProfile(argv[i], nullptr, 0, 0);
            if (hr != S_OK) {
                std::fprintf(stderr, "CreateProfile %s: %08X\n", argv[i],
                             static_cast<unsigned>(hr));
                status = 1;
            }
        }
    } else if (std::strcmp(argv[1], "list") == 0) {
        LPMAPITABLE table = nullptr;
        hr = admin->GetProfileTable(0, &table);
        LPSRowSet rows = nullptr;
        SizedSPropTagArray(1, columns) = {1, {PR_DISPLAY_NAME_A}};
        if (SUCCEEDED(hr)) {
            hr = HrQueryAllRows(table, reinterpret_cast<LPSPropTagArray>(&columns), nullptr,
                                nullptr, 0, &rows);
        }
        for (ULONG i = 0; rows && i < rows->cRows; ++i)
            std::printf("%s\n", rows->aRow[i].lpProps[0].Value.lpszA);
        FreeProws(rows);
        if (table) table->Release();
        status = FAILED(hr) ? 1 : 0;
    } else {
        status = 2;
    }
    if (admin) admin->Release();
    MAPIUninitialize();
    return status;
}
