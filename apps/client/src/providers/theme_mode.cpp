#include "providers/theme_mode.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QPalette>

namespace velmor {

SystemColorScheme::SystemColorScheme(QObject* parent) : QObject(parent) {
    m_dark = readPlatform();
    if (QCoreApplication::instance()) QCoreApplication::instance()->installEventFilter(this);
}

bool SystemColorScheme::readPlatform() const {
    // Qt of this version has no colour-scheme query; a dark window colour in the platform palette
    // is what a dark desktop reports.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return false;
    const QColor window = QGuiApplication::palette().color(QPalette::Window);
    return window.lightness() < 128;
}

void SystemColorScheme::setDark(bool dark) {
    if (dark == m_dark) return;
    m_dark = dark;
    emit darkChanged();
}

bool SystemColorScheme::eventFilter(QObject* watched, QEvent* event) {
    if (watched == QCoreApplication::instance() &&
        (event->type() == QEvent::ApplicationPaletteChange || event->type() == QEvent::ThemeChange))
        setDark(readPlatform());
    return QObject::eventFilter(watched, event);
}

ThemeModeController::ThemeModeController(SystemColorScheme* system, QObject* parent)
    : QObject(parent), m_system(system) {
    if (m_system) connect(m_system, &SystemColorScheme::darkChanged, this, &ThemeModeController::update);
    m_effectiveDark = effectiveDark();
}

void ThemeModeController::setMode(Mode mode) {
    if (mode == m_mode) return;
    m_mode = mode;
    emit modeChanged();
    update();
}

bool ThemeModeController::effectiveDark() const {
    switch (m_mode) {
    case Mode::Light: return false;
    case Mode::Dark: return true;
    case Mode::System: break;
    }
    return m_system && m_system->dark();
}

void ThemeModeController::update() {
    const bool d = effectiveDark();
    if (d == m_effectiveDark) return;
    m_effectiveDark = d;
    emit effectiveDarkChanged();
}

}  // namespace velmor
