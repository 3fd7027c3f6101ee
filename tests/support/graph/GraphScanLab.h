#pragma once
// Whole scans of an organisation with a cloud, as the window runs them: the scan lab's fixture
// with the sessions' remote mailboxes Graph's, and what the tests of such scans share.

#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "tests/scanmapi/ScanLab.h"
#include "tests/support/graph/TestGraph.h"

namespace velmoran::testing {

// What a row filed under Errors after a failed logon ends with.
inline const std::string kLoginFailed = "  -Login failed.";

// The rows of a list, as the window shows them.
std::vector<std::u16string> ListRows(std::initializer_list<std::string> rows);

// Both emulators' certificate authorities trusted at once ($SSL_CERT_FILE), as a real host
// trusts both services'. The bundle is written into `folder` under a name of its own for this
// Graph emulator: libcurl keeps a CA file it has read by its name.
void TrustBothEmulators(const std::filesystem::path& folder, const TestExchange& exchange,
                        const TestGraph& graph);

// The scan lab's fixture with each session's remote mailboxes opened over Graph (from the
// default settings file), as the program registers them.
class GraphScanLabTest : public ScanLabTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // The whole scan of the directory at `server` as the administrator, over the window's
    // routine; it is to end without a stop.
    static void ScanAsAdministrator(const std::u16string& server, LabWindow& window);
};

}  // namespace velmoran::testing
