#pragma once
// The worker routine of one scan.

#include <string>
#include <vector>

#include "scan/ScanWindow.h"

struct MailboxFinding;

// Reads the three edit fields, runs a scan and, unless it was stopped, replaces the three list
// views' items with the results. Always clears g_nStop and posts the close request. Returns 0.
unsigned int ScanThreadProc(CScanWindow* window);

// The two halves of showing a completed run. First the columns (added once in the window's
// life) and the emptying of the three lists; then the entries, one call per list, with the
// causes of the findings (the scan's m_arrFindings) when given.
void PrepareResultLists(CScanWindow* window);
void FillResultLists(CScanWindow* window, const std::vector<std::u16string>& ost,
                     const std::vector<std::u16string>& nonOst,
                     const std::vector<std::u16string>& errors,
                     const std::vector<MailboxFinding>* findings = nullptr);
