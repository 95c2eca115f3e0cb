#include "features/attachments/attachment_controller.h"

#include "features/attachments/attachment_pictures.h"
#include "features/chats/composer_controller.h"
#include "features/chats/conversation_model.h"
#include "features/common/screen_scope.h"
#include "providers/messaging_controller.h"
#include "providers/provider_scope.h"
#include "common/error_sentences.h"
#include "common/image_decoder.h"
#include "common/shell_services.h"
#include "velmor/domain/errors.h"

#include <QBuffer>
#include <QCoroFuture>
#include <QImageWriter>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>

#include <array>
#include <utility>

namespace velmor {

QString guessContentType(const QString& fileName) {
    static const std::array<std::pair<QLatin1String, QLatin1String>, 8> kTypes = {{
        {QLatin1String(".png"), QLatin1String("image/png")},
        {QLatin1String(".jpg"), QLatin1String("image/jpeg")},
        {QLatin1String(".jpeg"), QLatin1String("image/jpeg")},
        {QLatin1String(".gif"), QLatin1String("image/gif")},
        {QLatin1String(".webp"), QLatin1String("image/webp")},
        {QLatin1String(".bmp"), QLatin1String("image/bmp")},
        {QLatin1String(".pdf"), QLatin1String("application/pdf")},
        {QLatin1String(".txt"), QLatin1String("text/plain")},
    }};
    const QString lower = fileName.toLower();
    for (const auto& [ending, type] : kTypes) {
        if (lower.endsWith(ending)) return type;
    }
    return QStringLiteral("application/octet-stream");
}

QString attachmentComposeTitle(const QString& contentType, const QString& fileName) {
    const QString type = contentType.toLower();
    if (!type.startsWith(QLatin1String("image/"))) return QStringLiteral("Send file");
    if (type == QLatin1String("image/gif") || fileName.toLower().endsWith(QLatin1String(".gif")))
        return QStringLiteral("Send GIF");
    return QStringLiteral("Send photo");
}

std::optional<AttachmentThumbnail> makeAttachmentThumbnail(const QByteArray& bytes) {
    // Tall pictures keep their width; the bubble shows at most 280 by 240 of them.
    DecodedImage decoded = decodeImage(bytes, QSize(kThumbnailWidth, 3 * kThumbnailWidth));
    if (decoded.image.isNull()) return std::nullopt;
    QImage image = std::move(decoded.image);
    const int tallest = std::max(1, image.width() * kThumbnailHeight / kThumbnailWidth);
    if (image.height() > tallest) image = image.copy(0, (image.height() - tallest) / 2, image.width(), tallest);
    AttachmentThumbnail thumbnail;
    thumbnail.size = image.size();
    QBuffer buffer(&thumbnail.encoded);
    buffer.open(QIODevice::WriteOnly);
    const bool alpha = image.hasAlphaChannel();
    QImageWriter writer(&buffer, alpha ? QByteArrayLiteral("png") : QByteArrayLiteral("jpeg"));
    if (!alpha) writer.setQuality(85);
    if (!writer.write(image)) {
        thumbnail.encoded.clear();
        buffer.seek(0);
        QImageWriter png(&buffer, QByteArrayLiteral("png"));
        if (!png.write(image)) return std::nullopt;
    }
    return thumbnail;
}

namespace {

quint64 nextSerial() {
    static quint64 serial = 0;
    return ++serial;
}

QString pictureUrl(const QString& key) {
    return QStringLiteral("image://velmor/%1/%2")
        .arg(QLatin1String(attachment_pictures::kSourceName), QString::fromLatin1(QUrl::toPercentEncoding(key)));
}

}  // namespace

AttachmentController::AttachmentController(QObject* parent) : QObject(parent), m_serial(nextSerial()) {
    m_decoder.setMaxThreadCount(kPreviewDecodesAtOnce);
}

AttachmentController::AttachmentController(ProviderScope& scope, QObject* parent)
    : QObject(parent), m_scope(&scope), m_serial(nextSerial()) {
    m_decoder.setMaxThreadCount(kPreviewDecodesAtOnce);
}

AttachmentController::~AttachmentController() {
    m_lifetime.end();
    attachment_pictures::removeWithPrefix(pictureKey({}));
}

void AttachmentController::componentComplete() {
    if (!m_scope) m_scope = screenScopeOf(this);
}

void AttachmentController::setConversationId(const QString& id) {
    if (id == m_conversationId) return;
    m_conversationId = id;
    reset();
    emit conversationChanged();
}

void AttachmentController::setComposer(ComposerController* composer) {
    if (composer == m_composer) return;
    m_composer = composer;
    emit composerChanged();
}

void AttachmentController::setMessages(ConversationMessagesModel* messages) {
    if (messages == m_messages) return;
    m_messages = messages;
    emit messagesChanged();
}

void AttachmentController::setServices(ShellServices* services) {
    if (services == m_services) return;
    m_services = services;
    emit servicesChanged();
}

void AttachmentController::setSelecting(bool selecting) {
    if (selecting == m_selecting) return;
    m_selecting = selecting;
    emit selectingChanged();
}

void AttachmentController::leave() {
    m_lifetime.end();
    dropQueuedPreviews();
    attachment_pictures::removeWithPrefix(pictureKey({}));
}

void AttachmentController::reset() {
    // Steps still running for the previous conversation end with their tickets.
    m_lifetime.end();
    dropQueuedPreviews();
    attachment_pictures::removeWithPrefix(pictureKey({}));
    m_picking = false;
    const bool hadPreviews = !m_previews.isEmpty() || !m_previewsStarted.isEmpty();
    m_previews.clear();
    m_previewsStarted.clear();
    if (hadPreviews) {
        ++m_previewRevision;
        emit previewsChanged();
    }
    setComposeState(std::nullopt);
    if (m_viewer) {
        m_viewer.reset();
        emit viewerChanged();
    }
    setOpening({});
}

QString AttachmentController::pictureKey(const QString& part) const {
    return QString::number(m_serial) + QLatin1Char(':') + part;
}

QString AttachmentController::composeKey() const {
    return pictureKey(QStringLiteral("compose:") + QString::number(m_pictureGeneration));
}

QString AttachmentController::viewerKey() const {
    return pictureKey(QStringLiteral("viewer:") + QString::number(m_viewerGeneration));
}

void AttachmentController::showMessage(const QString& text) {
    if (m_services) m_services->showMessage(text);
}

std::optional<QByteArray> AttachmentController::payloadOf(const QString& messageId) const {
    // Every bubble asks; only attachment bubbles name a message.
    if (!m_messages || messageId.isEmpty()) return std::nullopt;
    for (const ConversationMessage& m : m_messages->stored()) {
        if (m.id == messageId) return m.payload;
    }
    return std::nullopt;
}

void AttachmentController::setOpening(const QString& messageId) {
    if (messageId == m_openingId) return;
    m_openingId = messageId;
    emit openingChanged();
}

void AttachmentController::setComposeState(std::optional<Compose> compose) {
    if (!compose && !m_compose) return;
    attachment_pictures::remove(composeKey());
    m_compose = std::move(compose);
    // A new pick gets a new address, so no picture cache shows the previous one.
    ++m_pictureGeneration;
    if (m_compose && composeIsImage()) attachment_pictures::put(composeKey(), m_compose->bytes);
    emit composeChanged();
}

QString AttachmentController::composeTitle() const {
    return m_compose ? attachmentComposeTitle(m_compose->contentType, m_compose->name) : QString();
}

bool AttachmentController::composeIsImage() const {
    return m_compose && m_compose->contentType.toLower().startsWith(QLatin1String("image/"));
}

QString AttachmentController::composePictureUrl() const {
    return composeIsImage() ? pictureUrl(composeKey()) : QString();
}

QString AttachmentController::viewerPictureUrl() const {
    return m_viewer ? pictureUrl(viewerKey()) : QString();
}

// --- Attach ---------------------------------------------------------------------------------

void AttachmentController::attach(bool gifsOnly) { QCoro::connect(attachNow(gifsOnly), this, [] {}); }

QCoro::Task<void> AttachmentController::attachNow(bool gifsOnly) {
    if (!m_composer || m_composer->sending() || m_picking || m_compose || !m_services) co_return;
    const auto alive = m_lifetime.ticket();
    m_picking = true;
    ShellServices& services = *m_services;
    QStringList extensions;
    if (gifsOnly) extensions = {QStringLiteral("gif"), QStringLiteral("webp")};
    try {
        auto picking = pickFilesIgnoringCancel(services, ShellServices::FileType::Any, extensions);
        const std::optional<PickedFile> picked = co_await picking;
        if (!alive) co_return;
        m_picking = false;
        if (!picked) co_return;
        if (picked->bytes.isEmpty()) throw StateError(QStringLiteral("could not read selected file"));
        Compose compose;
        compose.name = picked->name;
        compose.contentType = guessContentType(picked->name);
        compose.bytes = picked->bytes;
        setComposeState(std::move(compose));
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        if (!alive) co_return;
        m_picking = false;
        if (!isUserCancellation(failure)) showMessage(friendlyError(failure));
    }
}

void AttachmentController::cancelCompose() { setComposeState(std::nullopt); }

void AttachmentController::sendComposed(const QString& caption) {
    QCoro::connect(sendComposedNow(caption), this, [] {});
}

QCoro::Task<void> AttachmentController::sendComposedNow(QString caption) {
    if (!m_compose || !m_scope) co_return;
    const Compose compose = *m_compose;
    setComposeState(std::nullopt);
    const auto alive = m_lifetime.ticket();
    QPointer<ComposerController> composer = m_composer;
    const QString text = caption.trimmed();
    const std::optional<QString> sentCaption = text.isEmpty() ? std::nullopt : std::optional<QString>(text);
    if (composer) composer->setSending(true);
    try {
        auto sending = m_scope->messaging().sendAttachment(m_conversationId, compose.bytes, sentCaption,
                                                           compose.contentType, compose.name);
        co_await sending;
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        if (alive && !isUserCancellation(failure)) showMessage(friendlyError(failure));
    }
    if (!alive) co_return;
    if (composer) composer->setSending(false);
}

QVariantMap AttachmentController::describe(const QString& messageId) const {
    const std::optional<QByteArray> payload = payloadOf(messageId);
    const std::optional<MediaDescriptor> media = payload ? MediaDescriptor::tryParse(*payload) : std::nullopt;
    if (!media) return {};
    return {
        {QStringLiteral("isGif"), media->isGif()},
        {QStringLiteral("isImage"), media->isImage()},
        {QStringLiteral("fileName"), media->fileName},
        {QStringLiteral("caption"), media->caption.value_or(QString())},
    };
}

// --- Previews -------------------------------------------------------------------------------

void AttachmentController::ensurePreview(const QString& messageId) {
    if (!m_scope || m_previews.contains(messageId) || m_previewsStarted.contains(messageId)) return;
    const std::optional<QByteArray> payload = payloadOf(messageId);
    if (!payload) return;
    const std::optional<MediaDescriptor> media = MediaDescriptor::tryParse(*payload);
    if (!media || !media->isImage()) return;
    m_previewsStarted.insert(messageId);
    m_previewQueue.emplace_back(messageId, *payload);
    startQueuedPreviews();
}

void AttachmentController::startQueuedPreviews() {
    while (m_previewsLoading < kPreviewsAtOnce && !m_previewQueue.empty()) {
        auto [messageId, payload] = std::move(m_previewQueue.front());
        m_previewQueue.pop_front();
        ++m_previewsLoading;
        QCoro::connect(runQueuedPreview(std::move(messageId), std::move(payload)), this, [] {});
    }
}

QCoro::Task<void> AttachmentController::runQueuedPreview(QString messageId, QByteArray payload) {
    const auto alive = m_lifetime.ticket();
    co_await loadPreview(std::move(messageId), std::move(payload));
    // A reset emptied the queue and its count along with the tickets.
    if (!alive) co_return;
    --m_previewsLoading;
    startQueuedPreviews();
}

void AttachmentController::dropQueuedPreviews() {
    m_previewQueue.clear();
    m_previewsLoading = 0;
}

QCoro::Task<void> AttachmentController::loadPreview(QString messageId, QByteArray payload) {
    const auto alive = m_lifetime.ticket();
    std::optional<AttachmentThumbnail> thumbnail;
    try {
        auto opening = m_scope->messaging().openAttachment(payload);
        OpenedAttachment opened = co_await opening;
        if (!alive) co_return;
        // Only the thumbnail stays; the decrypted file goes with this step.
        QByteArray bytes = std::move(opened.bytes);
        QFuture<std::optional<AttachmentThumbnail>> making =
            QtConcurrent::run(&m_decoder, [bytes = std::move(bytes)] { return makeAttachmentThumbnail(bytes); });
        co_await making;
        thumbnail = making.result();
    } catch (...) {
        // A failed preview stays started, so it is not tried again while the screen lives.
        co_return;
    }
    if (!alive || !thumbnail) co_return;
    m_previewsStarted.remove(messageId);
    attachment_pictures::put(pictureKey(QStringLiteral("preview:") + messageId), thumbnail->encoded);
    m_previews.insert(messageId, std::move(*thumbnail));
    ++m_previewRevision;
    emit previewsChanged();
}

QString AttachmentController::previewUrl(const QString& messageId) const {
    if (!m_previews.contains(messageId)) return {};
    return pictureUrl(pictureKey(QStringLiteral("preview:") + messageId));
}

QSize AttachmentController::previewSize(const QString& messageId) const {
    const auto it = m_previews.constFind(messageId);
    return it == m_previews.constEnd() ? QSize() : it->size;
}

// --- Open -----------------------------------------------------------------------------------

void AttachmentController::open(const QString& messageId) { QCoro::connect(openNow(messageId), this, [] {}); }

QCoro::Task<void> AttachmentController::openNow(QString messageId) {
    if (m_selecting || !m_openingId.isEmpty() || !m_scope) co_return;
    const std::optional<QByteArray> payload = payloadOf(messageId);
    if (!payload || !MediaDescriptor::tryParse(*payload)) co_return;
    const auto alive = m_lifetime.ticket();
    setOpening(messageId);
    try {
        auto opening = m_scope->messaging().openAttachment(*payload);
        OpenedAttachment opened = co_await opening;
        if (!alive) co_return;
        if (opened.isImage()) {
            // The viewer holds the picture until it closes; closing ends this opening.
            ++m_viewerGeneration;
            attachment_pictures::put(viewerKey(), opened.bytes);
            m_viewer = std::move(opened);
            emit viewerChanged();
            co_return;
        }
        const QString folder = m_services ? m_services->standardFolder(ShellServices::Folder::Documents) : QString();
        auto saving = m_scope->messaging().saveAttachmentToDocuments(std::move(opened), folder);
        const QString path = co_await saving;
        if (!alive) co_return;
        showMessage(QStringLiteral("Saved to ") + path);
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        if (!alive) co_return;
        if (!isUserCancellation(failure))
            showMessage(QStringLiteral("Could not open attachment: ") + failureText(failure));
    }
    setOpening({});
}

void AttachmentController::closeViewer() {
    if (!m_viewer) return;
    attachment_pictures::remove(viewerKey());
    m_viewer.reset();
    emit viewerChanged();
    setOpening({});
}

}  // namespace velmor
