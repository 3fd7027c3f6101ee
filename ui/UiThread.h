#pragma once
// Carrying out work on the user-interface thread for a worker that waits for it.

#include <functional>

namespace velmoran::ui {

// True on the thread that runs the application's event loop.
bool OnUiThread();

// Runs `work` on the user-interface thread and returns once it has run: at once when called
// there, otherwise as a blocking queued call. The user-interface thread must keep its event
// loop running while a worker may call this (see WaitServingWorker).
void RunOnUiThread(const std::function<void()>& work);

}  // namespace velmoran::ui
