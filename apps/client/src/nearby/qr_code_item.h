#pragma once

#include <QColor>
#include <QImage>
#include <QQuickPaintedItem>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace velmor {

// The modules of a QR code for `text` (medium error correction) as a black-on-white image, one
// pixel per module with a four-module quiet zone; a null image when the text cannot be encoded.
QImage renderQrModules(const QString& text);

// A QR code drawn with square modules in `color` on `background`, scaled to the item.
class VelmorQrCode : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
    Q_PROPERTY(QColor background READ background WRITE setBackground NOTIFY colorChanged)
    Q_PROPERTY(bool valid READ valid NOTIFY textChanged)
public:
    explicit VelmorQrCode(QQuickItem* parent = nullptr);
    QString text() const { return m_text; }
    void setText(const QString& text);
    QColor color() const { return m_color; }
    void setColor(const QColor& c);
    QColor background() const { return m_background; }
    void setBackground(const QColor& c);
    bool valid() const { return !m_modules.isNull(); }
    void paint(QPainter* painter) override;

signals:
    void textChanged();
    void colorChanged();

private:
    QString m_text;
    QImage m_modules;
    QColor m_color = Qt::black;
    QColor m_background = Qt::white;
};

}  // namespace velmor
