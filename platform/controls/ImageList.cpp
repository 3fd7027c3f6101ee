/*
 * Cuts a strip pixmap into images of one size, masks one colour out and hands the images out by
 * index. Create sets the size that Add cuts by, so Add returns -1 until a Create has succeeded.
 */
#include "platform/controls/ImageList.h"

#include <QBitmap>

namespace velmoran::controls {

bool ImageList::Create(const QPixmap& strip, int cx, int /*grow*/, const QColor& mask) {
    m_images.clear();
    m_cx = cx;
    m_cy = strip.height();
    if (strip.isNull() || cx <= 0 || strip.width() < cx) {
        m_cx = m_cy = 0;
        return false;
    }
    Add(strip, mask);
    return true;
}

int ImageList::Add(const QPixmap& strip, const QColor& mask) {
    const int first = GetImageCount();
    if (m_cx <= 0 || strip.isNull()) {
        return -1;
    }
    // Width left over at the right is dropped: 50 pixels at 16 each give three images.
    for (int x = 0; x + m_cx <= strip.width(); x += m_cx) {
        QPixmap image = strip.copy(x, 0, m_cx, m_cy);
        image.setMask(image.createMaskFromColor(mask, Qt::MaskInColor));
        m_images.push_back(image);
    }
    return first;
}

QPixmap ImageList::Image(int index) const {
    if (index < 0 || index >= GetImageCount()) {
        return {};
    }
    return m_images[static_cast<std::size_t>(index)];
}

}  // namespace velmoran::controls
