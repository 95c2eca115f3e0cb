#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>

#include <optional>
#include <utility>
#include <vector>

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

// What a picture's header says, read by the application itself before any decoder sees the bytes.
struct ImageHeader {
    ImageKind kind = ImageKind::Unknown;
    QSize size;                // the declared size (a GIF's or animated WebP's whole canvas)
    bool animated = false;     // only the first frame is ever decoded
    bool lossless = false;     // WebP: the lossless coder, which keeps a second full-size buffer
    bool progressive = false;  // JPEG: coefficients of the whole picture stay in memory
    int scans = 0;             // JPEG: start-of-scan markers in the file
    int bitDepth = 8;          // PNG: 16 bits a channel doubles the decoded buffer
    // JPEG components as (horizontal, vertical) sampling factors.
    std::vector<std::pair<int, int>> sampling;
};
// None when the bytes are no picture of the five formats or their header is cut off or malformed.
std::optional<ImageHeader> readImageHeader(const QByteArray& bytes);

// The memory a decode of `header` takes on its way to an `output`-sized picture: the decoder's own
// buffers (JPEG decodes at the drawn size; the other formats at the declared one) and the output.
qint64 decodeCostBytes(const ImageHeader& header, QSize output);

// What one decode may spend: bytes (judged from the header before decoding) and time (a read of
// the bytes past the deadline ends the decode). Set so that no picture a peer sends can pass.
struct DecodeBudget {
    qint64 maxBytes;
    int maxMilliseconds;
    int maxJpegScans;
};
inline constexpr DecodeBudget kDecodeBudget{48LL * 1024 * 1024, 3000, 128};

// Decodes png, jpeg, gif (first frame), webp (first frame) and bmp; anything else (svg included)
// is refused without a decoder ever seeing it. The header is read and the decode's cost judged
// before decoding, Qt's image allocation limit is on, and the picture is decoded or scaled to
// `target` (no size: its own, at most kDefaultMaxSide on the longer side). Safe to call on any
// thread.
DecodedImage decodeImage(const QByteArray& bytes, QSize target, const ImageFit& fit = {},
                         const DecodeBudget& budget = kDecodeBudget);

inline constexpr qint64 kMaxImageBytes = 32 * 1024 * 1024;
inline constexpr int kMaxImageSide = 16384;
inline constexpr qint64 kMaxImagePixels = 32LL * 1024 * 1024;
inline constexpr int kImageAllocationLimitMb = 128;
inline constexpr int kDefaultMaxSide = 2048;
// The largest size a caller may ask for.
inline constexpr int kMaxTargetSide = 4096;

}  // namespace velmor
