#pragma once
// The real credential check and worker routine of the main window.

#include "ui/CTavrinDlg.h"

namespace velmoran::ui {

CTavrinDlg::Collaborators ScanCollaborators();

}  // namespace velmoran::ui
