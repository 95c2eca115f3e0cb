#pragma once

#include "common/screen_lifetime.h"
#include "features/settings/settings_page_controller.h"

#include <QCoroTask>
#include <QObject>
#include <QQmlParserStatus>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace velmor {

class ProviderScope;

// The account-deletion page: the typed confirmation (no white space ever enters it), the rule that
// enables the button and Enter, and the deletion, which wipes the device only once the service has
// deleted the account.
class DeleteAccountController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QString username READ username NOTIFY sessionChanged)
    Q_PROPERTY(QString typed READ typed WRITE setTyped NOTIFY typedChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(bool fieldEnabled READ fieldEnabled NOTIFY stateChanged)
    Q_PROPERTY(bool canDelete READ canDelete NOTIFY stateChanged)
    Q_PROPERTY(QString fieldLabel READ fieldLabel NOTIFY sessionChanged)

public:
    explicit DeleteAccountController(QObject* parent = nullptr);
    DeleteAccountController(ProviderScope& scope, SettingsShell shell, QObject* parent = nullptr);
    ~DeleteAccountController() override;

    void classBegin() override {}
    void componentComplete() override;

    QString username() const;
    QString typed() const { return m_typed; }
    // Keeps the text without its white-space characters (typed or pasted).
    void setTyped(const QString& text);
    bool busy() const { return m_busy; }
    bool fieldEnabled() const { return !m_busy && !username().isEmpty(); }
    bool canDelete() const;
    QString fieldLabel() const { return QStringLiteral("Type @") + username() + QStringLiteral(" to confirm"); }

    // The button and Enter: deletes only while canDelete holds.
    Q_INVOKABLE void submit();
    Q_INVOKABLE void leave() { m_lifetime.end(); }

    QCoro::Task<void> deleteNow();

    // The typed form: trimmed, lower-cased, one leading "@" dropped.
    static QString typedForm(const QString& text);
    static QString withoutWhiteSpace(const QString& text);

signals:
    void sessionChanged();
    void typedChanged();
    void busyChanged();
    void stateChanged();

private:
    void attach(ProviderScope& scope);
    void setBusy(bool busy);

    ProviderScope* m_scope = nullptr;
    SettingsShell m_shell;
    QString m_typed;
    bool m_busy = false;
    ScreenLifetime m_lifetime;
};

}  // namespace velmor
