#pragma once

#include <QObject>
#include <QPointF>
#include <QString>
#include <QtQml/qqmlregistration.h>

class QQuickItem;

namespace velmor {

// Window-size tests of the layouts, in logical pixels.
struct VelmorPlatformFeel {
    static constexpr double kWideWidth = 900;
    static constexpr double kCompactSide = 600;
    static bool isWide(double width) { return width >= kWideWidth; }
    static bool isCompact(double width, double height) { return std::min(width, height) < kCompactSide; }
};

// The letters of an avatar without a picture.
QString avatarInitials(const QString& displayName, bool groupOrChannel);

// Wheel events over parts of the shell that do not scroll themselves go to the first vertical
// scrolling view of the branch area. Returns true when a view was scrolled.
bool relayDesktopScroll(QQuickItem* shell, QQuickItem* branchArea, QQuickItem* relayItem, QPointF shellPos,
                        QPointF angleDelta, QPointF pixelDelta);
// True when a scrolling view lies under `shellPos` (it scrolls itself then).
bool scrollingViewAt(QQuickItem* shell, QQuickItem* relayItem, QPointF shellPos);

// The helpers for QML.
class VelmorUi : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;
    Q_INVOKABLE bool isWide(double width) const { return VelmorPlatformFeel::isWide(width); }
    Q_INVOKABLE bool isCompact(double width, double height) const { return VelmorPlatformFeel::isCompact(width, height); }
    Q_INVOKABLE QString initials(const QString& name, bool groupOrChannel) const {
        return avatarInitials(name, groupOrChannel);
    }
    Q_INVOKABLE QString formatMb(double bytes) const;
    Q_INVOKABLE bool scrollingViewAt(QQuickItem* shell, QQuickItem* relayItem, double x, double y) const;
    Q_INVOKABLE bool relayWheel(QQuickItem* shell, QQuickItem* branchArea, QQuickItem* relayItem, double x, double y,
                                QPointF angleDelta, QPointF pixelDelta) const;
};

}  // namespace velmor
