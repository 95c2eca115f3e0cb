#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>

#include <optional>

namespace velmor {

// The picture formats the application decodes, judged by their first bytes only.
enum class ImageKind { Unknown, Png, Jpeg, Gif, Webp, Bmp };

ImageKind sniffImageKind(const QByteArray& bytes);

// How a decoded picture is fitted to the size it is drawn at.
struct ImageFit {
    enum class Mode { Contain, Cover };
    enum class Shape { None, Circle, RoundedSquare };
    Mode mode = Mode::Contain;
    Shape shape = Shape::None;
    // Corner radius of a rounded square as a fraction of its side (0…0.5).
    qreal cornerFraction = 0;
    // Where a cover crop is anchored vertically: −1 top, 0 centre, 1 bottom.
    qreal verticalAlignment = 0;
};

struct DecodedImage {
    QImage image;   // null on failure
    QString error;  // why it was refused, for the image provider's error
};

// Decodes png, jpeg, gif (first frame), webp and bmp; anything else (svg included) is refused
// without a decoder ever seeing it. The declared size is checked before decoding, Qt's image
// allocation limit is on, and the picture is decoded or scaled to `target` (no size: its own,
// at most kDefaultMaxSide on the longer side). Safe to call on any thread.
DecodedImage decodeImage(const QByteArray& bytes, QSize target, const ImageFit& fit = {});

inline constexpr qint64 kMaxImageBytes = 32 * 1024 * 1024;
inline constexpr int kMaxImageSide = 16384;
inline constexpr qint64 kMaxImagePixels = 32LL * 1024 * 1024;
inline constexpr int kImageAllocationLimitMb = 128;
inline constexpr int kDefaultMaxSide = 2048;
// The largest size a caller may ask for.
inline constexpr int kMaxTargetSide = 4096;

}  // namespace velmor
