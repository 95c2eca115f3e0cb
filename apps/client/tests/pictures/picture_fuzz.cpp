// The picture decoder over arbitrary bytes: the header reader and the decode at a few drawn sizes
// and fits may refuse, never crash, read out of bounds or decode past the budget.
#include "common/image_decoder.h"

#include <QGuiApplication>

#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static QGuiApplication* app = [&] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        return new QGuiApplication(*argc, *argv);
    }();
    (void)app;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmor;
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const std::optional<ImageHeader> header = readImageHeader(bytes);
    if (header && header->kind != sniffImageKind(bytes)) __builtin_trap();
    // The last byte picks the size drawn and the fit, so that every path of the fitting is reached.
    const uchar pick = size > 0 ? data[size - 1] : 0;
    static const QSize kSizes[] = {QSize(), QSize(48, 48), QSize(560, 1680), QSize(1, 300)};
    ImageFit fit;
    fit.mode = pick & 4 ? ImageFit::Mode::Cover : ImageFit::Mode::Contain;
    fit.shape = pick & 8 ? ImageFit::Shape::Circle : ImageFit::Shape::None;
    const QSize target = kSizes[pick & 3];
    const DecodedImage decoded = decodeImage(bytes, target, fit);
    if (decoded.image.isNull() == decoded.error.isEmpty()) __builtin_trap();
    if (!decoded.image.isNull()) {
        if (!header) __builtin_trap();
        const QSize most = target.isValid() ? target : QSize(kDefaultMaxSide, kDefaultMaxSide);
        if (decoded.image.width() > most.width() || decoded.image.height() > most.height()) __builtin_trap();
    }
    return 0;
}
