#pragma once
// Stands in for the desktop's URL handler: an xdg-open script first in PATH records each URL it
// is given and then runs `then`, a shell line that decides how it ends ("exit 0" by default;
// "exit 3" is a desktop with no handler for the scheme, "sleep 30" one that keeps the URL).
// PATH is restored when the recorder goes.
#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>
#include <QTemporaryDir>
#include <QUrl>

namespace velmoran::testing {

class UrlRecorder {
public:
    explicit UrlRecorder(const QString& then = QStringLiteral("exit 0"))
        : m_oldPath(qgetenv("PATH")) {
        QFile script(m_dir.filePath(QStringLiteral("xdg-open")));
        const QString body =
            QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$1\" >> '%1'\n%2\n").arg(LogPath(), then);
        if (!m_dir.isValid() || !script.open(QIODevice::WriteOnly) ||
            script.write(body.toUtf8()) < 0) {
            return;
        }
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("PATH", m_dir.path().toLocal8Bit() + ":" + m_oldPath);
        ready = true;
    }
    ~UrlRecorder() { qputenv("PATH", m_oldPath); }
    UrlRecorder(const UrlRecorder&) = delete;
    UrlRecorder& operator=(const UrlRecorder&) = delete;

    // False when the script could not be made: the desktop's own xdg-open would then answer.
    bool ready = false;

    // The URLs the handler was given, in order.
    QList<QUrl> Urls() const {
        QList<QUrl> urls;
        QFile log(LogPath());
        if (!log.open(QIODevice::ReadOnly)) return urls;
        for (const QByteArray& line : log.readAll().split('\n'))
            if (!line.isEmpty()) urls.append(QUrl::fromEncoded(line, QUrl::StrictMode));
        return urls;
    }

private:
    QString LogPath() const { return m_dir.filePath(QStringLiteral("urls")); }

    QTemporaryDir m_dir;
    QByteArray m_oldPath;
};

}  // namespace velmoran::testing
