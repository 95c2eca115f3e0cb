// The picture decoder: only png, jpeg, gif, webp and bmp judged by their bytes; svg, garbage and
// pictures that declare a huge size are refused; the result is fitted and cut to what is drawn.
#include "common/image_decoder.h"
#include "common/image_provider.h"
#include "hostile_pictures.h"

#include <QBuffer>
#include <QColor>
#include <QImage>
#include <QImageWriter>
#include <QtEndian>

#include <gtest/gtest.h>

namespace velmor {
namespace {

QByteArray encode(const QImage& image, const char* format) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(image.save(&buffer, format)) << format;
    return bytes;
}

QImage solid(int w, int h, QColor color) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(color);
    return image;
}

// A 1 × 1 red GIF (Qt writes no GIF).
QByteArray tinyGif() {
    static const unsigned char bytes[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00,
                                          0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2C, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00,
                                          0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3B};
    return QByteArray(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

quint32 crc32(const QByteArray& data) {
    quint32 crc = 0xFFFFFFFFu;
    for (char c : data) {
        crc ^= static_cast<uchar>(c);
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

QByteArray be32(quint32 v) {
    QByteArray out(4, '\0');
    qToBigEndian(v, out.data());
    return out;
}

// A PNG whose header declares `w` × `h` (with a valid checksum) and carries no pixels.
QByteArray pngDeclaring(quint32 w, quint32 h) {
    QByteArray ihdr = QByteArrayLiteral("IHDR") + be32(w) + be32(h) + QByteArray("\x08\x06\x00\x00\x00", 5);
    QByteArray out = QByteArray("\x89PNG\r\n\x1a\n", 8);
    out += be32(13) + ihdr + be32(crc32(ihdr));
    // read_info stops at the first data chunk, so the header is all that is looked at.
    QByteArray idat = QByteArrayLiteral("IDAT") + QByteArray("\x78\x9c\x03\x00\x00\x00\x00\x01", 8);
    out += be32(8) + idat + be32(crc32(idat));
    QByteArray iend = QByteArrayLiteral("IEND");
    out += be32(0) + iend + be32(crc32(iend));
    return out;
}

// A BMP header declaring `w` × `h` at 24 bits, followed by a few bytes only.
QByteArray bmpDeclaring(qint32 w, qint32 h) {
    QByteArray out(54, '\0');
    auto put32 = [&](int at, quint32 v) { qToLittleEndian(v, out.data() + at); };
    out[0] = 'B';
    out[1] = 'M';
    put32(2, 54 + 64);
    put32(10, 54);
    put32(14, 40);
    put32(18, static_cast<quint32>(w));
    put32(22, static_cast<quint32>(h));
    qToLittleEndian<quint16>(1, out.data() + 26);
    qToLittleEndian<quint16>(24, out.data() + 28);
    out += QByteArray(64, '\x7f');
    return out;
}

const QByteArray kSvg = QByteArrayLiteral(
    "<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\" width=\"64\" height=\"64\">"
    "<rect width=\"64\" height=\"64\" fill=\"red\"/></svg>");

struct Case {
    const char* name;
    QByteArray bytes;
    ImageKind kind;
    bool decodes;
    const char* error = nullptr;
};

TEST(ImageDecoder, DecodesOnlyTheFiveFormatsJudgedByTheirBytes) {
    const QImage red = solid(32, 24, Qt::red);
    const std::vector<Case> cases = {
        {"png", encode(red, "PNG"), ImageKind::Png, true},
        {"jpeg", encode(red, "JPEG"), ImageKind::Jpeg, true},
        {"gif", tinyGif(), ImageKind::Gif, true},
        {"webp", encode(red, "WEBP"), ImageKind::Webp, true},
        {"bmp", encode(red, "BMP"), ImageKind::Bmp, true},
        {"svg", kSvg, ImageKind::Unknown, false},
        {"bare svg", QByteArrayLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\"/>"), ImageKind::Unknown, false},
        {"svg behind a png signature", QByteArray("\x89PNG\r\n\x1a\n", 8) + kSvg, ImageKind::Png, false},
        {"garbage", QByteArray::fromHex("00112233445566778899aabbccddeeff0102030405"), ImageKind::Unknown, false},
        {"empty", QByteArray(), ImageKind::Unknown, false},
        {"cut-off png", encode(red, "PNG").left(40), ImageKind::Png, false},
        {"BM without a DIB header", QByteArrayLiteral("BMxxxxxxxxxxxxxxxxxxxxxxxxx"), ImageKind::Unknown, false},
        {"tiff (Qt reads it, we do not)", encode(red, "TIFF"), ImageKind::Unknown, false},
        {"huge png", pngDeclaring(60000, 60000), ImageKind::Png, false, "picture too large"},
        {"png over the pixel cap", pngDeclaring(6000, 6000), ImageKind::Png, false, "picture too large"},
        {"huge bmp (Qt's reader refuses the header)", bmpDeclaring(100000, 100000), ImageKind::Bmp, false},
        {"bmp over the pixel cap", bmpDeclaring(10000, 10000), ImageKind::Bmp, false, "picture too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sniffImageKind(c.bytes), c.kind);
        const DecodedImage decoded = decodeImage(c.bytes, QSize(16, 16));
        EXPECT_EQ(!decoded.image.isNull(), c.decodes) << decoded.error.toStdString();
        if (!c.decodes) {
            EXPECT_FALSE(decoded.error.isEmpty());
            if (c.error) {
                EXPECT_EQ(decoded.error.toStdString(), c.error);
            }
            continue;
        }
        const QRgb centre = decoded.image.pixel(decoded.image.width() / 2, decoded.image.height() / 2);
        EXPECT_GT(qRed(centre), 200);
        EXPECT_LT(qGreen(centre), 60);
    }
}

TEST(ImageDecoder, FitsThePictureToTheSizeDrawn) {
    const QByteArray wide = encode(solid(400, 200, Qt::blue), "PNG");
    ImageFit cover;
    cover.mode = ImageFit::Mode::Cover;
    EXPECT_EQ(decodeImage(wide, QSize(40, 40), cover).image.size(), QSize(40, 40));
    EXPECT_EQ(decodeImage(wide, QSize(40, 40)).image.size(), QSize(40, 20));
    // No size asked: its own size, never more than the default cap.
    EXPECT_EQ(decodeImage(wide, QSize()).image.size(), QSize(400, 200));
    EXPECT_EQ(decodeImage(encode(solid(3000, 1500, Qt::blue), "JPEG"), QSize()).image.size(), QSize(2048, 1024));
    // A small picture covers a larger target.
    EXPECT_EQ(decodeImage(encode(solid(10, 20, Qt::blue), "PNG"), QSize(64, 64), cover).image.size(), QSize(64, 64));
    // A picture one pixel wide covers it without being scaled up past it on the way (the whole
    // 560-wide strip would be 10 GB).
    const DecodedImage thread = decodeImage(encode(solid(1, 8193, Qt::blue), "PNG"), QSize(560, 1680), cover);
    EXPECT_EQ(thread.image.size(), QSize(560, 1680)) << thread.error.toStdString();
    EXPECT_EQ(thread.image.pixel(280, 840), qRgb(0, 0, 255));
}

TEST(ImageDecoder, CoverCropFollowsTheVerticalAlignment) {
    // Top half red, bottom half blue, 100 × 200; a 100 × 100 crop.
    QImage halves(100, 200, QImage::Format_RGB32);
    halves.fill(Qt::red);
    for (int y = 100; y < 200; ++y)
        for (int x = 0; x < 100; ++x) halves.setPixel(x, y, qRgb(0, 0, 255));
    const QByteArray bytes = encode(halves, "PNG");
    auto cropAt = [&](qreal align) {
        ImageFit fit;
        fit.mode = ImageFit::Mode::Cover;
        fit.verticalAlignment = align;
        return decodeImage(bytes, QSize(100, 100), fit).image;
    };
    EXPECT_EQ(cropAt(-1).pixel(50, 99), qRgb(255, 0, 0));
    EXPECT_EQ(cropAt(1).pixel(50, 0), qRgb(0, 0, 255));
    // −0.18: the crop starts at 41 of the 100 spare rows, so rows 0…58 are red, 59… blue.
    const QImage above = cropAt(-0.18);
    EXPECT_EQ(above.pixel(50, 57), qRgb(255, 0, 0));
    EXPECT_EQ(above.pixel(50, 60), qRgb(0, 0, 255));
}

TEST(ImageDecoder, ShapesCutThePictureItself) {
    const QByteArray bytes = encode(solid(64, 64, Qt::red), "PNG");
    ImageFit circle;
    circle.mode = ImageFit::Mode::Cover;
    circle.shape = ImageFit::Shape::Circle;
    const QImage round = decodeImage(bytes, QSize(48, 48), circle).image;
    EXPECT_EQ(qAlpha(round.pixel(0, 0)), 0);
    EXPECT_EQ(qAlpha(round.pixel(47, 47)), 0);
    EXPECT_EQ(qAlpha(round.pixel(6, 6)), 0);  // outside a circle, inside a rounded square
    EXPECT_EQ(qAlpha(round.pixel(24, 24)), 255);
    EXPECT_EQ(qAlpha(round.pixel(24, 1)), 255);

    ImageFit rounded = circle;
    rounded.shape = ImageFit::Shape::RoundedSquare;
    rounded.cornerFraction = 10.0 / 48;
    const QImage square = decodeImage(bytes, QSize(48, 48), rounded).image;
    EXPECT_EQ(qAlpha(square.pixel(0, 0)), 0);
    EXPECT_EQ(qAlpha(square.pixel(47, 0)), 0);
    EXPECT_EQ(qAlpha(square.pixel(6, 6)), 255);
    EXPECT_EQ(qAlpha(square.pixel(24, 0)), 255);
}

// Pictures whose few bytes declare a decode of hundreds of megabytes, or minutes of one core: each
// is judged from its header and refused before any decoder allocates for it.
TEST(ImageDecoder, RefusesHostilePicturesFromTheirHeadersBeforeDecoding) {
    struct Hostile {
        const char* name;
        QByteArray bytes;
        ImageKind kind;
        QSize declared;
        const char* error;
    };
    const std::vector<Hostile> cases = {
        {"animatedWebpOnAHugeCanvas", test::animatedWebpOnAHugeCanvas(), ImageKind::Webp, QSize(16384, 2048), "picture too large"},
        {"losslessWebpOfOneColour", test::losslessWebpOfOneColour(), ImageKind::Webp, QSize(8192, 4096), "picture too large"},
        {"greyscalePngOfZeros", test::greyscalePngOfZeros(), ImageKind::Png, QSize(8192, 4096), "picture too large"},
        {"rleBmpEndingAtOnce", test::rleBmpEndingAtOnce(), ImageKind::Bmp, QSize(8192, 4096), "picture too large"},
        {"progressiveJpegDeclaringHuge", test::progressiveJpegDeclaringHuge(), ImageKind::Jpeg, QSize(8192, 4096), "picture too large"},
        {"progressiveJpegOfManyScans", test::progressiveJpegOfManyScans(), ImageKind::Jpeg, QSize(8, 8), "picture too costly to decode"},
    };
    for (const Hostile& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.bytes.isEmpty());
        EXPECT_LT(c.bytes.size(), 200 * 1024);
        const std::optional<ImageHeader> header = readImageHeader(c.bytes);
        ASSERT_TRUE(header);
        EXPECT_EQ(header->kind, c.kind);
        EXPECT_EQ(header->size, c.declared);
        for (const QSize drawn : {QSize(560, 1680), QSize(48, 48), QSize()}) {
            const DecodedImage decoded = decodeImage(c.bytes, drawn);
            EXPECT_TRUE(decoded.image.isNull());
            EXPECT_EQ(decoded.error.toStdString(), c.error);
        }
    }
    const std::optional<ImageHeader> scans = readImageHeader(test::progressiveJpegOfManyScans());
    ASSERT_TRUE(scans);
    EXPECT_TRUE(scans->progressive);
    EXPECT_EQ(scans->scans, 16000 + readImageHeader(test::progressiveJpegOfManyScans(1))->scans - 1);
    EXPECT_TRUE(readImageHeader(test::animatedWebpOnAHugeCanvas())->animated);
    EXPECT_TRUE(readImageHeader(test::losslessWebpOfOneColour())->lossless);
}

// What a decode may spend is judged per format: JPEG is decoded at the drawn size, so a large
// photo costs what its preview does; the other formats cost their declared size.
TEST(ImageDecoder, OrdinaryPicturesDecodeWithinTheBudget) {
    // A 4000 × 3000 photo decodes to a 560-wide preview within 8 MiB.
    const QByteArray photo = encode(solid(4000, 3000, Qt::red), "JPEG");
    const ImageHeader photoHeader = *readImageHeader(photo);
    EXPECT_EQ(photoHeader.size, QSize(4000, 3000));
    EXPECT_FALSE(photoHeader.progressive);
    EXPECT_LT(decodeCostBytes(photoHeader, QSize(560, 420)), 8LL * 1024 * 1024);
    DecodeBudget tight = kDecodeBudget;
    tight.maxBytes = 8LL * 1024 * 1024;
    const DecodedImage preview = decodeImage(photo, QSize(560, 1680), {}, tight);
    EXPECT_EQ(preview.image.size(), QSize(560, 420)) << preview.error.toStdString();

    // A 4K screen's PNG with transparency, a progressive photo and a still WebP pass the budget;
    // the same PNG past what one decode may spend does not.
    QImage screen(3840, 2160, QImage::Format_ARGB32);
    screen.fill(qRgba(255, 0, 0, 200));
    const QByteArray screenshot = encode(screen, "PNG");
    EXPECT_EQ(decodeImage(screenshot, QSize(560, 1680)).image.size(), QSize(560, 315));
    tight.maxBytes = 16LL * 1024 * 1024;
    EXPECT_EQ(decodeImage(screenshot, QSize(560, 1680), {}, tight).error.toStdString(), "picture too large");

    QByteArray progressive;
    {
        QBuffer buffer(&progressive);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, "jpeg");
        writer.setProgressiveScanWrite(true);
        ASSERT_TRUE(writer.write(solid(3000, 2000, Qt::red)));
    }
    const ImageHeader progressiveHeader = *readImageHeader(progressive);
    EXPECT_TRUE(progressiveHeader.progressive);
    EXPECT_GT(progressiveHeader.scans, 1);
    EXPECT_LE(progressiveHeader.scans, 16);
    const DecodedImage progressivePreview = decodeImage(progressive, QSize(560, 1680));
    EXPECT_EQ(progressivePreview.image.size(), QSize(560, 373)) << progressivePreview.error.toStdString();
    EXPECT_EQ(decodeImage(encode(solid(3000, 2000, Qt::red), "WEBP"), QSize(560, 1680)).image.size(), QSize(560, 373));
}

// A picture brought down from its full size keeps its colours band after band.
TEST(ImageDecoder, LargePicturesAreBroughtDownBandByBand) {
    QImage stripes(2400, 1800, QImage::Format_RGB32);
    for (int y = 0; y < stripes.height(); ++y) {
        const QRgb colour = (y / 300) % 2 ? qRgb(0, 0, 255) : qRgb(255, 0, 0);
        std::fill_n(reinterpret_cast<QRgb*>(stripes.scanLine(y)), stripes.width(), colour);
    }
    const QImage shown = decodeImage(encode(stripes, "PNG"), QSize(240, 180)).image;
    ASSERT_EQ(shown.size(), QSize(240, 180));
    for (int stripe = 0; stripe < 6; ++stripe) {
        const QRgb middle = shown.pixel(120, stripe * 30 + 15);
        EXPECT_EQ(qRed(middle), stripe % 2 ? 0 : 255) << stripe;
        EXPECT_EQ(qBlue(middle), stripe % 2 ? 255 : 0) << stripe;
    }
}

// Time is held too: a decoder reads its bytes as it goes, and no read is answered past the deadline.
TEST(ImageDecoder, ADecodePastItsDeadlineIsRefused) {
    const QByteArray bytes = encode(solid(64, 64, Qt::red), "PNG");
    DecodeBudget none = kDecodeBudget;
    none.maxMilliseconds = 0;
    const DecodedImage late = decodeImage(bytes, QSize(16, 16), {}, none);
    EXPECT_TRUE(late.image.isNull());
    EXPECT_EQ(late.error.toStdString(), "picture took too long to decode");
    EXPECT_FALSE(decodeImage(bytes, QSize(16, 16)).image.isNull());
}

TEST(ImageRequestId, ReadsSourceKeyAndOptions) {
    const auto r = parseImageId(QStringLiteral("avatar-user/a%2Fb%20c/fit=cover,shape=rounded,radius=0.25,valign=-0.18"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->source, QStringLiteral("avatar-user"));
    EXPECT_EQ(r->key, QStringLiteral("a/b c"));
    EXPECT_EQ(r->fit.mode, ImageFit::Mode::Cover);
    EXPECT_EQ(r->fit.shape, ImageFit::Shape::RoundedSquare);
    EXPECT_DOUBLE_EQ(r->fit.cornerFraction, 0.25);
    EXPECT_DOUBLE_EQ(r->fit.verticalAlignment, -0.18);

    const auto plain = parseImageId(QStringLiteral("attachment/k1"));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->fit.mode, ImageFit::Mode::Contain);
    EXPECT_EQ(plain->fit.shape, ImageFit::Shape::None);

    for (const char* bad : {"", "avatar-user", "avatar-user/", "/k", "a/b/c/d", "a/b/shape=star", "a/b/radius=x",
                            "a/b/colour=red", "a/b/fit"})
        EXPECT_FALSE(parseImageId(QString::fromLatin1(bad))) << bad;
}

}  // namespace
}  // namespace velmor
