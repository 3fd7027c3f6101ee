#include "ui/ScanCollaborators.h"

#include "scan/CredentialCheck.h"
#include "scan/ScanThread.h"
#include "ui/CredentialCheckThread.h"

namespace velmoran::ui {

CTavrinDlg::Collaborators ScanCollaborators() {
    return {[](CEditFieldReader& window) {
                return RunCredentialCheck([&window] { return VerifyCredentials(window); });
            },
            [](CScanWindow* window) { ScanThreadProc(window); }};
}

}  // namespace velmoran::ui
