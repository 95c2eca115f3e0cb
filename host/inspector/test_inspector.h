#pragma once

// The test inspector: a local socket through which a journey test finds the window's items by
// objectName, reads their properties and geometry, and sends mouse and key input to the window the
// way the window system delivers it. Built only into test and development programs.
//
// One JSON object per line each way. A request {"id": n, "cmd": "...", ...} gets one answer
// {"id": n, "ok": true, ...} or {"id": n, "ok": false, "error": "..."}.

#include <QJsonArray>
#include <QJsonObject>
#include <QLocalServer>
#include <QObject>
#include <QPointer>
#include <QQuickWindow>

namespace velmor::host {

class TestInspector : public QObject {
    Q_OBJECT

public:
    explicit TestInspector(QQuickWindow* window, QObject* parent = nullptr);
    ~TestInspector() override;

    // Listens on the local socket of that name (the name of VELMOR_INSPECTOR); false when it cannot.
    bool listen(const QString& name);
    QString serverPath() const;

    // One request in, one answer out (also what the socket does with each line).
    QJsonObject handle(const QJsonObject& request);

private:
    void onConnection();
    QJsonObject find(const QJsonObject& request);
    QJsonObject get(const QJsonObject& request);
    QJsonObject click(const QJsonObject& request);
    QJsonObject drag(const QJsonObject& request);
    QJsonObject type(const QJsonObject& request);
    QJsonObject key(const QJsonObject& request);
    QJsonObject tree();
    QJsonObject shot(const QJsonObject& request);
    QJsonObject resize(const QJsonObject& request);

    QList<QObject*> matching(const QJsonObject& request) const;
    QObject* target(const QJsonObject& request, QString* error) const;
    QJsonObject describe(QObject* object) const;

    QPointer<QQuickWindow> m_window;
    QLocalServer m_server;
};

}  // namespace velmor::host
