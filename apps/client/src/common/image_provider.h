#pragma once

#include "common/image_decoder.h"

#include <QByteArray>
#include <QCoroTask>
#include <QMutex>
#include <QQuickAsyncImageProvider>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace velmor {

// Where the bytes of one kind of picture come from (a person's avatar, a conversation's picture,
// an attachment preview), by key. Called and awaited on the UI thread; none or a failure shows
// no picture.
using ImageBytesSource = std::function<QCoro::Task<std::optional<QByteArray>>(const QString& key)>;

// The sources by name, shared between the UI thread and the image provider's thread. Cleared
// when the objects the sources read go away.
class ImageSourceTable {
public:
    void add(const QString& name, ImageBytesSource source);
    ImageBytesSource find(const QString& name) const;
    void clear();

private:
    mutable QMutex m_mutex;
    std::map<QString, ImageBytesSource> m_sources;
};

// What one image URL asks for: image://velmor/<source>/<key>[/<options>], the key
// percent-encoded, the options comma-separated: fit=cover|contain, shape=circle|rounded,
// radius=<corner as a fraction of the side>, valign=<−1…1>.
struct ImageRequest {
    QString source;
    QString key;
    ImageFit fit;
};
std::optional<ImageRequest> parseImageId(const QString& id);

// The one image provider of the application ("velmor"): fetches the bytes from their source on
// the UI thread, decodes them with decodeImage on a small pool of its own, at the size drawn.
inline constexpr int kProviderDecodesAtOnce = 2;
class VelmorImageProvider final : public QQuickAsyncImageProvider {
public:
    static constexpr const char* kName = "velmor";
    explicit VelmorImageProvider(std::shared_ptr<ImageSourceTable> sources);
    QQuickImageResponse* requestImageResponse(const QString& id, const QSize& requestedSize) override;

private:
    std::shared_ptr<ImageSourceTable> m_sources;
};

}  // namespace velmor
