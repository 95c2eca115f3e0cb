#include "ui/ui_helpers.h"

#include "common/time_labels.h"

#include <QGuiApplication>
#include <QQuickItem>
#include <QRegularExpression>
#include <QStyleHints>

#include <algorithm>

namespace velmor {

QString avatarInitials(const QString& displayName, bool groupOrChannel) {
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    const QStringList words = displayName.trimmed().split(blanks, Qt::SkipEmptyParts);
    if (words.isEmpty() || words.first().isEmpty()) return QStringLiteral("?");
    QString out;
    if (groupOrChannel) out = words.first().left(1);
    else if (words.size() == 1) out = words.first().left(2);
    else out = words.at(0).left(1) + words.at(1).left(1);
    return out.toUpper();
}

namespace {

// Children in the order a pointer meets them: the topmost first.
QList<QQuickItem*> topmostFirst(QQuickItem* item) {
    QList<QQuickItem*> children = item->childItems();
    std::stable_sort(children.begin(), children.end(), [](QQuickItem* a, QQuickItem* b) { return a->z() < b->z(); });
    std::reverse(children.begin(), children.end());
    return children;
}

bool isScrollingView(const QQuickItem* item) { return item->inherits("QQuickFlickable"); }

// The deepest path of visible items under `scenePos`.
void hitPath(QQuickItem* item, QQuickItem* skip, QPointF scenePos, QList<QQuickItem*>& path) {
    for (QQuickItem* child : topmostFirst(item)) {
        if (child == skip || !child->isVisible() || child->opacity() <= 0) continue;
        if (!child->contains(child->mapFromScene(scenePos))) continue;
        path << child;
        hitPath(child, skip, scenePos, path);
        return;
    }
}

bool verticalAxis(const QQuickItem* item) {
    const QVariant orientation = item->property("orientation");
    if (orientation.isValid()) return orientation.toInt() == Qt::Vertical;
    const int direction = item->property("flickableDirection").toInt();
    if (direction == 2 || direction == 3) return true;  // vertical, both
    if (direction == 0) return item->property("contentHeight").toReal() != item->height();  // automatic
    return false;
}

QQuickItem* findVerticalScrollable(QQuickItem* item) {
    for (QQuickItem* child : item->childItems()) {
        if (!child->isVisible()) continue;  // only the branch on screen
        if (isScrollingView(child) && verticalAxis(child)) return child;
        if (QQuickItem* inner = findVerticalScrollable(child)) return inner;
    }
    return nullptr;
}

}  // namespace

bool scrollingViewAt(QQuickItem* shell, QQuickItem* relayItem, QPointF shellPos) {
    if (!shell) return false;
    QList<QQuickItem*> path;
    hitPath(shell, relayItem, shell->mapToScene(shellPos), path);
    return std::any_of(path.begin(), path.end(), isScrollingView);
}

bool relayDesktopScroll(QQuickItem* shell, QQuickItem* branchArea, QQuickItem* relayItem, QPointF shellPos,
                        QPointF angleDelta, QPointF pixelDelta) {
    if (!shell || shell->width() <= 0 || shell->height() <= 0) return false;
    if (scrollingViewAt(shell, relayItem, shellPos)) return false;
    if (!branchArea) return false;
    QQuickItem* view = findVerticalScrollable(branchArea);
    if (!view) return false;
    const qreal contentHeight = view->property("contentHeight").toReal();
    if (contentHeight < 0) return false;
    qreal dy = 0;
    if (!pixelDelta.isNull()) dy = -pixelDelta.y();
    else dy = -angleDelta.y() / 120.0 * QGuiApplication::styleHints()->wheelScrollLines() * 20.0;
    if (dy == 0) return false;
    const qreal originY = view->property("originY").toReal();
    const qreal minY = originY - view->property("topMargin").toReal();
    const qreal maxY =
        std::max(minY, originY + contentHeight + view->property("bottomMargin").toReal() - view->height());
    const qreal y = std::clamp(view->property("contentY").toReal() + dy, minY, maxY);
    view->setProperty("contentY", y);
    return true;
}

QString VelmorUi::formatMb(double bytes) const { return velmor::formatMb(static_cast<qint64>(bytes)); }

bool VelmorUi::scrollingViewAt(QQuickItem* shell, QQuickItem* relayItem, double x, double y) const {
    return velmor::scrollingViewAt(shell, relayItem, QPointF(x, y));
}

bool VelmorUi::relayWheel(QQuickItem* shell, QQuickItem* branchArea, QQuickItem* relayItem, double x, double y,
                          QPointF angleDelta, QPointF pixelDelta) const {
    return relayDesktopScroll(shell, branchArea, relayItem, QPointF(x, y), angleDelta, pixelDelta);
}

}  // namespace velmor
