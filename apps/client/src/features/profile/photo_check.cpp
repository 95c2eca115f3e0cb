#include "features/profile/photo_check.h"

#include "providers/size_label.h"

namespace velmor {

std::optional<QString> imageContentType(const QByteArray& bytes) {
    if (bytes.startsWith(QByteArrayLiteral("\x89PNG\r\n\x1a\n"))) return QStringLiteral("image/png");
    if (bytes.startsWith(QByteArrayLiteral("\xFF\xD8\xFF"))) return QStringLiteral("image/jpeg");
    if (bytes.size() >= 12 && bytes.startsWith("RIFF") && bytes.mid(8, 4) == "WEBP") return QStringLiteral("image/webp");
    return std::nullopt;
}

PictureCheck checkPicture(const QByteArray& bytes) {
    if (bytes.isEmpty()) return {QString(), QStringLiteral("could not read image")};
    if (bytes.size() > kMaxPictureBytes)
        return {QString(), QStringLiteral("Picture must be under ") + formatMb(kMaxPictureBytes)};
    const std::optional<QString> type = imageContentType(bytes);
    if (!type) return {QString(), QStringLiteral("Use JPEG, PNG, or WebP")};
    return {*type, QString()};
}

}  // namespace velmor
