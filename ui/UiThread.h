#pragma once
// Carrying out work on the user-interface thread for a worker.
//
// The calls travel through a queue of this module's own, guarded by a mutex, and an event
// file descriptor wakes the user-interface thread to serve it. So a worker hands nothing over
// through Qt's event machinery: everything is published under that mutex, which the thread
// sanitizer sees (Qt itself is not built with it).

#include <functional>
#include <thread>

namespace velmoran::ui {

// Sets up the wake-up on the user-interface thread; called there, before any worker starts
// (the main window and the services do it). Calling it again does nothing.
void PrepareUiThreadCalls();

// True on the thread that runs the application's event loop.
bool OnUiThread();

// Runs `work` on the user-interface thread and returns once it has run: at once when called
// there, otherwise the worker waits. The user-interface thread must keep its event loop running
// while a worker may call this (see WorkerThread::Wait).
void RunOnUiThread(const std::function<void()>& work);

// Queues `work` to run on the user-interface thread later, in order with every other call of
// this module, and returns at once. `owner` names the object the work belongs to, so that the
// object can cancel what is still queued for it when it goes.
void PostToUiThread(const void* owner, std::function<void()> work);

// True while the user-interface thread is carrying out a call of `thread` that the thread waits
// for (a message box it asked for, say): that thread cannot end before the call returns, so
// waiting for it from inside the call would never end. On the user-interface thread.
bool ServingCallOf(std::thread::id thread);

// Drops the queued work of `owner` that has not run yet. On the user-interface thread.
void CancelPostedCalls(const void* owner);

}  // namespace velmoran::ui
