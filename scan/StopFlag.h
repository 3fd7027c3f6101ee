#pragma once
// The stop request from the user-interface thread to the scan, and the pause gate.
//
// Pausing does not suspend the worker thread wherever it happens to be (it could hold a lock
// that the user-interface thread needs); instead the worker is held at its next test of the
// stop flag, which is where a stop could take effect too.

#include <atomic>

// 0: no stop pending; above 0: stop requested.
extern std::atomic<int> g_nStop;

// Every test of g_nStop that the scan makes goes through here. While a pause is requested and
// no stop is, the calling thread waits. Returns whether a stop is requested.
bool StopRequested();

// User-interface side of the gate.
void RequestPause();
void RequestResume();
bool PauseRequested();
// True while a worker is waiting in StopRequested because of a pause.
bool WorkerHeldByPause();

// Sets g_nStop to 1 and lets a held worker run on to see it.
void RequestStop();
