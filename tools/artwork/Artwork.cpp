#include "tools/artwork/Artwork.h"

#include <QFont>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <cmath>
#include <numbers>

namespace velmoran::artwork {
namespace {

const QColor kSlate(29, 53, 87);
const QColor kTeal(38, 118, 145);
const QColor kMist(226, 236, 243);
const QColor kPaper(246, 249, 252);
const QColor kAmber(233, 185, 73);
const QColor kAmberDark(176, 128, 30);

// The envelope that stands for a mailbox: body and flap, inside `r`.
void DrawEnvelope(QPainter& p, const QRectF& r, qreal stroke) {
    p.setPen(QPen(kSlate, stroke, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(kPaper);
    p.drawRoundedRect(r, stroke, stroke);
    QPainterPath flap;
    flap.moveTo(r.left() + stroke, r.top() + stroke);
    flap.lineTo(r.center().x(), r.top() + r.height() * 0.58);
    flap.lineTo(r.right() - stroke, r.top() + stroke);
    p.setBrush(Qt::NoBrush);
    p.drawPath(flap);
}

// A small storage drum, the offline store.
void DrawDrum(QPainter& p, const QRectF& r, qreal stroke) {
    const qreal cap = r.height() * 0.28;
    QPainterPath body;
    body.moveTo(r.left(), r.top() + cap / 2);
    body.lineTo(r.left(), r.bottom() - cap / 2);
    body.arcTo(QRectF(r.left(), r.bottom() - cap, r.width(), cap), 180, 180);
    body.lineTo(r.right(), r.top() + cap / 2);
    body.arcTo(QRectF(r.left(), r.top(), r.width(), cap), 0, -180);
    QLinearGradient shade(r.topLeft(), r.topRight());
    shade.setColorAt(0, kAmber.lighter(112));
    shade.setColorAt(1, kAmber.darker(112));
    p.setPen(QPen(kAmberDark, stroke));
    p.setBrush(shade);
    p.drawPath(body);
    p.setBrush(kAmber.lighter(125));
    p.drawEllipse(QRectF(r.left(), r.top(), r.width(), cap));
    // One band across the middle, as on a disk pack.
    QPainterPath band;
    const qreal mid = r.top() + r.height() * 0.52;
    band.moveTo(r.left(), mid);
    band.arcTo(QRectF(r.left(), mid - cap / 2, r.width(), cap), 180, 180);
    p.setBrush(Qt::NoBrush);
    p.drawPath(band);
}

QImage Opaque(int w, int h, const QColor& fill) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(fill);
    return image;
}

}  // namespace

QImage DrawIcon(int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;

    if (size < 24) {
        // Whole pixels only: a blue tile and an envelope with a crisp flap.
        p.setRenderHint(QPainter::Antialiasing, false);
        QLinearGradient back(0, 1, 0, size - 1);
        back.setColorAt(0, kTeal);
        back.setColorAt(1, kSlate);
        p.setPen(Qt::NoPen);
        p.setBrush(back);
        p.drawRect(1, 1, size - 2, size - 2);
        const QRect env(size * 3 / 16, size * 4 / 16, size * 10 / 16, size * 7 / 16);
        p.setBrush(kPaper);
        p.drawRect(env);
        p.setPen(kSlate);
        const int mid = env.left() + env.width() / 2;
        p.drawLine(env.left(), env.top(), mid - 1, env.top() + env.height() / 2);
        p.drawLine(mid, env.top() + env.height() / 2, env.right(), env.top());
        p.setPen(Qt::NoPen);
        p.setBrush(kAmber);
        p.drawRect(QRectF(s - 6, s - 6, 4, 4));
        return image;
    }

    const QRectF tile(s * 0.04, s * 0.04, s * 0.92, s * 0.92);
    QLinearGradient back(tile.topLeft(), tile.bottomRight());
    back.setColorAt(0, kTeal.lighter(115));
    back.setColorAt(1, kSlate);
    p.setPen(Qt::NoPen);
    p.setBrush(back);
    p.drawRoundedRect(tile, s * 0.18, s * 0.18);

    // A soft light from the upper left keeps the tile from looking flat.
    QRadialGradient glow(QPointF(s * 0.3, s * 0.2), s * 0.7);
    glow.setColorAt(0, QColor(255, 255, 255, 60));
    glow.setColorAt(1, QColor(255, 255, 255, 0));
    p.setBrush(glow);
    p.drawRoundedRect(tile, s * 0.18, s * 0.18);

    const qreal stroke = std::max(1.2, s * 0.035);
    DrawEnvelope(p, QRectF(s * 0.16, s * 0.24, s * 0.58, s * 0.42), stroke);
    DrawDrum(p, QRectF(s * 0.58, s * 0.50, s * 0.26, s * 0.32), std::max(1.0, s * 0.022));
    return image;
}

QImage DrawBanner() {
    const int w = 529, h = 79;
    QImage image = Opaque(w, h, kSlate);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);

    QLinearGradient back(0, 0, w, 0);
    back.setColorAt(0, kSlate);
    back.setColorAt(0.65, kTeal.darker(115));
    back.setColorAt(1, kTeal);
    p.fillRect(image.rect(), back);

    // Gentle swells on the right, where there is no text.
    for (int i = 0; i < 4; ++i) {
        QPainterPath wave;
        const qreal y0 = 18 + i * 15;
        wave.moveTo(250, y0 + 30);
        wave.cubicTo(330, y0 - 10, 420, y0 + 40, w + 10, y0);
        p.setPen(QPen(QColor(255, 255, 255, 22 - i * 3), 9 - i * 1.5));
        p.setBrush(Qt::NoBrush);
        p.drawPath(wave);
    }

    const QImage icon = DrawIcon(56);
    p.drawImage(QPoint(14, (h - 56) / 2 - 2), icon);

    QFont title(QStringLiteral("DejaVu Sans"));
    title.setPixelSize(31);
    title.setBold(true);
    title.setLetterSpacing(QFont::PercentageSpacing, 103);
    p.setFont(title);
    p.setPen(QColor(0, 0, 0, 70));
    p.drawText(QPointF(86 + 1, 43 + 2), QStringLiteral("Velmoran"));
    p.setPen(Qt::white);
    p.drawText(QPointF(86, 43), QStringLiteral("Velmoran"));

    QFont sub(QStringLiteral("DejaVu Sans"));
    sub.setPixelSize(12);
    p.setFont(sub);
    p.setPen(kMist);
    p.drawText(QPointF(88, 63), QStringLiteral("Offline store survey for Exchange organisations"));

    // A thin warm line closes the banner against the dialog below.
    p.fillRect(QRect(0, h - 3, w, 3), kAmber);
    return image;
}

QImage DrawListImage() {
    // Drawn without smoothing: any blend towards the white around it would leave a pale halo
    // once white is taken out.
    QImage image = Opaque(16, 16, Qt::white);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(207, 227, 240));
    p.drawRect(1, 3, 14, 10);
    p.setPen(kSlate);
    p.setBrush(Qt::NoBrush);
    p.drawRect(1, 3, 13, 9);
    p.drawLine(2, 4, 7, 8);
    p.drawLine(8, 8, 13, 4);
    p.setPen(kTeal);
    p.drawLine(2, 11, 5, 8);
    p.drawLine(13, 11, 10, 8);
    return image;
}

QImage DrawAboutBackground() {
    const int w = 418, h = 214;
    QImage image = Opaque(w, h, kPaper);
    // Every term is a whole number of periods across the tile, so the right edge runs on into
    // the left one and the bottom into the top.
    constexpr double tau = 2 * std::numbers::pi;
    const QColor lo(239, 244, 248), hi(222, 233, 241);
    for (int y = 0; y < h; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < w; ++x) {
            const double u = double(x) / w, v = double(y) / h;
            double t = 0.55 * std::sin(tau * (2 * u + v)) +
                       0.30 * std::sin(tau * (u - 2 * v) + 1.3) +
                       0.15 * std::sin(tau * (5 * u + 3 * v) + 0.4);
            t = 0.5 + 0.5 * t;
            t = t * t * (3 - 2 * t);
            auto mix = [t](int a, int b) { return int(std::lround(a + (b - a) * t)); };
            line[x] = qRgb(mix(lo.red(), hi.red()), mix(lo.green(), hi.green()),
                           mix(lo.blue(), hi.blue()));
        }
    }

    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // The emblem sits inside the tile, clear of every edge, left of where the text goes.
    QRadialGradient halo(QPointF(62, 84), 58);
    halo.setColorAt(0, QColor(255, 255, 255, 170));
    halo.setColorAt(1, QColor(255, 255, 255, 0));
    p.setPen(Qt::NoPen);
    p.setBrush(halo);
    p.drawEllipse(QPointF(62, 84), 58, 58);
    p.drawImage(QPoint(62 - 36, 84 - 36), DrawIcon(72));
    return image;
}

}  // namespace velmoran::artwork
