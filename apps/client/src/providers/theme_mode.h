#pragma once

#include <QObject>
#include <QPointer>

namespace velmor {

// The platform's light or dark choice, followed as it changes.
class SystemColorScheme : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool dark READ dark NOTIFY darkChanged)

public:
    explicit SystemColorScheme(QObject* parent = nullptr);
    bool dark() const { return m_dark; }
    // Tests and platforms that report the choice themselves.
    void setDark(bool dark);

signals:
    void darkChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool readPlatform() const;
    bool m_dark = false;
};

// The theme mode (system, light or dark): starts at system every time, kept in memory only.
class ThemeModeController : public QObject {
    Q_OBJECT
    Q_PROPERTY(Mode mode READ mode WRITE setMode NOTIFY modeChanged)
    Q_PROPERTY(bool effectiveDark READ effectiveDark NOTIFY effectiveDarkChanged)

public:
    enum class Mode { System, Light, Dark };
    Q_ENUM(Mode)

    explicit ThemeModeController(SystemColorScheme* system, QObject* parent = nullptr);
    Mode mode() const { return m_mode; }
    void setMode(Mode mode);
    bool effectiveDark() const;

signals:
    void modeChanged();
    void effectiveDarkChanged();

private:
    void update();
    QPointer<SystemColorScheme> m_system;
    Mode m_mode = Mode::System;
    bool m_effectiveDark = false;
};

}  // namespace velmor
