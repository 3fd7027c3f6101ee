#pragma once
// The worker routine of one scan.

#include "scan/ScanWindow.h"

// Reads the three edit fields, runs a scan and, unless it was stopped, replaces the three list
// views' items with the results. Always clears g_nStop and posts the close request. Returns 0.
unsigned int ScanThreadProc(CScanWindow* window);
