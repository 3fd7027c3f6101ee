#pragma once
// A tab control as the Windows common control is: a strip of tabs over a framed pane that holds
// no pages of its own. The program lays its own widgets over the pane and switches them when
// the selection changes.

#include <QString>
#include <QWidget>

class QTabBar;

namespace velmoran::controls {

class TabControl : public QWidget {
    Q_OBJECT
public:
    explicit TabControl(QWidget* parent = nullptr);

    // Inserts a text-only item at `index` (at the end when out of range); returns its index.
    // The first item inserted becomes the current one without a selection-change signal.
    int InsertItem(int index, const QString& text);
    int GetItemCount() const;
    QString GetItemText(int index) const;
    // The current item, -1 with none.
    int GetCurSel() const;
    // Selects `index` without a selection-change signal, as TCM_SETCURSEL does; returns the
    // previous current item, or -1 when `index` is out of range.
    int SetCurSel(int index);

    QTabBar* TabBar() const { return m_tabBar; }

Q_SIGNALS:
    // The user made another item current (click or keyboard), as TCN_SELCHANGE.
    void SelChange();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QTabBar* m_tabBar;
    bool m_programmaticChange = false;
};

}  // namespace velmoran::controls
