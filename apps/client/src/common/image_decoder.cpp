#include "common/image_decoder.h"

#include <QBuffer>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace velmor {

namespace {

bool startsWith(const QByteArray& bytes, const char* magic, qsizetype length, qsizetype at = 0) {
    return bytes.size() >= at + length && std::equal(magic, magic + length, bytes.constData() + at);
}

quint32 littleEndian32(const QByteArray& bytes, qsizetype at) {
    const auto* p = reinterpret_cast<const uchar*>(bytes.constData() + at);
    return quint32(p[0]) | quint32(p[1]) << 8 | quint32(p[2]) << 16 | quint32(p[3]) << 24;
}

QByteArray qtFormat(ImageKind kind) {
    switch (kind) {
    case ImageKind::Png: return QByteArrayLiteral("png");
    case ImageKind::Jpeg: return QByteArrayLiteral("jpeg");
    case ImageKind::Gif: return QByteArrayLiteral("gif");
    case ImageKind::Webp: return QByteArrayLiteral("webp");
    case ImageKind::Bmp: return QByteArrayLiteral("bmp");
    case ImageKind::Unknown: break;
    }
    return {};
}

DecodedImage refused(const char* why) { return {QImage(), QString::fromLatin1(why)}; }

QImage shaped(const QImage& source, const ImageFit& fit) {
    if (fit.shape == ImageFit::Shape::None) return source;
    QImage out(source.size(), QImage::Format_ARGB32_Premultiplied);
    out.setDevicePixelRatio(source.devicePixelRatio());
    out.fill(Qt::transparent);
    QPainter painter(&out);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QBrush(source));
    const QRectF box(0, 0, source.width(), source.height());
    if (fit.shape == ImageFit::Shape::Circle) {
        painter.drawEllipse(box);
    } else {
        const qreal r = std::clamp(fit.cornerFraction, 0.0, 0.5) * std::min(box.width(), box.height());
        painter.drawRoundedRect(box, r, r);
    }
    painter.end();
    return out;
}

}  // namespace

ImageKind sniffImageKind(const QByteArray& bytes) {
    if (startsWith(bytes, "\x89PNG\r\n\x1a\n", 8)) return ImageKind::Png;
    if (startsWith(bytes, "\xff\xd8\xff", 3)) return ImageKind::Jpeg;
    if (startsWith(bytes, "GIF87a", 6) || startsWith(bytes, "GIF89a", 6)) return ImageKind::Gif;
    if (startsWith(bytes, "RIFF", 4) && startsWith(bytes, "WEBP", 4, 8)) return ImageKind::Webp;
    // "BM" alone is too weak: the DIB header that follows has one of the known sizes.
    if (startsWith(bytes, "BM", 2) && bytes.size() >= 18) {
        const quint32 dib = littleEndian32(bytes, 14);
        if (dib == 12 || dib == 40 || dib == 52 || dib == 56 || dib == 64 || dib == 108 || dib == 124)
            return ImageKind::Bmp;
    }
    return ImageKind::Unknown;
}

DecodedImage decodeImage(const QByteArray& bytes, QSize target, const ImageFit& fit) {
    static std::once_flag limitSet;
    std::call_once(limitSet, [] { QImageReader::setAllocationLimit(kImageAllocationLimitMb); });

    if (bytes.isEmpty()) return refused("no picture");
    if (bytes.size() > kMaxImageBytes) return refused("picture too large");
    const ImageKind kind = sniffImageKind(bytes);
    if (kind == ImageKind::Unknown) return refused("not a picture format the application shows");
    if (target.isValid() && (target.width() <= 0 || target.height() <= 0)) target = QSize();
    if (target.isValid()) target = target.boundedTo(QSize(kMaxTargetSide, kMaxTargetSide));

    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, qtFormat(kind));
    // Only the handler of the sniffed format may read these bytes.
    reader.setAutoDetectImageFormat(false);
    reader.setAutoTransform(true);
    if (!reader.canRead()) return refused("unreadable picture");
    const QSize declared = reader.size();
    if (!declared.isValid() || declared.isEmpty()) return refused("picture without a size");
    if (declared.width() > kMaxImageSide || declared.height() > kMaxImageSide ||
        qint64(declared.width()) * declared.height() > kMaxImagePixels)
        return refused("picture too large");

    // The size to decode at: covering or fitting the target, never larger than the picture.
    QSize wanted = target.isValid() ? target : declared.boundedTo(QSize(kDefaultMaxSide, kDefaultMaxSide));
    const Qt::AspectRatioMode aspect =
        target.isValid() && fit.mode == ImageFit::Mode::Cover ? Qt::KeepAspectRatioByExpanding : Qt::KeepAspectRatio;
    QSize scaled = declared.scaled(wanted, aspect);
    if (scaled.width() > declared.width() || scaled.height() > declared.height()) scaled = declared;
    scaled = scaled.expandedTo(QSize(1, 1));
    if (scaled != declared) reader.setScaledSize(scaled);

    QImage image;
    if (!reader.read(&image) || image.isNull()) return refused("unreadable picture");
    if (image.size() != scaled)
        image = image.scaled(scaled, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);

    if (target.isValid() && fit.mode == ImageFit::Mode::Cover) {
        // Scale up to cover when the picture is smaller than the target, then crop.
        if (image.width() < target.width() || image.height() < target.height())
            image = image.scaled(target, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
        const int spareX = image.width() - target.width();
        const int spareY = image.height() - target.height();
        const qreal align = std::clamp(fit.verticalAlignment, -1.0, 1.0);
        const int x = spareX / 2;
        const int y = static_cast<int>(std::lround(spareY * (align + 1) / 2));
        image = image.copy(x, y, target.width(), target.height());
    }
    if (image.format() != QImage::Format_ARGB32_Premultiplied && image.hasAlphaChannel())
        image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    return {shaped(image, fit), {}};
}

}  // namespace velmor
