#pragma once

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QVariantAnimation>
#include <QtQml/qqml.h>
#include <QtQml/qqmlregistration.h>

#include "providers/theme_mode.h"

namespace velmor {

// role, light ARGB, dark ARGB
#define VELMOR_COLOR_ROLES(X)                                    \
    X(primary, 0xFF3A5F7A, 0xFF8FB4C9)                           \
    X(onPrimary, 0xFFFFFFFF, 0xFF0B1016)                         \
    X(primaryContainer, 0xFFD5E3EE, 0xFF2C4A5E)                  \
    X(onPrimaryContainer, 0xFF1A2330, 0xFFE8EEF4)                \
    X(secondary, 0xFF3A5F7A, 0xFF8FB4C9)                         \
    X(onSecondary, 0xFFFFFFFF, 0xFF0B1016)                       \
    X(secondaryContainer, 0xFFEEF1F4, 0xFF161E28)                \
    X(onSecondaryContainer, 0xFF1A2330, 0xFFE8EEF4)              \
    X(tertiary, 0xFF1B7A4E, 0xFF3D9B6E)                          \
    X(onTertiary, 0xFFFFFFFF, 0xFF0B1016)                        \
    X(tertiaryContainer, 0xFFDCECE3, 0xFF1A3228)                 \
    X(onTertiaryContainer, 0xFF1A2330, 0xFFE8EEF4)               \
    X(error, 0xFFB42318, 0xFFF97066)                             \
    X(onError, 0xFFFFFFFF, 0xFF0B1016)                           \
    X(errorContainer, 0xFFF8E4E2, 0xFF3A1C1A)                    \
    X(onErrorContainer, 0xFFB42318, 0xFFF97066)                  \
    X(surface, 0xFFF4F6F8, 0xFF121821)                           \
    X(onSurface, 0xFF1A2330, 0xFFE8EEF4)                         \
    X(surfaceDim, 0xFFE8ECF0, 0xFF0B1016)                        \
    X(surfaceBright, 0xFFFFFFFF, 0xFF1A2330)                     \
    X(surfaceContainerLowest, 0xFFFFFFFF, 0xFF0B1016)            \
    X(surfaceContainerLow, 0xFFF4F6F8, 0xFF121821)               \
    X(surfaceContainer, 0xFFEEF1F4, 0xFF161E28)                  \
    X(surfaceContainerHigh, 0xFFEEF1F4, 0xFF161E28)              \
    X(surfaceContainerHighest, 0xFFFFFFFF, 0xFF1A2330)           \
    X(onSurfaceVariant, 0xFF5A6675, 0xFF9AA8B8)                  \
    X(outline, 0xFFC5CED8, 0xFF2A3544)                           \
    X(outlineVariant, 0xFFD5DCE4, 0xFF1E2833)                    \
    X(shadow, 0xFF000000, 0xFF000000)                            \
    X(scrim, 0xFF000000, 0xFF000000)                             \
    X(inverseSurface, 0xFF1A2330, 0xFFFFFFFF)                    \
    X(onInverseSurface, 0xFFE8EEF4, 0xFF1A2330)                  \
    X(inversePrimary, 0xFF8FB4C9, 0xFF3A5F7A)                    \
    X(surfaceTint, 0x00000000, 0x00000000)                       \
    X(bubbleIn, 0xFFFFFFFF, 0xFF1A2330)                          \
    X(bubbleOut, 0xFFD5E3EE, 0xFF2C4A5E)                         \
    X(textMain, 0xFF1A2330, 0xFFE8EEF4)                          \
    X(textSecondary, 0xFF5A6675, 0xFF9AA8B8)                     \
    X(splashBackground, 0xFFE8ECF0, 0xFF0B1016)                  \
    X(markLetter, 0xFFFFFFFF, 0xFFE8EEF4)                        \
    X(focusRing, 0xFF3A5F7A, 0xFF8FB4C9)                         \
    /* Codes read by a camera: dark modules on a light panel in both themes. */ \
    X(codeModule, 0xFF000000, 0xFF000000)                        \
    X(codePanel, 0xFFFFFFFF, 0xFFFFFFFF)

// One fixed colour scheme.
struct VelmorColorScheme {
#define VELMOR_SCHEME_FIELD(role, l, d) QColor role;
    VELMOR_COLOR_ROLES(VELMOR_SCHEME_FIELD)
#undef VELMOR_SCHEME_FIELD
    static const VelmorColorScheme& light();
    static const VelmorColorScheme& dark();
};

// The current colours by role. `dark` picks the scheme; a change moves every colour over 200 ms
// (linear) from one scheme to the other.
class VelmorTheme : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY darkChanged)
    Q_PROPERTY(qreal blend READ blend NOTIFY colorsChanged)
    Q_PROPERTY(int transitionMs READ transitionMs CONSTANT)
    // The keyboard focus ring around a control: its width and its gap to the control's edge.
    Q_PROPERTY(qreal focusRingWidth READ focusRingWidth CONSTANT)
    Q_PROPERTY(qreal focusRingGap READ focusRingGap CONSTANT)
#define VELMOR_THEME_PROPERTY(role, l, d) Q_PROPERTY(QColor role READ role NOTIFY colorsChanged)
    VELMOR_COLOR_ROLES(VELMOR_THEME_PROPERTY)
#undef VELMOR_THEME_PROPERTY

public:
    explicit VelmorTheme(QObject* parent = nullptr);

    bool dark() const { return m_dark; }
    void setDark(bool dark);
    // Takes the scheme at once, without the transition (the first frame of the process).
    Q_INVOKABLE void snapTo(bool dark);
    qreal blend() const { return m_blend; }
    int transitionMs() const { return 200; }
    qreal focusRingWidth() const { return 2; }
    qreal focusRingGap() const { return 2; }

#define VELMOR_THEME_GETTER(role, l, d) \
    QColor role() const { return mix(VelmorColorScheme::light().role, VelmorColorScheme::dark().role); }
    VELMOR_COLOR_ROLES(VELMOR_THEME_GETTER)
#undef VELMOR_THEME_GETTER

    // `c` with its opacity set to `percent` %.
    Q_INVOKABLE QColor alpha(const QColor& c, qreal percent) const;
    // `a` blended `amount` (0…1) of the way toward `b`.
    Q_INVOKABLE QColor lerp(const QColor& a, const QColor& b, qreal amount) const;

signals:
    void darkChanged();
    void colorsChanged();

private:
    QColor mix(const QColor& light, const QColor& dark) const;
    void setBlend(qreal blend);

    bool m_dark = false;
    qreal m_blend = 0;
    QVariantAnimation m_animation;
};

// The theme mode as QML sees it (the provider graph owns it).
struct ThemeModeControllerForeign {
    Q_GADGET
    QML_FOREIGN(velmor::ThemeModeController)
    QML_NAMED_ELEMENT(ThemeModeController)
    QML_UNCREATABLE("provided by the application")
};

}  // namespace velmor
