// velmoran_artwork OUTPUT_DIR: writes every picture of the program into OUTPUT_DIR (normally
// res/images), the icon sizes also under the freedesktop hicolor layout.
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <cstdio>

#include "tools/artwork/Artwork.h"

namespace {

bool Save(const QImage& image, const QString& path) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    // The bitmaps are 24-bit pictures without alpha; only the icons keep theirs.
    const QImage out = image.hasAlphaChannel() ? image.convertToFormat(QImage::Format_ARGB32)
                                               : image.convertToFormat(QImage::Format_RGB888);
    if (!out.save(path, "PNG")) {
        std::fprintf(stderr, "velmoran_artwork: cannot write %s\n", qPrintable(path));
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: velmoran_artwork OUTPUT_DIR\n");
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    using namespace velmoran::artwork;
    bool ok = Save(DrawBanner(), out.filePath(QStringLiteral("banner.png")));
    ok = Save(DrawListImage(), out.filePath(QStringLiteral("list.png"))) && ok;
    ok = Save(DrawAboutBackground(), out.filePath(QStringLiteral("about-background.png"))) && ok;
    for (int size : {16, 32, 48, 64, 128, 256}) {
        const QImage icon = DrawIcon(size);
        const QString dir = QStringLiteral("hicolor/%1x%1/apps/velmoran.png").arg(size);
        ok = Save(icon, out.filePath(dir)) && ok;
    }
    return ok ? 0 : 1;
}
