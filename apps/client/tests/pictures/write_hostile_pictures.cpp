// Writes the hostile pictures into a folder, with a small ordinary picture of each format beside
// them, as seeds for the picture fuzzer.
//   velmor_write_hostile_pictures <folder>
#include "hostile_pictures.h"

#include <QDir>
#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QImageWriter>
#include <QCoreApplication>

#include <cstdio>
#include <tuple>
#include <vector>

// Exits with 2 when the folder argument is missing, with 1 when the folder or a picture cannot be
// written, and with 0 once all pictures are on disk in full.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    const QDir folder(QString::fromLocal8Bit(argv[1]));
    // Creates the folder itself along with missing parents, and also succeeds when it already
    // exists.
    if (!folder.mkpath(QStringLiteral("."))) return 1;
    std::vector<velmor::test::HostilePicture> pictures = velmor::test::hostilePictures();
    QImage small(16, 12, QImage::Format_ARGB32);
    small.fill(qRgba(20, 120, 220, 180));
    for (const auto& [name, format, progressive] : {std::tuple{"small.png", "png", false}, {"small.jpg", "jpeg", false},
                                                    {"small-progressive.jpg", "jpeg", true}, {"small.webp", "webp", false},
                                                    {"small.bmp", "bmp", false}}) {
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, format);
        writer.setProgressiveScanWrite(progressive);
        // The result is not looked at here: a format that this Qt has no writer for leaves bytes
        // empty, and the loop at the end reports that by name.
        writer.write(small);
        pictures.push_back({QString::fromLatin1(name), bytes});
    }
    // A 1 × 1 GIF (Qt writes none).
    pictures.push_back({QStringLiteral("small.gif"),
                        QByteArray::fromHex("47494638396101000100800000ff000000000021f90401000000002c00000000010001000002024401003b")});
    for (const auto& picture : pictures) {
        QFile file(folder.filePath(picture.name));
        // The empty check comes before open(), so an empty picture leaves no file behind.
        // Comparing the count catches a short write. Pictures written before a failure stay in the
        // folder.
        if (picture.bytes.isEmpty() || !file.open(QIODevice::WriteOnly) || file.write(picture.bytes) != picture.bytes.size()) {
            std::fprintf(stderr, "could not write %s\n", qPrintable(picture.name));
            return 1;
        }
    }
    return 0;
}
