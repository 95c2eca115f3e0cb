#pragma once

#include "features/chats/composer_controller.h"
#include "features/chats/conversation_model.h"
#include "conversations/message_payload.h"
#include "common/screen_lifetime.h"
#include "common/shell_services.h"

#include <QByteArray>
#include <QCoroTask>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QSet>
#include <QSize>
#include <QString>
#include <QThreadPool>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <deque>
#include <optional>
#include <utility>

namespace velmor {

class ProviderScope;

// The content type a picked file is sent with, by the ending of its name.
QString guessContentType(const QString& fileName);
// The compose dialog's title: "Send GIF", "Send photo" or "Send file".
QString attachmentComposeTitle(const QString& contentType, const QString& fileName);

// A preview as the bubble keeps it: a small re-encoded picture, never the attachment's own bytes.
struct AttachmentThumbnail {
    QByteArray encoded;
    QSize size;
};
// The thumbnail of a received picture, decoded only by the application's image decoder (the kind
// judged by the bytes); none when it does not decode. Safe on any thread.
std::optional<AttachmentThumbnail> makeAttachmentThumbnail(const QByteArray& bytes);
// The largest side a thumbnail is kept at (twice the bubble's 280 by 240).
inline constexpr int kThumbnailWidth = 560;
inline constexpr int kThumbnailHeight = 480;
// Previews being fetched at once on one screen, and decoded at once (each decode is held to the
// decoder's budget, so one screen never spends more than this many budgets on pictures).
inline constexpr int kPreviewsAtOnce = 2;
inline constexpr int kPreviewDecodesAtOnce = 1;

// The attachments of one conversation screen: the attach flow with its compose dialog, the image
// previews of the bubbles (once per message while the screen lives), opening an attachment in the
// viewer or saving it to the documents folder.
class AttachmentController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QString conversationId READ conversationId WRITE setConversationId NOTIFY conversationChanged)
    Q_PROPERTY(velmor::ComposerController* composer READ composer WRITE setComposer NOTIFY composerChanged)
    Q_PROPERTY(velmor::ConversationMessagesModel* messages READ messages WRITE setMessages NOTIFY messagesChanged)
    Q_PROPERTY(velmor::ShellServices* services READ services WRITE setServices NOTIFY servicesChanged)
    Q_PROPERTY(bool selecting READ selecting WRITE setSelecting NOTIFY selectingChanged)
    Q_PROPERTY(QString openingId READ openingId NOTIFY openingChanged)
    Q_PROPERTY(int previewRevision READ previewRevision NOTIFY previewsChanged)
    Q_PROPERTY(bool composing READ composing NOTIFY composeChanged)
    Q_PROPERTY(QString composeTitle READ composeTitle NOTIFY composeChanged)
    Q_PROPERTY(QString composeName READ composeName NOTIFY composeChanged)
    Q_PROPERTY(QString composeContentType READ composeContentType NOTIFY composeChanged)
    Q_PROPERTY(bool composeIsImage READ composeIsImage NOTIFY composeChanged)
    Q_PROPERTY(QString composePictureUrl READ composePictureUrl NOTIFY composeChanged)
    Q_PROPERTY(bool viewing READ viewing NOTIFY viewerChanged)
    Q_PROPERTY(QString viewerName READ viewerName NOTIFY viewerChanged)
    Q_PROPERTY(QString viewerPictureUrl READ viewerPictureUrl NOTIFY viewerChanged)

public:
    explicit AttachmentController(QObject* parent = nullptr);
    AttachmentController(ProviderScope& scope, QObject* parent = nullptr);
    ~AttachmentController() override;

    void classBegin() override {}
    void componentComplete() override;

    QString conversationId() const { return m_conversationId; }
    // Another conversation starts afresh: no previews, no dialog, nothing being opened.
    void setConversationId(const QString& id);
    ComposerController* composer() const { return m_composer; }
    void setComposer(ComposerController* composer);
    ConversationMessagesModel* messages() const { return m_messages; }
    void setMessages(ConversationMessagesModel* messages);
    ShellServices* services() const { return m_services; }
    void setServices(ShellServices* services);
    bool selecting() const { return m_selecting; }
    void setSelecting(bool selecting);

    QString openingId() const { return m_openingId; }
    int previewRevision() const { return m_previewRevision; }
    bool composing() const { return m_compose.has_value(); }
    QString composeTitle() const;
    QString composeName() const { return m_compose ? m_compose->name : QString(); }
    QString composeContentType() const { return m_compose ? m_compose->contentType : QString(); }
    bool composeIsImage() const;
    QString composePictureUrl() const;
    bool viewing() const { return m_viewer.has_value(); }
    QString viewerName() const { return m_viewer ? m_viewer->fileName : QString(); }
    QString viewerPictureUrl() const;

    // Picks a file (with `gifsOnly`: .gif and .webp only) and asks for the compose dialog.
    Q_INVOKABLE void attach(bool gifsOnly = false);
    QCoro::Task<void> attachNow(bool gifsOnly);
    // The compose dialog's answer: Send with the caption as typed, or Cancel.
    Q_INVOKABLE void sendComposed(const QString& caption);
    QCoro::Task<void> sendComposedNow(QString caption);
    Q_INVOKABLE void cancelCompose();

    // What a bubble shows of a message's attachment: isGif, isImage, fileName, caption.
    Q_INVOKABLE QVariantMap describe(const QString& messageId) const;
    // A bubble of an image attachment was drawn: its preview loads once while the screen lives.
    Q_INVOKABLE void ensurePreview(const QString& messageId);
    QCoro::Task<void> loadPreview(QString messageId, QByteArray payload);
    // Previews asked for and not yet started, waiting for a place in the screen's queue.
    int previewsWaiting() const { return int(m_previewQueue.size()); }
    // Previews of the queue being fetched or decoded now.
    int previewsLoading() const { return m_previewsLoading; }
    Q_INVOKABLE bool hasPreview(const QString& messageId) const { return m_previews.contains(messageId); }
    Q_INVOKABLE bool previewStarted(const QString& messageId) const { return m_previewsStarted.contains(messageId); }
    // The image URL of a preview, empty when there is none.
    Q_INVOKABLE QString previewUrl(const QString& messageId) const;
    Q_INVOKABLE QSize previewSize(const QString& messageId) const;

    // A tap on an attachment's body: an image opens in the viewer, any other file is saved.
    Q_INVOKABLE void open(const QString& messageId);
    QCoro::Task<void> openNow(QString messageId);
    Q_INVOKABLE void closeViewer();

    // The screen went away while the controller lives on.
    Q_INVOKABLE void leave();

signals:
    void conversationChanged();
    void composerChanged();
    void messagesChanged();
    void servicesChanged();
    void selectingChanged();
    void openingChanged();
    void previewsChanged();
    void composeChanged();
    void viewerChanged();

private:
    struct Compose {
        QString name;
        QString contentType;
        QByteArray bytes;
    };
    void reset();
    void showMessage(const QString& text);
    QString pictureKey(const QString& part) const;
    QString composeKey() const;
    QString viewerKey() const;
    std::optional<QByteArray> payloadOf(const QString& messageId) const;
    void setOpening(const QString& messageId);
    void setComposeState(std::optional<Compose> compose);
    void startQueuedPreviews();
    QCoro::Task<void> runQueuedPreview(QString messageId, QByteArray payload);
    void dropQueuedPreviews();

    ProviderScope* m_scope = nullptr;
    QString m_conversationId;
    QPointer<ComposerController> m_composer;
    QPointer<ConversationMessagesModel> m_messages;
    QPointer<ShellServices> m_services;
    bool m_selecting = false;
    bool m_picking = false;
    std::optional<Compose> m_compose;
    std::optional<OpenedAttachment> m_viewer;
    QString m_openingId;
    QHash<QString, AttachmentThumbnail> m_previews;
    QSet<QString> m_previewsStarted;
    std::deque<std::pair<QString, QByteArray>> m_previewQueue;
    int m_previewsLoading = 0;
    // The screen's own decoding thread: a peer's pictures never take more of the machine.
    QThreadPool m_decoder;
    int m_previewRevision = 0;
    quint64 m_pictureGeneration = 0;
    quint64 m_viewerGeneration = 0;
    const quint64 m_serial;
    ScreenLifetime m_lifetime;
};

}  // namespace velmor
