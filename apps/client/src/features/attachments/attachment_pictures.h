#pragma once

#include "common/image_provider.h"

#include <QByteArray>
#include <QString>

namespace velmor {

// The pictures of the attachment screens (bubble thumbnails, the compose dialog's file, the viewer's
// picture) by key, for the image provider's source "attachment". UI thread only; each screen puts
// its own and takes them out when it lets them go.
namespace attachment_pictures {

inline constexpr const char* kSourceName = "attachment";

void put(const QString& key, QByteArray bytes);
void remove(const QString& key);
// Every picture whose key begins with `prefix` (one screen's).
void removeWithPrefix(const QString& prefix);
bool contains(const QString& key);
// The source to register under kSourceName.
ImageBytesSource source();

}  // namespace attachment_pictures

}  // namespace velmor
