#pragma once
// The user answering a modal window: whenever a top-level widget of type T is shown, `answer`
// runs with it from inside the window's own event loop (queued behind the show), so that a
// test can read the window and click or type as the user would.

#include <QApplication>
#include <QEvent>
#include <QPointer>
#include <QTimer>
#include <functional>
#include <vector>

namespace velmoran::testing {

template <class T>
class ModalWatcher : public QObject {
public:
    explicit ModalWatcher(std::function<void(T*)> answer) : m_answer(std::move(answer)) {
        qApp->installEventFilter(this);
    }
    ~ModalWatcher() override { qApp->removeEventFilter(this); }
    int Shown() const { return m_shown; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show) {
            T* window = qobject_cast<T*>(watched);
            if (window != nullptr && window->isWindow()) {
                ++m_shown;
                QPointer<T> guarded(window);
                QTimer::singleShot(0, this, [this, guarded] {
                    if (guarded != nullptr) {
                        m_answer(guarded.data());
                    }
                });
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void(T*)> m_answer;
    int m_shown = 0;
};

}  // namespace velmoran::testing

namespace velmoran::testing {

// What a user does while a modal window is up, as steps that each wait for a condition: a
// zero-interval timer checks the next step's condition whenever the event loop that is running
// (the window's own, or a wait that serves the worker) gets to it, and then acts. Nothing waits
// inside the loop, so the worker's calls onto this thread are served between the checks.
class UserSteps : public QObject {
public:
    UserSteps() {
        m_timer.setInterval(0);
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] { Tick(); });
    }
    UserSteps& Then(std::function<bool()> until, std::function<void()> act) {
        m_steps.push_back({std::move(until), std::move(act)});
        return *this;
    }
    UserSteps& Then(std::function<void()> act) {
        return Then([] { return true; }, std::move(act));
    }
    void Start() { m_timer.start(); }
    bool Done() const { return m_next >= m_steps.size(); }

private:
    struct Step {
        std::function<bool()> until;
        std::function<void()> act;
    };
    void Tick() {
        // An action may run a loop of its own (a click on "Stop" waits for the worker); the
        // next step waits until it has returned.
        if (m_acting || Done() || !m_steps[m_next].until()) return;
        m_acting = true;
        const std::size_t current = m_next++;
        m_steps[current].act();
        m_acting = false;
        if (Done()) m_timer.stop();
    }

    QTimer m_timer;
    std::vector<Step> m_steps;
    std::size_t m_next = 0;
    bool m_acting = false;
};

}  // namespace velmoran::testing
