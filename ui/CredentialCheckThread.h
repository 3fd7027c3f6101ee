#pragma once
// The credential check of "Verify" and "Generate", run off the user-interface thread.

#include <functional>

namespace velmoran::ui {

// Runs `check` on a thread of its own and returns its answer. The user-interface thread waits
// for it as it waits for a scan's worker: the window keeps repainting and the check's calls
// (the edit texts, the wait cursor, its message boxes) are carried out, while user input is held
// back. Called on the user-interface thread.
bool RunCredentialCheck(const std::function<bool()>& check);

// Makes a running check give up (the stop request, which its network waits test), waits until
// it has ended and lowers the stop request again. Does nothing when no check runs.
void AbandonCredentialCheck();

}  // namespace velmoran::ui
