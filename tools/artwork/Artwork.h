#pragma once
// The program's artwork, drawn with QPainter so that every picture can be remade from this
// source. One palette for everything: a deep slate blue, a sea teal and one warm amber accent.

#include <QImage>

namespace velmoran::artwork {

// The application icon at `size` x `size` pixels, with alpha. Sizes below 24 get a simpler
// drawing so the envelope stays legible.
QImage DrawIcon(int size);

// The banner across the top of the main window: 529 x 79, opaque.
QImage DrawBanner();

// The small image of the list rows: 16 x 16, opaque, pure white meaning transparent.
QImage DrawListImage();

// The About box background: 418 x 214, opaque, and seamless when tiled in both directions.
QImage DrawAboutBackground();

}  // namespace velmoran::artwork
