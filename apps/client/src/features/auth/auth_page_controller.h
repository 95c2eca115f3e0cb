#pragma once

#include "common/screen_lifetime.h"

#include <QCoroTask>
#include <QObject>
#include <QQmlParserStatus>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <exception>
#include <functional>
#include <optional>

class QQmlEngine;

namespace velmor {

class ProviderScope;

// The signed-out screen: a one-time code by e-mail or phone (then a new account or this computer
// added to the account of that address), Google in the browser, or a device code from another
// signed-in device. It keeps the typed values and the proofs in memory only, for its own life.
class AuthPageController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(Step step READ step NOTIFY changed)
    Q_PROPERTY(QString stepName READ stepName NOTIFY changed)
    Q_PROPERTY(int stepIndex READ stepIndex NOTIFY changed)
    Q_PROPERTY(bool linkMode READ linkMode NOTIFY changed)
    Q_PROPERTY(Channel channel READ channel NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool configLoaded READ configLoaded NOTIFY changed)
    Q_PROPERTY(bool phoneCodesOffered READ phoneCodesOffered NOTIFY changed)
    Q_PROPERTY(bool googleShown READ googleShown NOTIFY changed)
    Q_PROPERTY(bool ageConfirmed READ ageConfirmed WRITE setAgeConfirmed NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(bool restoring READ restoring NOTIFY sessionChanged)
    Q_PROPERTY(bool unreachable READ unreachable NOTIFY sessionChanged)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString subtitle READ subtitle NOTIFY changed)
    Q_PROPERTY(QString destinationLabel READ destinationLabel NOTIFY changed)
    Q_PROPERTY(QString destinationHint READ destinationHint NOTIFY changed)
    Q_PROPERTY(QString destination READ destination WRITE setDestination NOTIFY fieldsChanged)
    Q_PROPERTY(QString code READ code WRITE setCode NOTIFY fieldsChanged)
    Q_PROPERTY(QString username READ username WRITE setUsername NOTIFY fieldsChanged)
    Q_PROPERTY(QString displayName READ displayName WRITE setDisplayName NOTIFY fieldsChanged)
    Q_PROPERTY(QString deviceCode READ deviceCode WRITE setDeviceCode NOTIFY fieldsChanged)

public:
    // The steps of the screen: the three of the one-time-code road, and the device-code road.
    enum class Step { Destination, Code, Profile, LinkCode };
    Q_ENUM(Step)
    enum class Channel { Email, Phone };
    Q_ENUM(Channel)

    // Made by QML: the scope is the one provided for its engine, read when the item is complete.
    explicit AuthPageController(QObject* parent = nullptr);
    // Made by code (tests): loads the sign-in configuration at once.
    explicit AuthPageController(ProviderScope& scope, QObject* parent = nullptr);
    ~AuthPageController() override;

    void classBegin() override {}
    void componentComplete() override;

    Step step() const { return m_step; }
    QString stepName() const;
    int stepIndex() const;
    bool linkMode() const { return m_step == Step::LinkCode; }
    Channel channel() const { return m_channel; }
    bool busy() const { return m_busy; }
    bool configLoaded() const { return m_configLoaded; }
    bool phoneCodesOffered() const { return m_phoneCodesOffered; }
    bool googleShown() const;
    bool ageConfirmed() const { return m_ageConfirmed; }
    void setAgeConfirmed(bool on);
    QString errorText() const { return m_errorText; }
    bool restoring() const;
    bool unreachable() const;
    QString title() const;
    QString subtitle() const;
    QString destinationLabel() const;
    QString destinationHint() const;

    QString destination() const { return m_destination; }
    QString code() const { return m_code; }
    QString username() const { return m_username; }
    QString displayName() const { return m_displayName; }
    QString deviceCode() const { return m_deviceCode; }
    void setDestination(const QString& v);
    void setCode(const QString& v);
    void setUsername(const QString& v);
    void setDisplayName(const QString& v);
    void setDeviceCode(const QString& v);

    // Whether a destination passes the local check for a channel.
    static bool destinationLooksValid(Channel channel, const QString& text);

    // The actions; each is ignored while another runs.
    Q_INVOKABLE void submitDestination();
    Q_INVOKABLE void submitCode();
    Q_INVOKABLE void createAccount();
    Q_INVOKABLE void useExistingAccount();
    Q_INVOKABLE void linkByCode();
    Q_INVOKABLE void continueWithGoogle();
    Q_INVOKABLE void showLinkCode();
    Q_INVOKABLE void showVerify();
    Q_INVOKABLE void setChannel(velmor::AuthPageController::Channel channel);
    Q_INVOKABLE void back();
    Q_INVOKABLE void openPrivacy();
    Q_INVOKABLE void openTerms();
    // Tries the waiting restore of the saved session now.
    Q_INVOKABLE void retryRestore();
    // The screen went away: nothing that finishes later writes to it.
    Q_INVOKABLE void dismiss() { m_lifetime.end(); }

    // Which action runs (tests wait on it); none while idle.
    bool hasAccountProof() const { return m_accountProof.has_value(); }
    bool hasChallenge() const { return m_challengeId.has_value(); }

signals:
    void changed();
    void fieldsChanged();
    void sessionChanged();
    // Go to this location ("/chats" after a sign-in, the two policy pages).
    void navigate(const QString& location);

private:
    void attach(ProviderScope& scope);
    QCoro::Task<void> loadAuthConfig();
    // The shared frame of the server actions: precondition, busy, call, effect, error sentence.
    QCoro::Task<void> runAction(std::function<QString()> precondition,
                                std::function<QCoro::Task<void>(ScreenLifetime::Ticket)> call);
    QCoro::Task<void> startChallenge(ScreenLifetime::Ticket alive);
    QCoro::Task<void> verifyCode(ScreenLifetime::Ticket alive);
    QCoro::Task<void> registerAccount(ScreenLifetime::Ticket alive);
    QCoro::Task<void> linkDevice(ScreenLifetime::Ticket alive);
    QCoro::Task<void> linkDeviceByCode(ScreenLifetime::Ticket alive);
    QCoro::Task<void> tryOAuth(QString provider);
    void setMode(bool linkCode);
    // One text field: stored and announced when it changed.
    bool setField(QString& field, const QString& v);
    void setBusy(bool on);
    void setError(const QString& text);

    ProviderScope* m_scope = nullptr;
    ScreenLifetime m_lifetime;
    Step m_step = Step::Destination;
    Channel m_channel = Channel::Email;
    bool m_busy = false;
    bool m_configLoaded = false;
    bool m_oauthEnabled = false;
    bool m_phoneCodesOffered = false;
    QStringList m_oauthProviders;
    bool m_ageConfirmed = false;
    QString m_errorText;
    // Held in memory only, never stored or shown.
    std::optional<QString> m_challengeId;
    std::optional<QString> m_accountProof;
    QString m_destination, m_code, m_username, m_displayName, m_deviceCode;
};

}  // namespace velmor
