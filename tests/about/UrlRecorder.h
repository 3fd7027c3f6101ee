#pragma once
// Stands in for the desktop's URL handler: Qt hands every URL of the given schemes to this
// object instead of the desktop.
#include <QDesktopServices>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QUrl>

namespace velmoran::testing {

class UrlRecorder : public QObject {
    Q_OBJECT

public:
    explicit UrlRecorder(QStringList schemes) : m_schemes(std::move(schemes)) {
        // Qt's handler registry names the receiving slot by its name.
        for (const QString& scheme : m_schemes)
            QDesktopServices::setUrlHandler(scheme, this, "Open");
    }
    ~UrlRecorder() override {
        for (const QString& scheme : m_schemes) QDesktopServices::unsetUrlHandler(scheme);
    }

    QList<QUrl> urls;

public Q_SLOTS:
    void Open(const QUrl& url) { urls.append(url); }

private:
    QStringList m_schemes;
};

}  // namespace velmoran::testing
