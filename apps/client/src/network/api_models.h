#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace velmor {

struct MeBinding {
    QString type;
    QString masked;
    bool operator==(const MeBinding&) const = default;
};

struct DeviceInfo {
    QString id;
    QString name = QStringLiteral("device");
    bool current = false;
    std::optional<QDateTime> lastSeen;  // UTC
    bool operator==(const DeviceInfo&) const = default;
};

// The highest upload limit taken from the service: the limit also bounds every media answer read.
inline constexpr qint64 kMaxUploadLimitBytes = 256LL * 1024 * 1024;

struct MeProfile {
    QString displayName;
    QList<MeBinding> bindings;
    QList<DeviceInfo> devices;
    bool hasAvatar = false;
    qint64 maxUploadBytes = 0;
};

struct UserSearchHit {
    QString id;
    QString username;
    QString displayName;
    bool operator==(const UserSearchHit&) const = default;
};

struct AuthConfig {
    bool allowOpenRegister = false;
    bool oauthEnabled = false;
    bool phoneOtp = false;
    QStringList oauthProviders;
};

struct AuthStartResult {
    QString challengeId;
    std::optional<QString> devCode;
};

struct AuthVerifyResult {
    QString accountProof;
};

struct MediaUploadIntent {
    QString mediaId;
};

struct BackupUploadIntent {
    QString backupId;
};

struct BackupListItem {
    QString backupId;
    QString status;
    std::optional<qint64> sizeBytes;
    std::optional<QDateTime> createdAt;
};

struct DeviceLinkCode {
    QString qrPayload;
    qint64 expiresIn = 300;  // seconds
};

}  // namespace velmor
