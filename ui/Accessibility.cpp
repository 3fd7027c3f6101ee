#include "ui/Accessibility.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QLabel>

#include "ui/HyperLink.h"

namespace velmoran::ui {
namespace {

const char* const kStatusLineProperty = "velmoranStatusLine";

class AccessibleLink : public QAccessibleWidget {
public:
    explicit AccessibleLink(CHyperLink* link) : QAccessibleWidget(link, QAccessible::Link) {}

    QString text(QAccessible::Text kind) const override {
        if (kind == QAccessible::Name && widget()->accessibleName().isEmpty()) {
            return Link()->text();
        }
        return QAccessibleWidget::text(kind);
    }
    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.linked = true;
        state.traversed = Link()->WasOpened();
        return state;
    }
    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& action) override {
        if (action == pressAction()) Link()->Activate();
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    CHyperLink* Link() const { return static_cast<CHyperLink*>(widget()); }
};

class AccessibleStatusLine : public QAccessibleWidget {
public:
    explicit AccessibleStatusLine(QLabel* label)
        : QAccessibleWidget(label, QAccessible::StatusBar) {}

    QString text(QAccessible::Text kind) const override {
        const auto* label = static_cast<const QLabel*>(widget());
        if (kind == QAccessible::Name && widget()->accessibleName().isEmpty()) {
            return label->text();
        }
        if (kind == QAccessible::Description && widget()->accessibleDescription().isEmpty()) {
            return label->toolTip().isEmpty() ? label->text() : label->toolTip();
        }
        return QAccessibleWidget::text(kind);
    }
};

QAccessibleInterface* Factory(const QString& /*className*/, QObject* object) {
    if (auto* link = qobject_cast<CHyperLink*>(object)) {
        return new AccessibleLink(link);
    }
    auto* label = qobject_cast<QLabel*>(object);
    if (label != nullptr && label->property(kStatusLineProperty).toBool()) {
        return new AccessibleStatusLine(label);
    }
    return nullptr;
}

}  // namespace

void InstallAccessibleRoles() {
    static const bool installed = [] {
        QAccessible::installFactory(&Factory);
        return true;
    }();
    (void)installed;
}

void MarkAsStatusLine(QLabel* label) {
    label->setProperty(kStatusLineProperty, true);
}

void AnnounceStatusLine(QLabel* label) {
    if (!QAccessible::isActive()) return;
    QAccessibleEvent name(label, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&name);
    QAccessibleEvent description(label, QAccessible::DescriptionChanged);
    QAccessible::updateAccessibility(&description);
}

}  // namespace velmoran::ui
