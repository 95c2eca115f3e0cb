#include "features/profile/photo_check.h"

#include "common/size_label.h"
#include "common/image_decoder.h"

namespace velmor {

std::optional<QString> imageContentType(const QByteArray& bytes) {
    switch (sniffImageKind(bytes)) {
    case ImageKind::Png: return QStringLiteral("image/png");
    case ImageKind::Jpeg: return QStringLiteral("image/jpeg");
    case ImageKind::Webp: return QStringLiteral("image/webp");
    default: return std::nullopt;
    }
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
