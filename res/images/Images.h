#pragma once
// The program's pictures by their resource numbers, from the Qt resource file res/images.qrc
// (compiled into velmoran_res). The pictures themselves are drawn by tools/artwork.
//
//   128  application icon (16, 32, 48 and 64 pixels)      -> LoadAppIcon()
//   132  banner of the main window, 529 x 79               -> LoadBitmapResource(132)
//   133  About box background, 418 x 214, tiles seamlessly -> LoadBitmapResource(133)
//   135  list image, 16 x 16, white is transparent         -> LoadBitmapResource(135)

#include <QIcon>
#include <QPixmap>
#include <QString>

// velmoran_res is a static library: nothing would pull its resource object file into the
// program unless some code names the initialiser, which must be done outside any namespace.
inline void VelmoranInitImageResources() {
    static const bool done = [] {
        Q_INIT_RESOURCE(images);
        return true;
    }();
    (void)done;
}

namespace velmoran {

// The resource path of a bitmap resource, or an empty string for an unknown number.
inline QString BitmapResourcePath(int id) {
    switch (id) {
        case 132:
            return QStringLiteral(":/images/banner.png");
        case 133:
            return QStringLiteral(":/images/about-background.png");
        case 135:
            return QStringLiteral(":/images/list.png");
        default:
            return {};
    }
}

// A null pixmap for an unknown number.
inline QPixmap LoadBitmapResource(int id) {
    VelmoranInitImageResources();
    const QString path = BitmapResourcePath(id);
    return path.isEmpty() ? QPixmap() : QPixmap(path);
}

inline QIcon LoadAppIcon() {
    VelmoranInitImageResources();
    QIcon icon;
    for (int size : {16, 32, 48, 64})
        icon.addFile(QStringLiteral(":/images/icon-%1.png").arg(size));
    return icon;
}

}  // namespace velmoran
