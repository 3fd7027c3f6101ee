// The pictures compiled into the program: the sizes the windows are laid out for, and the
// properties the windows rely on (a seamless tile, white only where the list image is empty).
#include <gtest/gtest.h>

#include <QImage>
#include <cstdlib>

#include "res/images/Images.h"

namespace {

int ChannelDistance(QRgb a, QRgb b) {
    return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                     std::abs(qBlue(a) - qBlue(b))});
}

struct BitmapCase {
    int id;
    int width;
    int height;
};

class BitmapResources : public ::testing::TestWithParam<BitmapCase> {};

TEST_P(BitmapResources, HaveTheirSizeAndNoAlpha) {
    const BitmapCase c = GetParam();
    const QPixmap pixmap = velmoran::LoadBitmapResource(c.id);
    ASSERT_FALSE(pixmap.isNull()) << c.id;
    EXPECT_EQ(pixmap.size(), QSize(c.width, c.height));
    EXPECT_FALSE(pixmap.hasAlphaChannel()) << "bitmap " << c.id << " is an opaque 24-bit picture";
}

INSTANTIATE_TEST_SUITE_P(All, BitmapResources,
                         ::testing::Values(BitmapCase{132, 529, 79}, BitmapCase{133, 418, 214},
                                           BitmapCase{135, 16, 16}));

TEST(BitmapResources, UnknownNumberGivesNullPixmap) {
    EXPECT_TRUE(velmoran::LoadBitmapResource(134).isNull());
    EXPECT_TRUE(velmoran::LoadBitmapResource(0).isNull());
}

TEST(AboutBackground, TilesWithoutSeams) {
    const QImage image = velmoran::LoadBitmapResource(133).toImage();
    ASSERT_FALSE(image.isNull());
    const int w = image.width(), h = image.height();
    // A seam is an edge pair that differs more than neighbouring pixels ever do inside the tile.
    int interior = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x + 1 < w; ++x)
            interior =
                std::max(interior, ChannelDistance(image.pixel(x, y), image.pixel(x + 1, y)));
    // The emblem has hard edges; the smooth ground's own steps are a few levels at most.
    int seam = 0;
    for (int y = 0; y < h; ++y)
        seam = std::max(seam, ChannelDistance(image.pixel(w - 1, y), image.pixel(0, y)));
    for (int x = 0; x < w; ++x)
        seam = std::max(seam, ChannelDistance(image.pixel(x, h - 1), image.pixel(x, 0)));
    EXPECT_LE(seam, 3);
    EXPECT_GT(interior, seam);
}

TEST(ListImage, WhiteOnlyWhereEmptyAndNoPaleHalo) {
    const QImage image = velmoran::LoadBitmapResource(135).toImage();
    ASSERT_EQ(image.size(), QSize(16, 16));
    int white = 0;
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            const QRgb p = image.pixel(x, y);
            if ((p & 0xFFFFFF) == 0xFFFFFF) {
                ++white;
                continue;
            }
            // Near-white pixels would stay visible as a pale fringe once white is taken out.
            EXPECT_LT(qGray(p), 235) << x << "," << y;
        }
    }
    EXPECT_EQ(image.pixel(0, 0) & 0xFFFFFF, 0xFFFFFFu);
    EXPECT_GT(white, 0);
    EXPECT_LT(white, 16 * 16);
}

TEST(AppIcon, OffersTheWindowSizesWithTransparentCorners) {
    const QIcon icon = velmoran::LoadAppIcon();
    for (int size : {16, 32}) {
        const QImage image = icon.pixmap(size, size).toImage();
        ASSERT_EQ(image.size(), QSize(size, size));
        EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << size;
        EXPECT_EQ(qAlpha(image.pixel(size / 2, size / 2)), 255) << size;
    }
}

}  // namespace
