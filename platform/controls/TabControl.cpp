/*
 * Draws a tab strip with an empty page frame below it and reports tab changes made by the user.
 * The QTabBar child holds the tabs and the selection; this widget keeps only m_programmaticChange,
 * which is set around its own calls so that SelChange stays quiet for them. It holds no pages, so
 * showing the right content is up to whoever handles SelChange.
 */
#include "platform/controls/TabControl.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOptionTabWidgetFrame>
#include <QTabBar>

namespace velmoran::controls {

TabControl::TabControl(QWidget* parent) : QWidget(parent), m_tabBar(new QTabBar(this)) {
    m_tabBar->setObjectName(QStringLiteral("tabBar"));
    m_tabBar->setDrawBase(false);
    m_tabBar->setExpanding(false);
    m_tabBar->setUsesScrollButtons(true);
    // The tab control itself takes no tab stop; its strip can still be clicked.
    m_tabBar->setFocusPolicy(Qt::ClickFocus);
    setFocusPolicy(Qt::NoFocus);
    connect(m_tabBar, &QTabBar::currentChanged, this, [this](int) {
        if (!m_programmaticChange) {
            Q_EMIT SelChange();
        }
    });
}

int TabControl::InsertItem(int index, const QString& text) {
    // A tab bar selects the first tab it is given, which would otherwise be reported as a user's
    // choice.
    m_programmaticChange = true;
    const int inserted = m_tabBar->insertTab(index, text);
    m_programmaticChange = false;
    // Inserting a tab does not resize this widget, so resizeEvent cannot be relied on to fit the
    // strip.
    m_tabBar->resize(width(), m_tabBar->sizeHint().height());
    update();
    return inserted;
}

int TabControl::GetItemCount() const {
    return m_tabBar->count();
}

QString TabControl::GetItemText(int index) const {
    return m_tabBar->tabText(index);
}

int TabControl::GetCurSel() const {
    return m_tabBar->currentIndex();
}

int TabControl::SetCurSel(int index) {
    if (index < 0 || index >= m_tabBar->count()) {
        return -1;
    }
    const int previous = m_tabBar->currentIndex();
    m_programmaticChange = true;
    m_tabBar->setCurrentIndex(index);
    m_programmaticChange = false;
    return previous;
}

void TabControl::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QStyleOptionTabWidgetFrame frame;
    frame.initFrom(this);
    // With no tabs the frame starts at the top edge; otherwise it starts right below the strip.
    const int strip = m_tabBar->count() > 0 ? m_tabBar->sizeHint().height() : 0;
    frame.rect = rect().adjusted(0, strip, 0, 0);
    frame.shape = QTabBar::RoundedNorth;
    frame.tabBarSize = m_tabBar->sizeHint();
    frame.tabBarRect = m_tabBar->geometry();
    frame.lineWidth = style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, this);
    style()->drawPrimitive(QStyle::PE_FrameTabWidget, &frame, &painter, this);
}

void TabControl::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    m_tabBar->setGeometry(0, 0, width(), m_tabBar->sizeHint().height());
}

}  // namespace velmoran::controls
