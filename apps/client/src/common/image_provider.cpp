/*
 * Serves pictures to Qt Quick asynchronously, from an image id to a decoded image. The id is
 * parsed and its source looked up on the thread that requests the picture; the source coroutine
 * then runs on the application's thread, and the decode on a small pool. ResponseState joins these
 * threads: the response, the queued call and the coroutine all hold it, so it outlives whichever
 * goes first. Its done flag lets one outcome through, and a response that was cancelled or
 * destroyed makes the remaining steps stop early.
 */
#include "common/image_provider.h"

#include <QCoreApplication>
#include <QCoroFuture>
#include <QMutexLocker>
#include <QQuickTextureFactory>
#include <QThreadPool>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>

namespace velmor {

void ImageSourceTable::add(const QString& name, ImageBytesSource source) {
    QMutexLocker lock(&m_mutex);
    m_sources[name] = std::move(source);
}

// Returns a copy, so the caller runs the source without holding the lock and a later clear() can't
// pull it away mid-call. An unknown name gives an empty function, which must be tested before it
// is called.
ImageBytesSource ImageSourceTable::find(const QString& name) const {
    QMutexLocker lock(&m_mutex);
    const auto it = m_sources.find(name);
    return it == m_sources.end() ? ImageBytesSource() : it->second;
}

void ImageSourceTable::clear() {
    QMutexLocker lock(&m_mutex);
    m_sources.clear();
}

// Splits on slashes before percent-decoding, so a key may itself contain an encoded slash:
// "avatar/a%2Fb/fit=cover,radius=0.25" gives source "avatar", key "a/b", Cover and 0.25. One bad
// option refuses the whole id rather than being skipped.
std::optional<ImageRequest> parseImageId(const QString& id) {
    const QStringList parts = id.split(QLatin1Char('/'));
    if (parts.size() < 2 || parts.size() > 3 || parts.at(0).isEmpty() || parts.at(1).isEmpty()) return std::nullopt;
    ImageRequest request;
    request.source = parts.at(0);
    request.key = QUrl::fromPercentEncoding(parts.at(1).toUtf8());
    if (parts.size() == 3) {
        for (const QString& option : parts.at(2).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            const qsizetype eq = option.indexOf(QLatin1Char('='));
            // Refuses an option without an equals sign (-1) and one with an empty name (0).
            if (eq <= 0) return std::nullopt;
            const QString name = option.left(eq);
            const QString value = option.mid(eq + 1);
            bool ok = true;
            if (name == QLatin1String("fit")) {
                if (value == QLatin1String("cover")) request.fit.mode = ImageFit::Mode::Cover;
                else if (value == QLatin1String("contain")) request.fit.mode = ImageFit::Mode::Contain;
                else ok = false;
            } else if (name == QLatin1String("shape")) {
                if (value == QLatin1String("circle")) request.fit.shape = ImageFit::Shape::Circle;
                else if (value == QLatin1String("rounded")) request.fit.shape = ImageFit::Shape::RoundedSquare;
                else if (value == QLatin1String("none")) request.fit.shape = ImageFit::Shape::None;
                else ok = false;
            } else if (name == QLatin1String("radius")) {
                request.fit.cornerFraction = value.toDouble(&ok);
            } else if (name == QLatin1String("valign")) {
                request.fit.verticalAlignment = value.toDouble(&ok);
            } else {
                ok = false;
            }
            if (!ok) return std::nullopt;
        }
    }
    return request;
}

namespace {

// The reader thread owns the response and deletes it only after `finished`; the UI thread fills
// it through this state, whose lock also keeps the response alive while it is being finished.
struct ResponseState {
    // Guards every field below. The response pointer turns null when the response is destroyed,
    // and done goes from false to true once.
    QMutex mutex;
    QQuickImageResponse* response = nullptr;
    bool done = false;
    QImage image;
    QString error;
};

class PictureResponse final : public QQuickImageResponse {
public:
    PictureResponse() : m_state(std::make_shared<ResponseState>()) { m_state->response = this; }
    // Waits for a finish() in progress on another thread; later calls find the null pointer and do
    // nothing.
    ~PictureResponse() override {
        QMutexLocker lock(&m_state->mutex);
        m_state->response = nullptr;
    }
    std::shared_ptr<ResponseState> state() const { return m_state; }

    QQuickTextureFactory* textureFactory() const override {
        QMutexLocker lock(&m_state->mutex);
        return QQuickTextureFactory::textureFactoryForImage(m_state->image);
    }
    QString errorString() const override {
        QMutexLocker lock(&m_state->mutex);
        return m_state->error;
    }
    void cancel() override {
        {
            QMutexLocker lock(&m_state->mutex);
            if (m_state->done) return;
            m_state->done = true;
            m_state->error = QStringLiteral("cancelled");
        }
        // Emitted after the inner scope has released the mutex, which isn't recursive: a directly
        // connected slot may call errorString() or textureFactory(), and both lock it.
        emit finished();
    }

    // Whichever of finish() and cancel() sets done first decides the outcome; the later one
    // changes nothing and emits nothing.
    static void finish(const std::shared_ptr<ResponseState>& state, QImage image, QString error) {
        QMutexLocker lock(&state->mutex);
        if (!state->response || state->done) return;
        state->done = true;
        state->image = std::move(image);
        state->error = std::move(error);
        emit state->response->finished();  // queued to the reader thread
    }

private:
    std::shared_ptr<ResponseState> m_state;
};

// Avatars, conversation pictures and the viewer's picture decode here, two at a time, never on
// the global pool where every core could be decoding a peer's picture at once.
QThreadPool& decodePool() {
    // Created once, on first use, and not deleted: a QThreadPool's destructor would wait for its
    // running decodes at exit.
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool;
        p->setMaxThreadCount(kProviderDecodesAtOnce);
        return p;
    }();
    return *pool;
}

// A snapshot for skipping needless work. The answer can change as soon as the lock is released, so
// finish() tests the same condition again.
bool stillWanted(const std::shared_ptr<ResponseState>& state) {
    QMutexLocker lock(&state->mutex);
    return state->response && !state->done;
}

// Takes everything by value because the caller drops the returned task: the coroutine frame must
// own what it uses after the first suspension.
QCoro::Task<void> load(ImageBytesSource source, ImageRequest request, QSize size, std::shared_ptr<ResponseState> state) {
    std::optional<QByteArray> bytes;
    try {
        auto task = source(request.key);
        bytes = co_await task;
    } catch (const std::exception&) {
        // A source that throws a standard exception is treated as one without a picture.
        bytes.reset();
    }
    if (!stillWanted(state)) co_return;
    if (!bytes || bytes->isEmpty()) {
        // No picture is no fault: an empty image, which the view shows as nothing.
        PictureResponse::finish(state, QImage(), QString());
        co_return;
    }
    const QByteArray data = *bytes;
    const ImageFit fit = request.fit;
    // The worker gets its own copies of the arguments, with the bytes shared by reference count.
    // Awaiting the future frees the UI thread meanwhile, and result() below doesn't block because
    // the decode has ended.
    QFuture<DecodedImage> decoding = QtConcurrent::run(&decodePool(), [data, size, fit] { return decodeImage(data, size, fit); });
    co_await decoding;
    DecodedImage decoded = decoding.result();
    PictureResponse::finish(state, std::move(decoded.image), std::move(decoded.error));
}

}  // namespace

VelmorImageProvider::VelmorImageProvider(std::shared_ptr<ImageSourceTable> sources) : m_sources(std::move(sources)) {}

QQuickImageResponse* VelmorImageProvider::requestImageResponse(const QString& id, const QSize& requestedSize) {
    auto* response = new PictureResponse;
    std::shared_ptr<ResponseState> state = response->state();
    const std::optional<ImageRequest> request = parseImageId(id);
    // A malformed id, a missing table and an unknown name all end as an empty source, refused
    // below before it could be called.
    ImageBytesSource source = request && m_sources ? m_sources->find(request->source) : ImageBytesSource();
    if (!request || !source) {
        PictureResponse::finish(state, QImage(), QStringLiteral("unknown picture"));
        return response;
    }
    // The sources run on the UI thread, where the application's objects live.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [source = std::move(source), request = *request, requestedSize, state]() mutable {
            // The request may have been cancelled while this call sat in the event queue; its
            // source is then not asked at all.
            if (!stillWanted(state)) return;
            load(std::move(source), std::move(request), requestedSize, state);
        },
        Qt::QueuedConnection);
    // Handed back while the load is still pending; Qt Quick owns it from here and learns of the
    // end through finished().
    return response;
}

}  // namespace velmor
