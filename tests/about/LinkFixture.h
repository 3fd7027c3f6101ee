#pragma once
// A shown top-level window holding one link, and the pointer moves a test needs: the offscreen
// platform keeps a real pointer position, so the hover timer's check sees what a user's
// pointer would.
#include <QCursor>
#include <QTest>
#include <QWidget>
#include <memory>

#include "ui/HyperLink.h"

namespace velmoran::testing {

class LinkWindow {
public:
    LinkWindow() : window(std::make_unique<QWidget>()) {
        window->setGeometry(100, 100, 400, 200);
        QFont font(QStringLiteral("DejaVu Sans"));
        font.setPixelSize(13);
        window->setFont(font);
    }

    // A link bound at `rect` with `text` and `alignment`.
    CHyperLink* AddLink(const QRect& rect, const QString& text,
                        Qt::Alignment alignment = Qt::AlignLeft | Qt::AlignTop) {
        auto* link = new CHyperLink(window.get());
        link->setGeometry(rect);
        link->setText(text);
        link->setAlignment(alignment);
        return link;
    }

    bool Show() {
        window->show();
        return QTest::qWaitForWindowExposed(window.get());
    }

    // Puts the pointer over `widget` at `pos`; the move reaches the widget under it.
    static void PointAt(QWidget* widget, QPoint pos) { QTest::mouseMove(widget, pos); }
    // Puts the pointer on the window's empty corner, away from every link.
    void PointAway() { QTest::mouseMove(window.get(), QPoint(395, 195)); }

    std::unique_ptr<QWidget> window;
};

}  // namespace velmoran::testing
