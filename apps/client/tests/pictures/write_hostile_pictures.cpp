// Writes the hostile pictures into a folder, as seeds for the picture fuzzer.
//   velmor_write_hostile_pictures <folder>
#include "hostile_pictures.h"

#include <QDir>
#include <QFile>
#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    const QDir folder(QString::fromLocal8Bit(argv[1]));
    if (!folder.mkpath(QStringLiteral("."))) return 1;
    for (const auto& picture : velmor::test::hostilePictures()) {
        QFile file(folder.filePath(picture.name));
        if (picture.bytes.isEmpty() || !file.open(QIODevice::WriteOnly) || file.write(picture.bytes) != picture.bytes.size()) {
            std::fprintf(stderr, "could not write %s\n", qPrintable(picture.name));
            return 1;
        }
    }
    return 0;
}
