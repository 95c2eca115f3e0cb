#pragma once

#include <QObject>

namespace velmor {

enum class ThemeMode { system, light, dark };

// The theme mode the root view applies; starts by following the system.
class ThemeModeController : public QObject {
    Q_OBJECT
    Q_PROPERTY(int mode READ modeValue NOTIFY stateChanged)
public:
    explicit ThemeModeController(QObject* parent = nullptr) : QObject(parent) {}

    ThemeMode state() const { return m_state; }
    int modeValue() const { return static_cast<int>(m_state); }
    void setMode(ThemeMode mode) {
        if (mode == m_state) return;
        m_state = mode;
        emit stateChanged();
    }

signals:
    void stateChanged();

private:
    ThemeMode m_state = ThemeMode::system;
};

}  // namespace velmor
