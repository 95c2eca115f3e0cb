// Draws the program's icon from the brand mark, in the light scheme's colours, and writes it as a
// Windows icon file with every size the shell asks for. Usage: velmor_draw_icon <output.ico>
#include "ui/velmor_theme.h"
#include "ui/welcome_flight.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QtEndian>

#include <cstdio>

namespace {

// Small sizes as bitmaps (read by every Windows version), the largest as PNG, as the shell expects.
constexpr int kSizes[] = {16, 20, 24, 32, 40, 48, 64, 256};
constexpr int kPngFrom = 256;

QImage drawMark(int size) {
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    const velmor::VelmorColorScheme& scheme = velmor::VelmorColorScheme::light();
    velmor::VelmorMark::paintMark(painter, QSizeF(size, size), scheme.primary, scheme.markLetter, 0.38);
    painter.end();
    return image;
}

void put16(QByteArray& out, quint16 v) {
    char b[2];
    qToLittleEndian(v, b);
    out.append(b, 2);
}
void put32(QByteArray& out, quint32 v) {
    char b[4];
    qToLittleEndian(v, b);
    out.append(b, 4);
}

// A device-independent bitmap of twice the height: the colour rows bottom-up, then the mask.
QByteArray bitmapEntry(const QImage& image) {
    const int size = image.width();
    const int maskStride = ((size + 31) / 32) * 4;
    QByteArray out;
    put32(out, 40);
    put32(out, static_cast<quint32>(size));
    put32(out, static_cast<quint32>(size * 2));
    put16(out, 1);
    put16(out, 32);
    put32(out, 0);  // uncompressed
    put32(out, static_cast<quint32>(size * size * 4 + maskStride * size));
    for (int i = 0; i < 4; ++i) put32(out, 0);
    for (int y = size - 1; y >= 0; --y) {
        const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < size; ++x) put32(out, row[x]);  // ARGB32 is BGRA in memory order
    }
    for (int y = size - 1; y >= 0; --y) {
        QByteArray mask(maskStride, '\0');
        const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < size; ++x)
            if (qAlpha(row[x]) == 0) mask[x / 8] = static_cast<char>(mask[x / 8] | (0x80 >> (x % 8)));
        out += mask;
    }
    return out;
}

QByteArray pngEntry(const QImage& image) {
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: velmor_draw_icon <output.ico>\n");
        return 2;
    }
    constexpr int count = static_cast<int>(std::size(kSizes));
    std::vector<QByteArray> images;
    for (const int size : kSizes) {
        const QImage mark = drawMark(size);
        images.push_back(size >= kPngFrom ? pngEntry(mark) : bitmapEntry(mark));
    }
    QByteArray file;
    put16(file, 0);
    put16(file, 1);  // icon
    put16(file, count);
    quint32 offset = 6 + 16 * count;
    for (int i = 0; i < count; ++i) {
        const int size = kSizes[i];
        file.append(static_cast<char>(size >= 256 ? 0 : size));
        file.append(static_cast<char>(size >= 256 ? 0 : size));
        file.append('\0');  // no palette
        file.append('\0');
        put16(file, 1);
        put16(file, 32);
        put32(file, static_cast<quint32>(images[i].size()));
        put32(file, offset);
        offset += static_cast<quint32>(images[i].size());
    }
    for (const QByteArray& image : images) file += image;

    QFile out(QString::fromLocal8Bit(argv[1]));
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(file) != file.size()) {
        std::fprintf(stderr, "velmor_draw_icon: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
