#include "ui/welcome_flight.h"

#include "config/run_config.h"

#include <QCoroTask>
#include <QEasingCurve>
#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <numbers>

namespace velmor {

QString welcomeSeenKey() { return profileKey(QStringLiteral("velmor.welcome_seen_v1")); }

WelcomeFlightGateController::WelcomeFlightGateController(VelmorSecretStore& store, QString key, QObject* parent)
    : QObject(parent), m_store(store), m_key(std::move(key)) {}

WelcomeFlightGateController::~WelcomeFlightGateController() { *m_alive = false; }

void WelcomeFlightGateController::start() {
    if (m_started) return;
    m_started = true;
    QCoro::connect(load(), this, [] {});
}

QCoro::Task<void> WelcomeFlightGateController::load() {
    auto alive = m_alive;
    bool seen = false;
    try {
        auto read = m_store.read(m_key);
        const std::optional<QString> value = co_await read;
        seen = value && *value == QLatin1String("1");
    } catch (...) {
        seen = false;  // an unreadable flag counts as not seen
    }
    if (!*alive) co_return;
    m_loaded = true;
    m_show = !seen;
    emit changed();
}

void WelcomeFlightGateController::finish() {
    if (m_finishing || !m_show) return;
    m_finishing = true;
    QCoro::connect(store(), this, [] {});
}

QCoro::Task<void> WelcomeFlightGateController::store() {
    auto alive = m_alive;
    try {
        auto write = m_store.write(m_key, QStringLiteral("1"));
        co_await write;
    } catch (...) {
        // The splash goes now and plays again at the next start.
    }
    if (!*alive) co_return;
    m_show = false;
    m_finishing = false;
    emit changed();
    emit finished();
}

namespace {

qreal clamp01(qreal x) { return std::clamp<qreal>(x, 0.0, 1.0); }

qreal cubic(qreal x1, qreal y1, qreal x2, qreal y2, qreal t) {
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(QPointF(x1, y1), QPointF(x2, y2), QPointF(1, 1));
    return curve.valueForProgress(t);
}

qreal easeOut(qreal t) { return cubic(0.0, 0.0, 0.58, 1.0, t); }
qreal easeIn(qreal t) { return cubic(0.42, 0.0, 1.0, 1.0, t); }
qreal easeInOutCubic(qreal t) { return cubic(0.645, 0.045, 0.355, 1.0, t); }

}  // namespace

WelcomeFlightFrame WelcomeFlightFrame::at(qreal t, bool playing) {
    WelcomeFlightFrame f;
    if (!playing) return f;
    constexpr qreal pi = std::numbers::pi;
    f.fadeIn = easeOut(clamp01(t / 0.12));
    f.fadeOut = t >= 0.82 ? 1 - easeIn(clamp01((t - 0.82) / 0.18)) : 1;
    f.flight = easeInOutCubic(clamp01((t - 0.04) / 0.48));
    f.shiftAcross = -0.55 + 0.55 * f.flight;
    f.shiftDown = std::sin(5.2 * pi * t) * 0.028 * (1 - 0.4 * f.flight) - 0.04;
    f.wingPhase = 0.5 + 0.5 * std::sin(9 * pi * t);
    f.nameOpacity = easeOut(clamp01((t - 0.28) / 0.22));
    f.taglineOpacity = easeOut(clamp01((t - 0.42) / 0.22));
    f.opacity = clamp01(f.fadeIn * f.fadeOut);
    f.skipVisible = t > 0.12;
    return f;
}

VelmorMark::VelmorMark(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
    connect(this, &QQuickItem::widthChanged, this, [this] { setImplicitHeight(width() * 2.0 / 3.0); });
    setImplicitWidth(108);
    setImplicitHeight(72);
}

void VelmorMark::setWingPhase(qreal v) {
    if (qFuzzyCompare(v, m_wingPhase)) return;
    m_wingPhase = v;
    emit wingPhaseChanged();
    update();
}

void VelmorMark::setPrimary(const QColor& c) {
    if (c == m_primary) return;
    m_primary = c;
    emit primaryChanged();
    update();
}

void VelmorMark::setLetterColor(const QColor& c) {
    if (c == m_letter) return;
    m_letter = c;
    emit letterColorChanged();
    update();
}

void VelmorMark::paint(QPainter* painter) {
    paintMark(*painter, QSizeF(width(), height()), m_primary, m_letter, m_wingPhase);
}

namespace {

QColor blendToward(const QColor& a, const QColor& b, qreal amount) {
    return QColor::fromRgbF(static_cast<float>(a.redF() + (b.redF() - a.redF()) * amount),
                            static_cast<float>(a.greenF() + (b.greenF() - a.greenF()) * amount),
                            static_cast<float>(a.blueF() + (b.blueF() - a.blueF()) * amount),
                            static_cast<float>(a.alphaF() + (b.alphaF() - a.alphaF()) * amount));
}

constexpr qreal kRadToDeg = 180.0 / std::numbers::pi;

}  // namespace

void VelmorMark::paintMark(QPainter& p, const QSizeF& size, const QColor& primary, const QColor& letter,
                           qreal wingPhase) {
    const qreal scale = std::min(size.width() / 240.0, size.height() / 160.0);
    if (scale <= 0) return;
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.translate((size.width() - 240.0 * scale) / 2, (size.height() - 160.0 * scale) / 2);
    p.scale(scale, scale);

    const QColor body = primary;
    const QColor shade = blendToward(primary, QColor(0xFF0B1016), 0.28);
    const QColor light = blendToward(primary, Qt::white, 0.18);
    const QColor leg = blendToward(primary, QColor(0xFF8A5A32), 0.55);
    QColor letterLine = primary;
    letterLine.setAlphaF(0.45f);

    auto fill = [&p](const QPainterPath& path, const QColor& c) { p.fillPath(path, c); };

    QPainterPath tail;
    tail.moveTo(52, 86);
    tail.quadTo(22, 62, 14, 70);
    tail.quadTo(28, 86, 16, 108);
    tail.quadTo(24, 118, 54, 100);
    tail.closeSubpath();
    fill(tail, shade);

    QPainterPath bodyPath;
    bodyPath.moveTo(52, 90);
    bodyPath.cubicTo(52, 64, 78, 50, 112, 54);
    bodyPath.cubicTo(138, 57, 158, 70, 160, 90);
    bodyPath.cubicTo(158, 114, 132, 128, 102, 128);
    bodyPath.cubicTo(72, 128, 52, 114, 52, 90);
    bodyPath.closeSubpath();
    fill(bodyPath, body);

    QPainterPath belly;
    belly.moveTo(88, 96);
    belly.cubicTo(96, 108, 118, 112, 132, 98);
    belly.cubicTo(124, 118, 96, 120, 88, 96);
    belly.closeSubpath();
    fill(belly, light);

    {
        p.save();
        const qreal turn = -0.72 + 1.24 * std::clamp<qreal>(wingPhase, 0, 1);
        p.translate(108, 78);
        p.rotate(turn * kRadToDeg);
        p.translate(-108, -78);
        QPainterPath wing;
        wing.moveTo(96, 80);
        wing.cubicTo(70, 28, 128, 8, 168, 48);
        wing.cubicTo(148, 42, 132, 58, 124, 74);
        wing.cubicTo(116, 82, 104, 84, 96, 80);
        wing.closeSubpath();
        fill(wing, shade);
        QPainterPath highlight;
        highlight.moveTo(118, 58);
        highlight.cubicTo(128, 40, 148, 38, 156, 50);
        highlight.quadTo(140, 52, 118, 58);
        highlight.closeSubpath();
        fill(highlight, light);
        p.restore();
    }

    QPainterPath neck;
    neck.moveTo(148, 78);
    neck.quadTo(156, 62, 168, 58);
    neck.quadTo(176, 72, 164, 86);
    neck.quadTo(154, 90, 148, 78);
    neck.closeSubpath();
    fill(neck, body);

    QPainterPath head;
    head.addEllipse(QPointF(174, 62), 20, 20);
    fill(head, body);

    QPainterPath beak;
    beak.moveTo(192, 58);
    beak.lineTo(214, 66);
    beak.lineTo(192, 72);
    beak.closeSubpath();
    fill(beak, shade);

    QPainterPath eye;
    eye.addEllipse(QPointF(180, 58), 3.2, 3.2);
    fill(eye, shade);
    QPainterPath glint;
    glint.addEllipse(QPointF(181.2, 57.2), 1.1, 1.1);
    QColor glintColor = Qt::white;
    glintColor.setAlphaF(0.85f);
    fill(glint, glintColor);

    QPen legPen(leg, 2.4, Qt::SolidLine, Qt::RoundCap);
    p.setPen(legPen);
    p.drawLine(QPointF(108, 126), QPointF(104, 138));
    p.drawLine(QPointF(118, 126), QPointF(122, 138));

    {
        p.save();
        p.translate(208, 78);
        p.rotate((0.18 + 0.1 * std::sin(std::numbers::pi * wingPhase)) * kRadToDeg);
        QPainterPath paper;
        paper.addRoundedRect(QRectF(QPointF(-4, -2), QPointF(30, 22)), 3, 3);
        fill(paper, letter);
        QPen linePen(letterLine, 1.4);
        p.setPen(linePen);
        p.setBrush(Qt::NoBrush);
        p.drawPath(paper);
        QPainterPath flap;
        flap.moveTo(-4, -2);
        flap.lineTo(13, 10);
        flap.lineTo(30, -2);
        p.drawPath(flap);
        p.restore();
    }
    p.restore();
}

}  // namespace velmor
