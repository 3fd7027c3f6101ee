#pragma once
// A list of small images of one size, as the image list of the Windows common controls: made
// from a strip bitmap cut into square images, with one colour of the bitmap made transparent.

#include <QColor>
#include <QPixmap>
#include <vector>

namespace velmoran::controls {

class ImageList {
public:
    // Cuts `strip` into images `cx` pixels wide (as tall as the strip); pixels of `mask`
    // become transparent. False, and an empty list, when the strip is null or narrower than
    // one image. `grow` is accepted for the Windows signature; the list grows as needed.
    bool Create(const QPixmap& strip, int cx, int grow, const QColor& mask);
    // Appends the images of `strip` (masked as in Create); returns the index of the first.
    int Add(const QPixmap& strip, const QColor& mask);
    int GetImageCount() const { return static_cast<int>(m_images.size()); }
    // A null pixmap for an index out of range.
    QPixmap Image(int index) const;

private:
    std::vector<QPixmap> m_images;
    int m_cx = 0;
    int m_cy = 0;
};

}  // namespace velmoran::controls
