#pragma once

#include "common/screen_lifetime.h"
#include "features/settings/device_list_model.h"
#include "network/api_models.h"
#include "providers/session_controller.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

namespace velmor {

class BackupController;
class ProviderScope;
class PushSettingsController;
class ShellServices;
class ThemeModeController;

// What the settings screens work over besides the provider scope: the shell's services (clipboard,
// file picker, transient bar) and navigation. QML-made controllers take the engine's.
struct SettingsShell {
    ShellServices* services = nullptr;
    std::function<void(QString)> navigate;
    QString supportEmail;
    // The theme mode the window follows; none: the scope's.
    ThemeModeController* themeMode = nullptr;
};

// Fills `shell` with the services, theme and router of the shell of the engine that made `qmlObject`.
void takeShellOf(const QObject* qmlObject, SettingsShell& shell);

// The settings screen: profile, bindings, theme, encryption, push, linked devices with linking and
// revoking, the legal and support rows, the encrypted backups and sign-out. Dialogs and sheets are
// QML's, asked for by signal; every sentence goes to the shell's transient bar.
class SettingsPageController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(bool signedIn READ signedIn NOTIFY sessionChanged)
    Q_PROPERTY(QString userId READ userId NOTIFY sessionChanged)
    Q_PROPERTY(QString displayName READ displayName NOTIFY sessionChanged)
    Q_PROPERTY(QString username READ username NOTIFY sessionChanged)
    Q_PROPERTY(bool hasPhoto READ hasPhoto NOTIFY profileChanged)
    Q_PROPERTY(QString photoSubtitle READ photoSubtitle NOTIFY profileChanged)
    Q_PROPERTY(Bindings bindingsState READ bindingsState NOTIFY profileChanged)
    Q_PROPERTY(QString bindingsError READ bindingsError NOTIFY profileChanged)
    // [{title, subtitle}]
    Q_PROPERTY(QVariantList bindings READ bindings NOTIFY profileChanged)
    // The profile's devices; empty unless the profile loaded.
    Q_PROPERTY(velmor::DeviceListModel* devices READ devices CONSTANT)
    Q_PROPERTY(bool cryptoReady READ cryptoReady NOTIFY cryptoChanged)
    Q_PROPERTY(QString encryptionText READ encryptionText NOTIFY cryptoChanged)
    Q_PROPERTY(QString encryptionId READ encryptionId NOTIFY encryptionIdChanged)
    Q_PROPERTY(int themeIndex READ themeIndex NOTIFY themeChanged)
    Q_PROPERTY(QString themeSubtitle READ themeSubtitle NOTIFY themeChanged)
    Q_PROPERTY(bool pushEnabled READ pushEnabled NOTIFY pushChanged)
    Q_PROPERTY(bool pushBusy READ pushBusy NOTIFY pushChanged)
    Q_PROPERTY(QString pushSubtitle READ pushSubtitle NOTIFY pushChanged)
    Q_PROPERTY(QString supportEmail READ supportEmail CONSTANT)
    Q_PROPERTY(bool linking READ linking NOTIFY linkChanged)
    Q_PROPERTY(QString linkPayload READ linkPayload NOTIFY linkChanged)
    Q_PROPERTY(QString linkText READ linkText NOTIFY linkChanged)
    Q_PROPERTY(velmor::BackupController* backup READ backup NOTIFY backupChanged)

public:
    enum class Bindings { Loading, Failed, None, List };
    Q_ENUM(Bindings)
    static constexpr qint64 kMaxPhotoBytes = SessionController::kMaxProfilePhotoBytes;

    explicit SettingsPageController(QObject* parent = nullptr);
    SettingsPageController(ProviderScope& scope, SettingsShell shell, QObject* parent = nullptr);
    ~SettingsPageController() override;

    void classBegin() override {}
    void componentComplete() override;

    bool signedIn() const;
    QString userId() const;
    QString displayName() const;
    QString username() const;
    bool hasPhoto() const;
    QString photoSubtitle() const;
    Bindings bindingsState() const { return m_bindingsState; }
    QString bindingsError() const { return m_bindingsError; }
    QVariantList bindings() const;
    DeviceListModel* devices() { return &m_devices; }
    bool cryptoReady() const;
    QString encryptionText() const;
    QString encryptionId() const { return m_encryptionId.value_or(QStringLiteral("…")); }
    int themeIndex() const;
    QString themeSubtitle() const;
    bool pushEnabled() const;
    bool pushBusy() const;
    QString pushSubtitle() const;
    QString supportEmail() const { return m_shell.supportEmail; }
    bool linking() const { return m_linking; }
    QString linkPayload() const { return m_link ? m_link->qrPayload : QString(); }
    QString linkText() const;
    BackupController* backup() const { return m_backup.get(); }

    // The profile header: `displayNameDialogRequested` with the session's display name. The dialog
    // is another screen's; whoever connects it calls SessionController::updateDisplayName.
    Q_INVOKABLE void editDisplayName();
    // "Profile photo": `photoSheetRequested` with the avatar flag.
    Q_INVOKABLE void openPhotoSheet();
    Q_INVOKABLE void choosePhoto();
    Q_INVOKABLE void removePhoto();
    Q_INVOKABLE void copyUsername();
    Q_INVOKABLE void go(const QString& location);
    // 0 Auto, 1 Daylight, 2 Night.
    Q_INVOKABLE void setThemeIndex(int index);
    Q_INVOKABLE void setPushEnabled(bool on);
    // Asks the service for a link code, then `linkSheetRequested`.
    Q_INVOKABLE void linkDevice();
    Q_INVOKABLE void copyLinkCode();
    // A device's delete button: `revokeConfirmRequested` with the dialog's text.
    Q_INVOKABLE void askRevoke(const QString& deviceId);
    Q_INVOKABLE void revoke(const QString& deviceId);
    Q_INVOKABLE void copySupport();
    Q_INVOKABLE void signOut();
    // The legal pages sit above the shell: back returns here.
    Q_INVOKABLE void openLegal(const QString& location);
    // The screen went away: nothing is shown or written after this.
    Q_INVOKABLE void leave();

    QCoro::Task<void> loadProfile();
    QCoro::Task<void> loadEncryptionId();
    QCoro::Task<void> pickAndUploadPhoto();
    QCoro::Task<void> requestLinkCode();
    QCoro::Task<void> revokeDevice(QString deviceId);
    QCoro::Task<void> signOutNow();
    QCoro::Task<void> removePhotoNow();

    // A link code's lifetime: "45s", "1 min", "2 min" (halves away from zero).
    static QString lifetimeLabel(qint64 seconds);
    // SHA-256 of the identity key, standard Base64, first 24 characters.
    static QString encryptionIdOf(const QByteArray& identityPublicKey);

signals:
    void sessionChanged();
    void profileChanged();
    void cryptoChanged();
    void encryptionIdChanged();
    void themeChanged();
    void pushChanged();
    void linkChanged();
    void backupChanged();
    void displayNameDialogRequested(const QString& displayName);
    void photoSheetRequested(bool hasPhoto);
    void linkSheetRequested();
    void revokeConfirmRequested(const QString& deviceId, const QString& text);

private:
    void attach(ProviderScope& scope);
    void show(const QString& text);
    void copy(const QString& text);
    void onSessionChanged();
    void setProfile(std::optional<MeProfile> profile);
    ThemeModeController* themeMode() const;

    ProviderScope* m_scope = nullptr;
    PushSettingsController* m_push = nullptr;
    SettingsShell m_shell;
    std::unique_ptr<BackupController> m_backup;
    std::optional<MeProfile> m_profile;
    DeviceListModel m_devices;
    Bindings m_bindingsState = Bindings::Loading;
    QString m_bindingsError;
    std::optional<QString> m_encryptionId;
    std::optional<DeviceLinkCode> m_link;
    bool m_linking = false;
    QString m_sessionKey;
    RequestGeneration m_profileGeneration;
    RequestGeneration m_linkGeneration;
    ScreenLifetime m_lifetime;
};

}  // namespace velmor
