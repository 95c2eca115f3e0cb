#pragma once

#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace velmor {

class ShellServices;
class VelmorRouter;

// The frame of the four main places: its destinations, and what a tap on one does.
class HomeShellController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("provided by the application")
    Q_PROPERTY(QVariantList destinations READ destinations CONSTANT)

public:
    HomeShellController(VelmorRouter* router, ShellServices* services, QObject* parent = nullptr);

    // {label, tooltip, icon}, in branch order.
    QVariantList destinations() const;

    // A different destination gives a selection click and shows that branch where it was left;
    // the current one returns its branch to the first page.
    Q_INVOKABLE void tap(int index);
    // Every build of the shell tells the viewed-conversation tracker the current path.
    Q_INVOKABLE void noteRoutePath(const QString& path);

private:
    QPointer<VelmorRouter> m_router;
    QPointer<ShellServices> m_services;
};

}  // namespace velmor
