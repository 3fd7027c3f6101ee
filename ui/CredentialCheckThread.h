#pragma once
// The credential check of "Verify" and "Generate", run off the user-interface thread.

#include <functional>

namespace velmoran::ui {

// Runs `check` on a thread of its own and returns its answer. The user-interface thread waits
// for it as it waits for a scan's worker: the window keeps repainting and the check's calls
// (the edit texts, the wait cursor, its message boxes) are carried out, while user input is held
// back (under an InputHold, all but what the hold leaves usable). Called on the user-interface
// thread.
bool RunCredentialCheck(const std::function<bool()>& check);

// Makes a running check give up (the stop request, which its network waits test), waits until
// it has ended and lowers the stop request again; an abandoned check answers false. Returns
// true once no check runs. Returns false without waiting while the check's own message box is
// up (this is called from inside that box's loop): the check ends when the box is answered.
bool AbandonCredentialCheck();

// True while a check runs (the window waits for its answer).
bool CredentialCheckRunning();

}  // namespace velmoran::ui
