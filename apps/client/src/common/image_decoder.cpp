/*
 * Decodes picture bytes into a QImage of bounded size. The kind is found from the leading bytes, a
 * small parser per format reads size and structure, and the limits on sides, pixels, scans and
 * estimated memory are checked before Qt decodes anything. Qt then reads through a device that
 * fails once its time is up. The result is scaled, cropped and shaped, and a refusal comes back as
 * a null image with a reason.
 */
#include "common/image_decoder.h"

#include <QBuffer>
#include <QDeadlineTimer>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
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

// The cast matters because char may be signed: 0xFF would otherwise widen to a negative number.
// None of these readers checks bounds, so each caller has to compare the size first.
uchar byteAt(const QByteArray& bytes, qsizetype at) { return static_cast<uchar>(bytes.at(at)); }
quint32 littleEndian16(const QByteArray& bytes, qsizetype at) { return byteAt(bytes, at) | quint32(byteAt(bytes, at + 1)) << 8; }
quint32 littleEndian24(const QByteArray& bytes, qsizetype at) { return littleEndian16(bytes, at) | quint32(byteAt(bytes, at + 2)) << 16; }
quint32 bigEndian16(const QByteArray& bytes, qsizetype at) { return quint32(byteAt(bytes, at)) << 8 | byteAt(bytes, at + 1); }
quint32 bigEndian32(const QByteArray& bytes, qsizetype at) { return bigEndian16(bytes, at) << 16 | bigEndian16(bytes, at + 2); }

std::optional<ImageHeader> pngHeader(const QByteArray& b) {
    // 33 bytes are the 8-byte signature plus the complete IHDR chunk: length, type, 13 data bytes
    // and checksum. The later reads at fixed offsets rely on this check.
    if (b.size() < 33 || bigEndian32(b, 8) != 13 || !startsWith(b, "IHDR", 4, 12)) return std::nullopt;
    ImageHeader h;
    h.kind = ImageKind::Png;
    const quint32 w = bigEndian32(b, 16), ht = bigEndian32(b, 20);
    // PNG sides are unsigned 32-bit values and could turn negative as int. Very large ones are
    // replaced by one more than the limit, which fits an int and is still refused by
    // decodeImage().
    if (w > quint32(kMaxImageSide) * 4 || ht > quint32(kMaxImageSide) * 4) h.size = QSize(kMaxImageSide + 1, kMaxImageSide + 1);
    else h.size = QSize(int(w), int(ht));
    h.bitDepth = byteAt(b, 24);
    return h;
}

// The three excluded markers lie in the same range but do not start a frame: 0xC4 defines Huffman
// tables, 0xC8 is reserved and 0xCC sets arithmetic coding conditions.
bool isStartOfFrame(uchar marker) {
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// Walks every marker segment, skipping the entropy-coded data after each start of scan, so that
// the scans of a progressive file are counted before libjpeg works through any of them.
std::optional<ImageHeader> jpegHeader(const QByteArray& b) {
    ImageHeader h;
    h.kind = ImageKind::Jpeg;
    bool frame = false;
    const qsizetype n = b.size();
    // Starts behind the two-byte start-of-image marker that sniffImageKind() has already matched.
    qsizetype pos = 2;
    while (pos + 1 < n) {
        if (byteAt(b, pos) != 0xFF) {
            ++pos;  // stray bytes between segments; libjpeg skips them too
            continue;
        }
        const uchar marker = byteAt(b, pos + 1);
        // A marker may be preceded by any number of 0xFF fill bytes; stepping one byte at a time
        // leaves the last one paired with the marker code.
        if (marker == 0xFF) {
            ++pos;
            continue;
        }
        pos += 2;
        // These markers stand alone without a length field, so reading one would misplace the rest
        // of the walk.
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
        if (marker == 0xD9) break;
        if (pos + 2 > n) break;
        const qsizetype length = bigEndian16(b, pos);
        // The length counts its own two bytes, so less than 2 is malformed. A segment that runs
        // past the end stops the walk, and a frame found earlier is still reported.
        if (length < 2 || pos + length > n) break;
        if (isStartOfFrame(marker) && !frame) {
            // Eight bytes cover length, precision, height, width and component count. Each
            // component adds three, so a three-component frame needs at least 17. Height comes
            // before width in the file, hence the offsets 5 and 3 below.
            if (length < 8) return std::nullopt;
            frame = true;
            h.progressive = marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
            h.size = QSize(int(bigEndian16(b, pos + 5)), int(bigEndian16(b, pos + 3)));
            const int components = byteAt(b, pos + 7);
            if (components < 1 || length < 8 + 3 * components) return std::nullopt;
            for (int c = 0; c < components; ++c) {
                // The second byte of a component entry holds both sampling factors, horizontal in
                // the upper half: 0x21 gives 2 and 1. A zero is raised to 1 so that the component
                // still counts in the cost estimate.
                const uchar factors = byteAt(b, pos + 8 + 3 * c + 1);
                h.sampling.emplace_back(std::max(1, factors >> 4), std::max(1, factors & 0x0F));
            }
        }
        pos += length;
        if (marker == 0xDA) {
            ++h.scans;
            // Inside coded data a 0xFF followed by 0x00 is a stuffed data byte, and 0xD0 to 0xD7
            // are restart markers; neither ends the scan. The loop stops on the 0xFF of the next
            // real marker, which the outer loop then reads.
            while (pos + 1 < n) {
                if (byteAt(b, pos) == 0xFF) {
                    const uchar next = byteAt(b, pos + 1);
                    if (next != 0x00 && !(next >= 0xD0 && next <= 0xD7) && next != 0xFF) break;
                }
                ++pos;
            }
        }
    }
    if (!frame) return std::nullopt;
    return h;
}

std::optional<ImageHeader> gifHeader(const QByteArray& b) {
    if (b.size() < 13) return std::nullopt;
    ImageHeader h;
    h.kind = ImageKind::Gif;
    int width = int(littleEndian16(b, 6)), height = int(littleEndian16(b, 8));
    const uchar flags = byteAt(b, 10);
    // A global colour table follows the 13 header bytes when the top flag bit is set. The low
    // three bits n mean 2^(n+1) entries of three bytes: flags 0x87 give 256 entries, 768 bytes, so
    // the first block starts at 781.
    qsizetype pos = 13 + ((flags & 0x80) ? 3 * (qsizetype(2) << (flags & 0x07)) : 0);
    int images = 0;
    // The canvas holds every frame; a frame reaching past the declared screen widens it.
    while (pos < b.size()) {
        const uchar block = byteAt(b, pos);
        if (block == 0x3B) break;
        if (block == 0x21) {
            // Skips the introducer and the label. The data then comes as sub-blocks, each led by
            // its size, up to a zero byte that the last step passes over.
            pos += 2;
            while (pos < b.size() && byteAt(b, pos) != 0) pos += 1 + byteAt(b, pos);
            ++pos;
        } else if (block == 0x2C) {
            if (pos + 10 > b.size()) break;
            // Left offset plus frame width is the frame's right edge. A screen declared 100 wide
            // with a frame at 80 that is 50 wide gives 130.
            width = std::max<int>(width, int(littleEndian16(b, pos + 1) + littleEndian16(b, pos + 5)));
            height = std::max<int>(height, int(littleEndian16(b, pos + 3) + littleEndian16(b, pos + 7)));
            // A second image is enough to call the file animated, so the walk ends there.
            if (++images > 1) {
                h.animated = true;
                break;
            }
            const uchar local = byteAt(b, pos + 9);
            pos += 10 + ((local & 0x80) ? 3 * (qsizetype(2) << (local & 0x07)) : 0);
            ++pos;  // the LZW code size
            while (pos < b.size() && byteAt(b, pos) != 0) pos += 1 + byteAt(b, pos);
            ++pos;
        } else {
            break;
        }
    }
    h.size = QSize(width, height);
    return h;
}

std::optional<ImageHeader> webpHeader(const QByteArray& b) {
    if (b.size() < 30) return std::nullopt;
    ImageHeader h;
    h.kind = ImageKind::Webp;
    const QByteArray first = b.mid(12, 4);
    if (first == "VP8 ") {
        // The chunk's data starts at byte 20; the three-byte start code follows a three-byte frame
        // tag. The sizes after it use 14 bits, and the mask drops the two scaling bits above them.
        if (!startsWith(b, "\x9d\x01\x2a", 3, 23)) return std::nullopt;
        h.size = QSize(int(littleEndian16(b, 26) & 0x3FFF), int(littleEndian16(b, 28) & 0x3FFF));
        return h;
    }
    if (first == "VP8L") {
        if (byteAt(b, 20) != 0x2F) return std::nullopt;
        // Width and height are packed as two 14-bit fields, each stored minus one: a stored 99
        // means 100 pixels.
        const quint32 bits = littleEndian32(b, 21);
        h.size = QSize(int(bits & 0x3FFF) + 1, int((bits >> 14) & 0x3FFF) + 1);
        h.lossless = true;
        return h;
    }
    if (first != "VP8X") return std::nullopt;
    // The extended header has its flags at byte 20 and the canvas sides as 24-bit values stored
    // minus one.
    h.animated = (byteAt(b, 20) & 0x02) != 0;
    h.size = QSize(int(littleEndian24(b, 24)) + 1, int(littleEndian24(b, 27)) + 1);
    // The first picture's coder, inside an animation frame or not.
    qsizetype pos = 12;
    while (pos + 8 <= b.size()) {
        const QByteArray fourcc = b.mid(pos, 4);
        const qsizetype length = littleEndian32(b, pos + 4);
        if (fourcc == "VP8L") {
            h.lossless = true;
            break;
        }
        if (fourcc == "VP8 ") break;
        // An animation frame wraps further chunks. Stepping over its 8-byte chunk header and 16
        // bytes of frame data puts the walk on the first chunk inside it.
        if (fourcc == "ANMF") {
            pos += 8 + 16;
            continue;
        }
        if (length < 0 || length > b.size()) break;
        // Chunks are padded to an even length: one with 5 data bytes takes 8 + 5 + 1 = 14.
        pos += 8 + length + (length & 1);
    }
    return h;
}

std::optional<ImageHeader> bmpHeader(const QByteArray& b) {
    ImageHeader h;
    h.kind = ImageKind::Bmp;
    // Reading at 14 needs 18 bytes, which sniffImageKind() has ensured before this parser is
    // chosen.
    const quint32 dib = littleEndian32(b, 14);
    if (dib == 12) {
        if (b.size() < 26) return std::nullopt;
        h.size = QSize(int(littleEndian16(b, 18)), int(littleEndian16(b, 20)));
        return h;
    }
    if (b.size() < 30) return std::nullopt;
    const qint64 w = qint32(littleEndian32(b, 18));
    // A negative height marks rows stored from top to bottom. Widening to 64 bits first matters
    // because the smallest 32-bit value has no positive counterpart in 32 bits.
    const qint64 ht = std::abs(qint64(qint32(littleEndian32(b, 22))));
    // A negative width stays negative and makes the size invalid, so the picture is refused as
    // unreadable. Oversized sides are cut to one above the limit and refused as too large.
    h.size = QSize(int(std::clamp<qint64>(w, -1, kMaxImageSide + 1)), int(std::min<qint64>(ht, kMaxImageSide + 1)));
    return h;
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

// Paints the picture as a brush through the shape, so the edges are antialiased, which a clip mask
// would not give. A circle on a picture that is not square comes out as an ellipse.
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
        // The fraction is taken of the shorter side and capped at half of it: 100 by 60 with 0.25
        // gives a radius of 15.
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
    // RIFF is a container for other media too, so the form type at byte 8 must also match.
    if (startsWith(bytes, "RIFF", 4) && startsWith(bytes, "WEBP", 4, 8)) return ImageKind::Webp;
    // "BM" alone is too weak: the DIB header that follows has one of the known sizes.
    if (startsWith(bytes, "BM", 2) && bytes.size() >= 18) {
        const quint32 dib = littleEndian32(bytes, 14);
        if (dib == 12 || dib == 40 || dib == 52 || dib == 56 || dib == 64 || dib == 108 || dib == 124)
            return ImageKind::Bmp;
    }
    return ImageKind::Unknown;
}

std::optional<ImageHeader> readImageHeader(const QByteArray& bytes) {
    switch (sniffImageKind(bytes)) {
    case ImageKind::Png: return pngHeader(bytes);
    case ImageKind::Jpeg: return jpegHeader(bytes);
    case ImageKind::Gif: return gifHeader(bytes);
    case ImageKind::Webp: return webpHeader(bytes);
    case ImageKind::Bmp: return bmpHeader(bytes);
    case ImageKind::Unknown: break;
    }
    return std::nullopt;
}

// Estimates the peak memory of a decode from the header alone, so that decodeImage() can refuse
// before anything large is allocated. The products are in 64 bits because two sides multiplied can
// exceed an int.
qint64 decodeCostBytes(const ImageHeader& header, QSize output) {
    const qint64 w = std::max(0, header.size.width()), h = std::max(0, header.size.height());
    const qint64 pixels = w * h;
    // The output picture, the cover crop's copy and the shaped copy.
    const qint64 out = 3 * qint64(std::max(0, output.width())) * std::max(0, output.height()) * 4;
    switch (header.kind) {
    case ImageKind::Jpeg: {
        // Qt's handler asks libjpeg for M/8 of the picture, M the smallest that still covers the output.
        const double f = output.isEmpty() ? 1.0
                                          : std::min(double(w) / output.width(), double(h) / output.height());
        // A 4000 by 3000 picture for an output of 1000 by 750 has f = 4 and m = 2, so libjpeg
        // decodes at 2/8: 1000 by 750 at 4 bytes, 3,000,000 bytes plus out. An output larger than
        // the picture gives m = 8, the full size.
        const int m = std::clamp(int(std::ceil(8 / std::max(f, 1e-9))), 1, 8);
        qint64 cost = ((w * m + 7) / 8) * ((h * m + 7) / 8) * 4 + out;
        if (header.progressive || header.scans > 1) {
            // A multi-scan file keeps 64 two-byte coefficients a block for every component.
            int hmax = 1, vmax = 1;
            for (const auto& [hs, vs] : header.sampling) {
                hmax = std::max(hmax, hs);
                vmax = std::max(vmax, vs);
            }
            // Each component is counted in whole 8 by 8 blocks at its own resolution. For 4000 by
            // 3000 with factors 2x2, 1x1 and 1x1, the first needs 500 * 375 * 128 = 24,000,000
            // bytes and the other two 250 * 188 * 128 = 6,016,000 each.
            for (const auto& [hs, vs] : header.sampling) {
                const qint64 cw = (w * hs + hmax - 1) / hmax, ch = (h * vs + vmax - 1) / vmax;
                cost += ((cw + 7) / 8) * ((ch + 7) / 8) * 128;
            }
        }
        return cost;
    }
    case ImageKind::Png: return pixels * (header.bitDepth == 16 ? 8 : 4) + out;
    // The canvas and the copy kept for a frame's disposal.
    case ImageKind::Gif: return pixels * 8 + out;
    // The still coder writes into the picture; the lossless one keeps its own pixels beside it; an
    // animation composes its first frame on a canvas of its own and keeps the previous one.
    case ImageKind::Webp: return pixels * (header.animated ? 12 : header.lossless ? 8 : 5) + out;
    case ImageKind::Bmp: return pixels * 4 + out;
    case ImageKind::Unknown: break;
    }
    // An unknown kind gets the largest possible cost, so that it fails an ordinary budget.
    return std::numeric_limits<qint64>::max();
}

namespace {

// The bytes handed to a decoder as it asks for them; once the deadline has passed every read
// fails, so a decoder that works through its input (libjpeg's scans, libpng's rows) stops there.
class DeadlineBuffer final : public QBuffer {
public:
    // The clock starts here, so reading the header counts towards the time as well. Unbuffered
    // keeps QIODevice from reading ahead into a buffer of its own, which would let later reads
    // bypass the check in readData().
    DeadlineBuffer(const QByteArray& bytes, int milliseconds) : m_deadline(milliseconds) {
        setData(bytes);
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    // Becomes true when a read has been refused, not merely when the time has passed.
    bool expired() const { return m_expired; }

protected:
    qint64 readData(char* data, qint64 maxSize) override {
        if (m_deadline.hasExpired()) {
            m_expired = true;
            return -1;
        }
        return QBuffer::readData(data, maxSize);
    }

private:
    QDeadlineTimer m_deadline;
    bool m_expired = false;
};

// A full-size decode brought down to `to` a band of rows at a time, so that the conversion the
// smooth scaling needs never copies the whole picture.
QImage scaledDown(const QImage& source, QSize to) {
    constexpr int kBandRows = 16;
    // Pictures up to 1024 * 1024 pixels are small enough to convert whole. Bands also need at
    // least as many source rows as target rows, and one-bit formats take the direct way too.
    if (qint64(source.width()) * source.height() <= qint64(1024) * 1024 || source.height() < to.height() ||
        source.format() == QImage::Format_Mono || source.format() == QImage::Format_MonoLSB)
        return source.scaled(to, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    // Both formats use four bytes per pixel, which the row copy below depends on.
    const QImage::Format format =
        source.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32;
    QImage out(to, format);
    if (out.isNull()) return {};
    for (int row = 0; row < to.height(); row += kBandRows) {
        const int rows = std::min(kBandRows, to.height() - row);
        // Maps a band of target rows to its source rows. From 4000 rows down to 1000, the band at
        // row 16 reads source rows 64 to 128. The end of one band is the start of the next, so no
        // source row is left out.
        const int y0 = int(qint64(row) * source.height() / to.height());
        const int y1 = int(qint64(row + rows) * source.height() / to.height());
        // Wraps the source's memory without copying, so source must stay alive and unchanged while
        // band is in use. The line stride is passed because rows may be padded.
        QImage band(source.constScanLine(y0), source.width(), std::max(1, y1 - y0), source.bytesPerLine(),
                    source.format());
        // An indexed picture's wrapped pixels are mere indexes; without the table the band would
        // have no colours.
        if (!source.colorTable().isEmpty()) band.setColorTable(source.colorTable());
        const QImage part =
            band.scaled(to.width(), rows, Qt::IgnoreAspectRatio, Qt::SmoothTransformation).convertToFormat(format);
        for (int y = 0; y < rows; ++y)
            std::memcpy(out.scanLine(row + y), part.constScanLine(y), size_t(to.width()) * 4);
    }
    return out;
}

}  // namespace

DecodedImage decodeImage(const QByteArray& bytes, QSize target, const ImageFit& fit, const DecodeBudget& budget) {
    // The allocation limit belongs to the whole process, not to one reader. The once flag sets it
    // a single time even if several threads decode their first picture together.
    static std::once_flag limitSet;
    std::call_once(limitSet, [] { QImageReader::setAllocationLimit(kImageAllocationLimitMb); });

    if (bytes.isEmpty()) return refused("no picture");
    if (bytes.size() > kMaxImageBytes) return refused("picture too large");
    const ImageKind kind = sniffImageKind(bytes);
    if (kind == ImageKind::Unknown) return refused("not a picture format the application shows");
    // A zero side, as in 0 by 50, counts as no target at all, and the default maximum side applies
    // further down.
    if (target.isValid() && (target.width() <= 0 || target.height() <= 0)) target = QSize();
    if (target.isValid()) target = target.boundedTo(QSize(kMaxTargetSide, kMaxTargetSide));

    const std::optional<ImageHeader> header = readImageHeader(bytes);
    if (!header || !header->size.isValid() || header->size.isEmpty()) return refused("unreadable picture");
    // Checked on our own reading of the header, before Qt's handler sees the bytes. The pixel
    // product is formed in 64 bits so that it cannot wrap around below the limit.
    if (header->size.width() > kMaxImageSide || header->size.height() > kMaxImageSide ||
        qint64(header->size.width()) * header->size.height() > kMaxImagePixels)
        return refused("picture too large");
    if (header->scans > budget.maxJpegScans) return refused("picture too costly to decode");

    DeadlineBuffer buffer(bytes, budget.maxMilliseconds);
    QImageReader reader(&buffer, qtFormat(kind));
    // Only the handler of the sniffed format may read these bytes.
    reader.setAutoDetectImageFormat(false);
    reader.setAutoTransform(true);
    // A read refused past the deadline surfaces as any kind of failure of the handler.
    const auto failed = [&buffer](const char* why) {
        return refused(buffer.expired() ? "picture took too long to decode" : why);
    };
    if (!reader.canRead()) return failed("unreadable picture");
    // The handler may read a different size from the same bytes than our parser did, so the same
    // limits are applied to its answer.
    const QSize declared = reader.size();
    if (!declared.isValid() || declared.isEmpty()) return failed("picture without a size");
    if (declared.width() > kMaxImageSide || declared.height() > kMaxImageSide ||
        qint64(declared.width()) * declared.height() > kMaxImagePixels)
        return refused("picture too large");

    // The size to decode at: covering or fitting the target, never larger than the picture.
    QSize wanted = target.isValid() ? target : declared.boundedTo(QSize(kDefaultMaxSide, kDefaultMaxSide));
    // For a 4000 by 3000 picture and a 200 by 200 target, covering gives 266 by 200, which leaves
    // width to crop, while fitting gives 200 by 150.
    const Qt::AspectRatioMode aspect =
        target.isValid() && fit.mode == ImageFit::Mode::Cover ? Qt::KeepAspectRatioByExpanding : Qt::KeepAspectRatio;
    QSize scaled = declared.scaled(wanted, aspect);
    if (scaled.width() > declared.width() || scaled.height() > declared.height()) scaled = declared;
    // The integer scaling can round a thin picture to nothing: 4000 by 1 fitted into 200 by 200
    // would get height 0.
    scaled = scaled.expandedTo(QSize(1, 1));
    // Judged by the larger of the two readings of the header, ours and the handler's.
    ImageHeader judged = *header;
    judged.size = header->size.expandedTo(declared);
    const bool covering = target.isValid() && fit.mode == ImageFit::Mode::Cover;
    // When covering, a small picture is later enlarged to the target, so the estimate uses
    // whichever of the two has more pixels.
    const QSize output = covering && qint64(target.width()) * target.height() > qint64(scaled.width()) * scaled.height()
                             ? target
                             : scaled;
    if (decodeCostBytes(judged, output) > budget.maxBytes) return refused("picture too large");
    // Only JPEG decodes at a smaller size; every other format is brought down after its decode.
    if (scaled != declared && kind == ImageKind::Jpeg) reader.setScaledSize(scaled);

    QImage image;
    const bool read = reader.read(&image);
    // The deadline is asked even after a successful read, because a handler whose input broke off
    // can still return a partly filled picture.
    if (!read || image.isNull() || buffer.expired()) return failed("unreadable picture");
    if (image.size() != scaled) image = scaledDown(image, scaled);
    if (image.isNull()) return refused("unreadable picture");

    if (target.isValid() && fit.mode == ImageFit::Mode::Cover) {
        // Cut the target's shape out of the picture, then bring it to the target's size: a picture
        // smaller than the target is scaled up only as far as the target, however thin it is.
        const QSize region = image.width() < target.width() || image.height() < target.height()
                                 ? target.scaled(image.size(), Qt::KeepAspectRatio).expandedTo(QSize(1, 1))
                                 : target;
        // A 100 by 50 picture for a 200 by 200 target has a region of 50 by 50. The spare width of
        // 50 puts the cut at x = 25, and the piece is then enlarged to 200 by 200.
        const int spareX = image.width() - region.width();
        const int spareY = image.height() - region.height();
        const qreal align = std::clamp(fit.verticalAlignment, -1.0, 1.0);
        const int x = spareX / 2;
        // Maps the alignment from -1..1 to the spare height: with 100 spare rows, -1 cuts at 0, 0
        // at 50 and 1 at 100.
        const int y = static_cast<int>(std::lround(spareY * (align + 1) / 2));
        image = image.copy(x, y, region.width(), region.height());
        if (region != target) image = image.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    if (image.format() != QImage::Format_ARGB32_Premultiplied && image.hasAlphaChannel())
        image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // An empty reason marks success; refused() is the counterpart with a null image and a text.
    return {shaped(image, fit), {}};
}

}  // namespace velmor
