#include "hostile_pictures.h"

#include <QBuffer>
#include <QImage>
#include <QImageWriter>
#include <QtEndian>

namespace velmor::test {

namespace {

QByteArray le16(quint32 v) {
    QByteArray out(2, '\0');
    qToLittleEndian<quint16>(quint16(v), out.data());
    return out;
}
QByteArray le24(quint32 v) { return QByteArray(1, char(v & 0xFF)) + char((v >> 8) & 0xFF) + char((v >> 16) & 0xFF); }
QByteArray le32(quint32 v) {
    QByteArray out(4, '\0');
    qToLittleEndian(v, out.data());
    return out;
}
QByteArray be32(quint32 v) {
    QByteArray out(4, '\0');
    qToBigEndian(v, out.data());
    return out;
}

quint32 crc32(const QByteArray& data) {
    quint32 crc = 0xFFFFFFFFu;
    for (const char c : data) {
        crc ^= quint8(c);
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

QByteArray pngChunk(const QByteArray& type, const QByteArray& data) {
    const QByteArray body = type + data;
    return be32(quint32(data.size())) + body + be32(crc32(body));
}

QByteArray riffChunk(const QByteArray& fourcc, const QByteArray& data) {
    QByteArray out = fourcc + le32(quint32(data.size())) + data;
    if (data.size() & 1) out += '\0';
    return out;
}

QByteArray riffWebp(const QByteArray& chunks) { return "RIFF" + le32(quint32(4 + chunks.size())) + "WEBP" + chunks; }

QByteArray encode(const QImage& image, const char* format, bool progressive = false, int quality = -1) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setProgressiveScanWrite(progressive);
    if (quality >= 0) writer.setQuality(quality);
    writer.write(image);
    return bytes;
}

// The lossless bitstream (the VP8L chunk's data) of a one-coloured picture of `side` × `side`.
QByteArray losslessBitstream(int side) {
    QImage image(side, side, QImage::Format_ARGB32);
    image.fill(qRgba(200, 30, 30, 255));
    const QByteArray file = encode(image, "webp", false, 100);
    if (file.mid(12, 4) != "VP8L") return {};
    return file.mid(20, qFromLittleEndian<quint32>(file.constData() + 16));
}

// Writes width and height (each 1…16384) into a VP8L bitstream's header.
void setLosslessSize(QByteArray& bitstream, quint32 width, quint32 height) {
    quint32 bits = qFromLittleEndian<quint32>(bitstream.constData() + 1);
    bits = (bits & 0xF0000000u) | ((width - 1) & 0x3FFF) | ((height - 1) & 0x3FFF) << 14;
    qToLittleEndian(bits, bitstream.data() + 1);
}

QByteArray smallProgressiveJpeg() {
    QImage image(8, 8, QImage::Format_Grayscale8);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) image.scanLine(y)[x] = uchar(x * 30 + y * 2);
    return encode(image, "jpeg", true, 50);
}

}  // namespace

QByteArray animatedWebpOnAHugeCanvas() {
    const QByteArray vp8x = QByteArray(1, '\x02') + QByteArray(3, '\0') + le24(16384 - 1) + le24(2048 - 1);
    const QByteArray anim = le32(0) + le16(0);
    const QByteArray frame = le24(0) + le24(0) + le24(0) + le24(0) + le24(100) + QByteArray(1, '\0') +
                             riffChunk("VP8L", losslessBitstream(1));
    return riffWebp(riffChunk("VP8X", vp8x) + riffChunk("ANIM", anim) + riffChunk("ANMF", frame));
}

QByteArray losslessWebpOfOneColour() {
    QByteArray bitstream = losslessBitstream(1);
    setLosslessSize(bitstream, 8192, 4096);
    return riffWebp(riffChunk("VP8L", bitstream));
}

QByteArray greyscalePngOfZeros() {
    constexpr quint32 w = 8192, h = 4096;
    const QByteArray raw(qsizetype(w + 1) * h, '\0');
    const QByteArray zlib = qCompress(raw, 9).mid(4);  // qCompress puts the length in front
    const QByteArray ihdr = be32(w) + be32(h) + QByteArray("\x08\x00\x00\x00\x00", 5);
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", ihdr) + pngChunk("IDAT", zlib) + pngChunk("IEND", {});
}

QByteArray rleBmpEndingAtOnce() {
    constexpr quint32 palette = 256 * 4;
    const QByteArray data("\x00\x01", 2);  // end of bitmap
    QByteArray info = le32(40) + le32(8192) + le32(4096) + le16(1) + le16(8) + le32(1) + le32(quint32(data.size())) +
                      le32(2835) + le32(2835) + le32(256) + le32(0);
    QByteArray colours;
    for (int i = 0; i < 256; ++i) colours += QByteArray(1, char(i)) + char(i) + char(i) + '\0';
    const quint32 offset = 14 + 40 + palette;
    return "BM" + le32(offset + quint32(data.size())) + le32(0) + le32(offset) + info + colours + data;
}

QByteArray progressiveJpegDeclaringHuge() {
    QByteArray jpeg = smallProgressiveJpeg();
    const qsizetype sof = jpeg.indexOf("\xFF\xC2");
    if (sof < 0) return {};
    qToBigEndian<quint16>(4096, jpeg.data() + sof + 5);
    qToBigEndian<quint16>(8192, jpeg.data() + sof + 7);
    return jpeg;
}

QByteArray progressiveJpegOfManyScans(int scans) {
    const QByteArray jpeg = smallProgressiveJpeg();
    const qsizetype first = jpeg.indexOf("\xFF\xDA");
    if (first < 0) return {};
    // The first scan runs to the next marker that is neither a stuffed byte nor a restart.
    qsizetype end = first + 2 + qFromBigEndian<quint16>(jpeg.constData() + first + 2);
    while (end + 1 < jpeg.size()) {
        const uchar next = uchar(jpeg.at(end + 1));
        if (uchar(jpeg.at(end)) == 0xFF && next != 0 && !(next >= 0xD0 && next <= 0xD7)) break;
        ++end;
    }
    const QByteArray scan = jpeg.mid(first, end - first);
    QByteArray out = jpeg.left(end);
    out.reserve(jpeg.size() + qsizetype(scan.size()) * scans);
    for (int i = 1; i < scans; ++i) out += scan;
    return out + jpeg.mid(end);
}

std::vector<HostilePicture> hostilePictures() {
    return {
        {QStringLiteral("animated-webp-huge-canvas.webp"), animatedWebpOnAHugeCanvas()},
        {QStringLiteral("lossless-webp-one-colour.webp"), losslessWebpOfOneColour()},
        {QStringLiteral("greyscale-png-zeros.png"), greyscalePngOfZeros()},
        {QStringLiteral("rle-bmp-ending-at-once.bmp"), rleBmpEndingAtOnce()},
        {QStringLiteral("progressive-jpeg-declaring-huge.jpg"), progressiveJpegDeclaringHuge()},
        {QStringLiteral("progressive-jpeg-16000-scans.jpg"), progressiveJpegOfManyScans()},
    };
}

}  // namespace velmor::test
