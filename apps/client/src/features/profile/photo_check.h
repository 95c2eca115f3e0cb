#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace velmor {

// "image/png", "image/jpeg" or "image/webp" judged by the bytes (never by a file name); none for
// anything else.
std::optional<QString> imageContentType(const QByteArray& bytes);

constexpr qint64 kMaxPictureBytes = 2097152;

struct PictureCheck {
    // The content type to upload with; empty when refused.
    QString contentType;
    // The sentence shown when refused.
    QString problem;
};

// A picture chosen for upload: empty, too large, or not one of the three formats is refused.
PictureCheck checkPicture(const QByteArray& bytes);

}  // namespace velmor
