#pragma once

#include <QByteArray>
#include <QString>

#include <vector>

namespace velmor::test {

// Small pictures whose headers ask a decoder for far more than their bytes: each is made here,
// from a few bytes of its own format, so none is kept as a file.
struct HostilePicture {
    QString name;
    QByteArray bytes;
};

// An animated WebP on a 16384 × 2048 canvas with one 1 × 1 frame.
QByteArray animatedWebpOnAHugeCanvas();
// A lossless WebP of one colour declaring 8192 × 4096.
QByteArray losslessWebpOfOneColour();
// An 8-bit greyscale PNG of 8192 × 4096 zeros.
QByteArray greyscalePngOfZeros();
// An 8192 × 4096 RLE-coded BMP whose data ends at once.
QByteArray rleBmpEndingAtOnce();
// A progressive greyscale JPEG declaring 8192 × 4096 with the scans of an 8 × 8 picture.
QByteArray progressiveJpegDeclaringHuge();
// A small progressive JPEG whose first scan is repeated until the file has 16,000 scans.
QByteArray progressiveJpegOfManyScans(int scans = 16000);

// All of the above by name.
std::vector<HostilePicture> hostilePictures();

}  // namespace velmor::test
