#pragma once

#include <QString>

#include <optional>

namespace velmor {

// The signed-in device. `deviceToken` is the bearer token: never show or print it.
struct Session {
    QString userId;
    QString username;
    QString displayName;
    QString deviceId;
    QString deviceToken;
    bool hasAvatar = false;

    Session copyWith(std::optional<QString> newDisplayName = std::nullopt,
                     std::optional<bool> newHasAvatar = std::nullopt) const {
        Session s = *this;
        if (newDisplayName) s.displayName = *newDisplayName;
        if (newHasAvatar) s.hasAvatar = *newHasAvatar;
        return s;
    }
    bool operator==(const Session&) const = default;
};

}  // namespace velmor
