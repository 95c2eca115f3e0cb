#include "features/settings/settings_page_controller.h"

#include "config/run_config.h"
#include "features/common/screen_scope.h"
#include "features/profile/photo_check.h"
#include "features/settings/backup_controller.h"
#include "features/settings/legal_pages.h"
#include "network/api_client.h"
#include "providers/crypto_engine_controller.h"
#include "providers/provider_scope.h"
#include "providers/session_controller.h"
#include "common/size_label.h"
#include "providers/theme_mode.h"
#include "push/push_settings.h"
#include "common/error_sentences.h"
#include "common/image_decoder.h"
#include "features/common/screen_shell.h"
#include "common/shell_services.h"
#include "common/time_labels.h"
#include "velmor/crypto/signal_material.h"
#include "velmor/domain/errors.h"

#include <QCryptographicHash>
#include <QQmlEngine>

#include <cmath>

namespace velmor {

SettingsPageController::SettingsPageController(QObject* parent) : QObject(parent) {
    m_shell.supportEmail = kSupportEmail();
}

SettingsPageController::SettingsPageController(ProviderScope& scope, SettingsShell shell, QObject* parent)
    : QObject(parent), m_shell(std::move(shell)) {
    attach(scope);
}

SettingsPageController::~SettingsPageController() { m_lifetime.end(); }

void takeShellOf(const QObject* qmlObject, SettingsShell& shell) {
    ScreenShell* context = screenShellOf(qmlObject);
    if (!context) return;
    shell.services = context->services();
    shell.themeMode = context->themeMode();
    QPointer<QObject> guard(context->shellObject());
    shell.navigate = [guard, context](const QString& location) {
        if (guard) context->go(location);
    };
}

void SettingsPageController::componentComplete() {
    if (m_scope) return;
    ProviderScope* scope = screenScopeOf(this);
    if (!scope) return;
    takeShellOf(this, m_shell);
    attach(*scope);
}

void SettingsPageController::attach(ProviderScope& scope) {
    m_scope = &scope;
    m_backup = std::make_unique<BackupController>(scope);
    connect(m_backup.get(), &BackupController::message, this, &SettingsPageController::show);
    emit backupChanged();
    connect(&scope.session(), &SessionController::stateChanged, this, &SettingsPageController::onSessionChanged);
    connect(&scope.cryptoEngine(), &CryptoEngineController::stateChanged, this, &SettingsPageController::cryptoChanged);
    connect(themeMode(), &ThemeModeController::modeChanged, this, &SettingsPageController::themeChanged);
    try {
        m_push = &scope.pushSettings();
        connect(m_push, &PushSettingsController::stateChanged, this, &SettingsPageController::pushChanged);
        QCoro::connect(m_push->load(), this, [] {});
    } catch (...) {
        // The service link could not be made: the push row keeps its off state.
        m_push = nullptr;
    }
    // QML bound to the values before the scope was known.
    emit cryptoChanged();
    emit themeChanged();
    emit pushChanged();
    onSessionChanged();
}

void SettingsPageController::leave() {
    m_lifetime.end();
    if (m_backup) m_backup->leave();
}

void SettingsPageController::show(const QString& text) {
    if (m_shell.services) m_shell.services->showMessage(text);
}

void SettingsPageController::copy(const QString& text) {
    if (m_shell.services) m_shell.services->copyText(text);
}

void SettingsPageController::onSessionChanged() {
    const std::optional<Session> session = m_scope->currentSession();
    const QString key = session ? session->userId + QLatin1Char('\n') + session->displayName + QLatin1Char('\n') +
                                      (session->hasAvatar ? QLatin1Char('1') : QLatin1Char('0'))
                                : QString();
    emit sessionChanged();
    if (key == m_sessionKey) return;
    const bool userChanged = key.section(QLatin1Char('\n'), 0, 0) != m_sessionKey.section(QLatin1Char('\n'), 0, 0);
    m_sessionKey = key;
    if (userChanged) {
        m_encryptionId.reset();
        m_link.reset();
        emit encryptionIdChanged();
        emit linkChanged();
        QCoro::connect(loadEncryptionId(), this, [] {});
        if (m_backup) m_backup->refreshStatus();
    }
    m_scope->me().invalidate();
    QCoro::connect(loadProfile(), this, [] {});
}

bool SettingsPageController::signedIn() const { return m_scope && m_scope->currentSession().has_value(); }

QString SettingsPageController::userId() const {
    const auto s = m_scope ? m_scope->currentSession() : std::nullopt;
    return s ? s->userId : QString();
}

QString SettingsPageController::displayName() const {
    const auto s = m_scope ? m_scope->currentSession() : std::nullopt;
    return s ? s->displayName : QString();
}

QString SettingsPageController::username() const {
    const auto s = m_scope ? m_scope->currentSession() : std::nullopt;
    return s ? s->username : QString();
}

bool SettingsPageController::hasPhoto() const {
    if (m_profile) return m_profile->hasAvatar;
    const auto s = m_scope ? m_scope->currentSession() : std::nullopt;
    return s && s->hasAvatar;
}

QString SettingsPageController::photoSubtitle() const {
    return hasPhoto() ? QStringLiteral("Tap to change or remove") : QStringLiteral("Add a photo others can see");
}

QVariantList SettingsPageController::bindings() const {
    QVariantList out;
    if (!m_profile) return out;
    for (const MeBinding& b : m_profile->bindings)
        out.append(QVariantMap{{QStringLiteral("title"), b.masked},
                               {QStringLiteral("subtitle"),
                                b.type == QLatin1String("phone") ? QStringLiteral("Phone") : QStringLiteral("Email")}});
    return out;
}

void SettingsPageController::setProfile(std::optional<MeProfile> profile) {
    m_profile = std::move(profile);
    std::vector<DeviceListModel::Row> rows;
    if (m_profile) {
        for (const DeviceInfo& d : m_profile->devices) {
            QString subtitle;
            if (d.current)
                subtitle = QStringLiteral("This device");
            else if (d.lastSeen)
                subtitle = QStringLiteral("Last seen ") + lastSeenLabel(*d.lastSeen);
            else
                subtitle = QStringLiteral("Not seen recently");
            rows.push_back({d.id, d.name, d.current, subtitle});
        }
    }
    m_devices.apply(std::move(rows));
}

bool SettingsPageController::cryptoReady() const { return m_scope && m_scope->cryptoEngine().isReady(); }

QString SettingsPageController::encryptionText() const {
    return cryptoReady() ? QStringLiteral("On — messages are end-to-end encrypted")
                         : QStringLiteral("Not ready yet — messages won’t send until it is");
}

ThemeModeController* SettingsPageController::themeMode() const {
    if (m_shell.themeMode) return m_shell.themeMode;
    return m_scope ? &m_scope->themeMode() : nullptr;
}

int SettingsPageController::themeIndex() const {
    ThemeModeController* mode = themeMode();
    if (!mode) return 0;
    switch (mode->mode()) {
    case ThemeModeController::Mode::Light:
        return 1;
    case ThemeModeController::Mode::Dark:
        return 2;
    default:
        return 0;
    }
}

QString SettingsPageController::themeSubtitle() const {
    switch (themeIndex()) {
    case 1:
        return QStringLiteral("Daylight steel");
    case 2:
        return QStringLiteral("Night sky");
    default:
        return QStringLiteral("Follow system");
    }
}

bool SettingsPageController::pushEnabled() const { return m_push && m_push->userEnabled(); }
bool SettingsPageController::pushBusy() const { return m_push && m_push->busy(); }

QString SettingsPageController::pushSubtitle() const {
    if (!pushEnabled()) return QStringLiteral("Off · alerts never include message text");
    if (m_push->permissionGranted()) return QStringLiteral("Permission on · waiting for Firebase token");
    return QStringLiteral("Tap to allow alerts · never includes message text");
}

QString SettingsPageController::lifetimeLabel(qint64 seconds) {
    if (seconds < 60) return QString::number(seconds) + QLatin1Char('s');
    return QString::number(std::lround(static_cast<double>(seconds) / 60.0)) + QStringLiteral(" min");
}

QString SettingsPageController::linkText() const {
    if (!m_link) return {};
    return QStringLiteral("On the new device, choose “Use a code from another device” and scan this QR. It expires in about ") +
           lifetimeLabel(m_link->expiresIn) + QStringLiteral(". Anyone with this code can add a device to your account.");
}

QString SettingsPageController::encryptionIdOf(const QByteArray& identityPublicKey) {
    return QString::fromLatin1(QCryptographicHash::hash(identityPublicKey, QCryptographicHash::Sha256).toBase64()).left(24);
}

QCoro::Task<void> SettingsPageController::loadProfile() {
    const auto alive = m_lifetime.ticket();
    ProviderScope* scope = m_scope;
    const std::uint64_t generation = m_profileGeneration.next();
    if (!scope->currentSession()) {
        setProfile(std::nullopt);
        m_bindingsState = Bindings::None;
        m_bindingsError.clear();
        emit profileChanged();
        co_return;
    }
    m_bindingsState = Bindings::Loading;
    emit profileChanged();
    std::optional<MeProfile> profile;
    std::exception_ptr failure;
    try {
        auto loading = scope->me().get();
        profile = co_await loading;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive || !m_profileGeneration.isCurrent(generation)) co_return;
    if (failure) {
        setProfile(std::nullopt);
        m_bindingsState = Bindings::Failed;
        m_bindingsError = friendlyError(failure);
    } else {
        setProfile(profile);
        m_bindingsError.clear();
        m_bindingsState = profile && !profile->bindings.isEmpty() ? Bindings::List : Bindings::None;
    }
    emit profileChanged();
}

QCoro::Task<void> SettingsPageController::loadEncryptionId() {
    const auto alive = m_lifetime.ticket();
    ProviderScope* scope = m_scope;
    if (!scope->currentSession()) co_return;
    std::optional<QString> id;
    try {
        auto reading = scope->identityKeystore().publicKeyBytes();
        const QByteArray key = co_await reading;
        id = encryptionIdOf(key);
    } catch (...) {
    }
    if (!alive || !id) co_return;
    m_encryptionId = id;
    emit encryptionIdChanged();
}

void SettingsPageController::editDisplayName() {
    if (!signedIn()) return;
    emit displayNameDialogRequested(displayName());
}

void SettingsPageController::openPhotoSheet() {
    if (!signedIn()) return;
    emit photoSheetRequested(hasPhoto());
}

void SettingsPageController::choosePhoto() { QCoro::connect(pickAndUploadPhoto(), this, [] {}); }

QCoro::Task<void> SettingsPageController::pickAndUploadPhoto() {
    const auto alive = m_lifetime.ticket();
    ProviderScope* scope = m_scope;
    ShellServices* services = m_shell.services;
    if (!scope || !services || !scope->currentSession()) co_return;
    std::exception_ptr failure;
    bool uploaded = false;
    try {
        auto picking = pickFilesIgnoringCancel(*services, ShellServices::FileType::Image);
        const std::optional<PickedFile> file = co_await picking;
        if (!alive || !file) co_return;
        if (file->bytes.isEmpty()) throw StateError(QStringLiteral("could not read image"));
        // The size first, then the kind.
        if (file->bytes.size() > kMaxPhotoBytes)
            throw StateError(QStringLiteral("Profile photo must be under ") + formatMb(kMaxPhotoBytes));
        // The bytes say what the picture is; a name can say anything. A picture of another kind is
        // told which kinds are taken.
        const std::optional<QString> type = imageContentType(file->bytes);
        if (!type) {
            const ImageKind kind = sniffImageKind(file->bytes);
            throw StateError(kind == ImageKind::Unknown ? QStringLiteral("could not read image")
                                                        : QStringLiteral("Use JPEG, PNG, or WebP"));
        }
        auto uploading = scope->session().uploadProfilePhoto(file->bytes, *type);
        co_await uploading;
        uploaded = true;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive) co_return;
    if (uploaded) {
        show(QStringLiteral("Profile photo updated"));
    } else if (failure && !isUserCancellation(failure)) {
        show(friendlyError(failure));
    }
}

void SettingsPageController::removePhoto() {
    if (!m_scope || !signedIn()) return;
    QCoro::connect(removePhotoNow(), this, [] {});
}

QCoro::Task<void> SettingsPageController::removePhotoNow() {
    const auto alive = m_lifetime.ticket();
    ProviderScope* scope = m_scope;
    std::exception_ptr failure;
    try {
        auto removing = scope->session().removeProfilePhoto();
        co_await removing;
    } catch (...) {
        failure = std::current_exception();
    }
    if (alive && failure) show(friendlyError(failure));
}

void SettingsPageController::copyUsername() {
    const QString name = username();
    if (name.isEmpty()) return;
    copy(name);
    show(QStringLiteral("Copied @") + name);
}

void SettingsPageController::go(const QString& location) {
    if (m_shell.navigate) m_shell.navigate(location);
}

void SettingsPageController::openLegal(const QString& location) {
    if (!m_shell.navigate) return;
    rememberLegalReturn(QStringLiteral("/settings"));
    m_shell.navigate(location);
}

void SettingsPageController::setThemeIndex(int index) {
    ThemeModeController* controller = themeMode();
    if (!controller) return;
    const ThemeModeController::Mode mode = index == 1   ? ThemeModeController::Mode::Light
                                           : index == 2 ? ThemeModeController::Mode::Dark
                                                        : ThemeModeController::Mode::System;
    controller->setMode(mode);
}

void SettingsPageController::setPushEnabled(bool on) {
    if (!m_push || pushBusy()) return;
    // A failure here shows nothing: the switch follows the stored state.
    QCoro::connect(m_push->setUserEnabled(on), this, [] {});
}

void SettingsPageController::linkDevice() {
    if (!signedIn()) return;
    QCoro::connect(requestLinkCode(), this, [] {});
}

QCoro::Task<void> SettingsPageController::requestLinkCode() {
    const auto alive = m_lifetime.ticket();
    ProviderScope* scope = m_scope;
    const std::optional<Session> session = scope->currentSession();
    if (!session) co_return;
    const std::uint64_t generation = m_linkGeneration.next();
    m_linking = true;
    emit linkChanged();
    std::optional<DeviceLinkCode> code;
    std::exception_ptr failure;
    try {
        auto creating = scope->apiClient().createDeviceLinkCode(*session);
        code = co_await creating;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive || !m_linkGeneration.isCurrent(generation)) co_return;
    m_linking = false;
    if (failure) {
        emit linkChanged();
        show(QStringLiteral("Couldn’t create a link code. ") + friendlyError(failure));
        co_return;
    }
    m_link = code;
    emit linkChanged();
    emit linkSheetRequested();
}

void SettingsPageController::copyLinkCode() {
    if (!m_link) return;
    copy(m_link->qrPayload);
    show(QStringLiteral("Link code copied"));
}

void SettingsPageController::askRevoke(const QString& deviceId) {
    if (!m_profile) return;
    for (const DeviceInfo& d : m_profile->devices) {
        if (d.id != deviceId || d.current) continue;
        emit revokeConfirmRequested(deviceId, QStringLiteral("Revoke “") + d.name + QStringLiteral("”? It will need to link again."));
        return;
    }
}

void SettingsPageController::revoke(const QString& deviceId) {
    if (!signedIn() || deviceId.isEmpty()) return;
    QCoro::connect(revokeDevice(deviceId), this, [] {});
}

QCoro::Task<void> SettingsPageController::revokeDevice(QString deviceId) {
    const auto alive = m_lifetime.ticket();
    ProviderScope* scope = m_scope;
    const std::optional<Session> session = scope->currentSession();
    if (!session) co_return;
    std::exception_ptr failure;
    try {
        auto revoking = scope->apiClient().revokeDevice(*session, deviceId);
        co_await revoking;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive) co_return;
    if (failure) {
        show(friendlyError(failure));
        co_return;
    }
    scope->me().invalidate();
    auto reloading = loadProfile();
    co_await reloading;
}

void SettingsPageController::copySupport() {
    if (m_shell.supportEmail.isEmpty()) return;
    copy(m_shell.supportEmail);
    show(QStringLiteral("Copied ") + m_shell.supportEmail);
}

void SettingsPageController::signOut() { QCoro::connect(signOutNow(), this, [] {}); }

QCoro::Task<void> SettingsPageController::signOutNow() {
    const auto alive = m_lifetime.ticket();
    ProviderScope* scope = m_scope;
    if (!scope) co_return;
    auto leaving = scope->session().signOut();
    co_await leaving;
    if (!alive) co_return;
    go(QStringLiteral("/auth"));
}

}  // namespace velmor
