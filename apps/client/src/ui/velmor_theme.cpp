#include "ui/velmor_theme.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QPalette>

namespace velmor {

const VelmorColorScheme& VelmorColorScheme::light() {
    static const VelmorColorScheme s = [] {
        VelmorColorScheme c;
#define VELMOR_SCHEME_LIGHT(role, l, d) c.role = QColor::fromRgba(l);
        VELMOR_COLOR_ROLES(VELMOR_SCHEME_LIGHT)
#undef VELMOR_SCHEME_LIGHT
        return c;
    }();
    return s;
}

const VelmorColorScheme& VelmorColorScheme::dark() {
    static const VelmorColorScheme s = [] {
        VelmorColorScheme c;
#define VELMOR_SCHEME_DARK(role, l, d) c.role = QColor::fromRgba(d);
        VELMOR_COLOR_ROLES(VELMOR_SCHEME_DARK)
#undef VELMOR_SCHEME_DARK
        return c;
    }();
    return s;
}

VelmorTheme::VelmorTheme(QObject* parent) : QObject(parent) {
    m_animation.setDuration(transitionMs());
    m_animation.setEasingCurve(QEasingCurve::Linear);
    connect(&m_animation, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& v) { setBlend(v.toReal()); });
}

void VelmorTheme::setDark(bool dark) {
    if (dark == m_dark) return;
    m_dark = dark;
    emit darkChanged();
    m_animation.stop();
    m_animation.setStartValue(m_blend);
    m_animation.setEndValue(dark ? 1.0 : 0.0);
    m_animation.start();
}

void VelmorTheme::snapTo(bool dark) {
    m_animation.stop();
    const bool changed = dark != m_dark;
    m_dark = dark;
    setBlend(dark ? 1.0 : 0.0);
    if (changed) emit darkChanged();
}

void VelmorTheme::setBlend(qreal blend) {
    if (blend == m_blend) return;
    m_blend = blend;
    emit colorsChanged();
}

QColor VelmorTheme::mix(const QColor& light, const QColor& dark) const { return lerp(light, dark, m_blend); }

QColor VelmorTheme::lerp(const QColor& a, const QColor& b, qreal t) const {
    if (t <= 0) return a;
    if (t >= 1) return b;
    return QColor::fromRgbF(static_cast<float>(a.redF() + (b.redF() - a.redF()) * t),
                            static_cast<float>(a.greenF() + (b.greenF() - a.greenF()) * t),
                            static_cast<float>(a.blueF() + (b.blueF() - a.blueF()) * t),
                            static_cast<float>(a.alphaF() + (b.alphaF() - a.alphaF()) * t));
}

QColor VelmorTheme::alpha(const QColor& c, qreal percent) const {
    QColor out = c;
    out.setAlphaF(static_cast<float>(qBound(0.0, percent / 100.0, 1.0)));
    return out;
}

}  // namespace velmor
