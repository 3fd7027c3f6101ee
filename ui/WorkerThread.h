#pragma once
// The scan's worker thread as the main window holds it: started at once, waited for on the
// user-interface thread without ever blocking the worker's calls onto that thread.
//
// A wait of the user-interface thread runs a local event loop that takes no user input but
// keeps carrying out the worker's calls (reading the edits, filling the lists, message boxes);
// the worker's last act is a posted call that ends that loop, and the thread is joined after it.
// So no wait can deadlock with a worker that is waiting for the interface. The one wait that
// cannot be served is a wait started from inside one of the worker's own calls (a close
// request that arrives while the worker's message box is up): Wait refuses it.

#include <QObject>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace velmoran::ui {

class WorkerThread {
public:
    // Starts `body` on a new thread; throws std::system_error when no thread can be started.
    // Must be called on the user-interface thread.
    explicit WorkerThread(std::function<void()> body);
    // Waits for the thread (see Wait).
    ~WorkerThread();
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // Returns true once the thread has ended, serving its calls meanwhile, without a time limit.
    // Returns false at once, without waiting, while this thread is carrying out a call that the
    // worker waits for (its message box is up further down the stack): that wait could never
    // end. The caller then finishes its work when that call has returned.
    // `takeInput` lets user input into the wait's loop, for a caller that holds back itself
    // what must not reach the windows (InputHold).
    bool Wait(bool takeInput = false);
    // True while the user-interface thread is carrying out a call that this thread waits for.
    bool BlockedOnUiThread() const;
    // True once `body` has returned.
    bool Finished() const { return m_finished.load(); }

private:
    std::vector<QObject*> m_loops;  // the running waits' event loops (a wait may nest)
    std::atomic<bool> m_finished{false};
    std::thread m_thread;
};

}  // namespace velmoran::ui
