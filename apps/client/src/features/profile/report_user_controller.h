#pragma once

#include "common/screen_lifetime.h"
#include "features/profile/profile_services.h"

#include <QObject>
#include <QQmlParserStatus>
#include <QtQml/qqmlregistration.h>

namespace velmor {

// The report dialog: a reason, then an e-mail to support through the system's URL launcher.
class ReportUserController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QString conversationId MEMBER m_conversationId NOTIFY inputsChanged)
    Q_PROPERTY(QString userId MEMBER m_userId NOTIFY inputsChanged)
    Q_PROPERTY(QString username MEMBER m_username NOTIFY inputsChanged)
    Q_PROPERTY(QString reason READ reason WRITE setReason NOTIFY stateChanged)
    Q_PROPERTY(bool sending READ sending NOTIFY stateChanged)
    Q_PROPERTY(bool canSend READ canSend NOTIFY stateChanged)

public:
    static constexpr int kMaxReason = 500;

    explicit ReportUserController(QObject* parent = nullptr);
    ReportUserController(ProfileServices services, QObject* parent = nullptr);
    ~ReportUserController() override;

    void setInputs(const QString& conversationId, const QString& userId, const QString& username);
    QString reason() const { return m_reason; }
    void setReason(const QString& reason);
    bool sending() const { return m_sending; }
    bool canSend() const { return !m_sending && !m_reason.trimmed().isEmpty(); }

    // "Email support".
    Q_INVOKABLE void submit();
    QCoro::Task<void> submitNow() { return send(); }
    Q_INVOKABLE void leave() { m_lifetime.end(); }

    void classBegin() override {}
    void componentComplete() override;

signals:
    void inputsChanged();
    void stateChanged();
    // The mail program took the link: the dialog closes.
    void closeRequested();

private:
    QCoro::Task<void> send();

    ProfileServices m_services;
    bool m_attached = false;
    QString m_conversationId;
    QString m_userId;
    QString m_username;
    QString m_reason;
    bool m_sending = false;
    ScreenLifetime m_lifetime;
};

// The display-name dialog's step: sends the name, then says how it went.
class DisplayNameController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT

public:
    explicit DisplayNameController(QObject* parent = nullptr);
    DisplayNameController(ProfileServices services, QObject* parent = nullptr);
    ~DisplayNameController() override;

    // A confirmed prompt's text; empty text sends nothing. Sent even when it equals the current name.
    Q_INVOKABLE void save(const QString& name);
    QCoro::Task<void> saveNow(QString name) { return send(std::move(name)); }
    Q_INVOKABLE void leave() { m_lifetime.end(); }

    void classBegin() override {}
    void componentComplete() override;

private:
    QCoro::Task<void> send(QString name);

    ProfileServices m_services;
    bool m_attached = false;
    ScreenLifetime m_lifetime;
};

}  // namespace velmor
