#include "nearby/qr_code_item.h"

#include <QPainter>

#include <qrencode.h>

#include <memory>

namespace velmor {

QImage renderQrModules(const QString& text) {
    if (text.isEmpty()) return {};
    const QByteArray utf8 = text.toUtf8();
    std::unique_ptr<QRcode, void (*)(QRcode*)> code(
        QRcode_encodeString8bit(utf8.constData(), 0, QR_ECLEVEL_M), QRcode_free);
    if (!code) return {};
    constexpr int quiet = 4;
    const int n = code->width;
    QImage image(n + 2 * quiet, n + 2 * quiet, QImage::Format_Grayscale8);
    image.fill(255);
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
            if (code->data[y * n + x] & 1) image.setPixel(x + quiet, y + quiet, qRgb(0, 0, 0));
    return image;
}

VelmorQrCode::VelmorQrCode(QQuickItem* parent) : QQuickPaintedItem(parent) { setAntialiasing(false); }

void VelmorQrCode::setText(const QString& text) {
    if (text == m_text) return;
    m_text = text;
    m_modules = renderQrModules(text);
    emit textChanged();
    update();
}

void VelmorQrCode::setColor(const QColor& c) {
    if (c == m_color) return;
    m_color = c;
    emit colorChanged();
    update();
}

void VelmorQrCode::setBackground(const QColor& c) {
    if (c == m_background) return;
    m_background = c;
    emit colorChanged();
    update();
}

void VelmorQrCode::paint(QPainter* painter) {
    const qreal side = std::min(width(), height());
    painter->fillRect(QRectF(0, 0, side, side), m_background);
    if (m_modules.isNull()) return;
    const int n = m_modules.width();
    const qreal module = side / n;
    painter->setPen(Qt::NoPen);
    painter->setBrush(m_color);
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
            if (qGray(m_modules.pixel(x, y)) < 128)
                painter->drawRect(QRectF(x * module, y * module, module + 0.5, module + 0.5));
}

}  // namespace velmor
