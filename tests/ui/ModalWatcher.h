#pragma once
// The user answering a modal window: whenever a top-level widget of type T is shown, `answer`
// runs with it from inside the window's own event loop (queued behind the show), so that a
// test can read the window and click or type as the user would.

#include <QApplication>
#include <QEvent>
#include <QPointer>
#include <QTimer>
#include <functional>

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
