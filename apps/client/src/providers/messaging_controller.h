#pragma once

#include "data/local/local_rows.h"
#include "conversations/message_payload.h"
#include "network/session.h"
#include "velmor/crypto/crypto_engine.h"
#include "velmor/domain/envelope.h"
#include "velmor/domain/errors.h"
#include "velmor/domain/serial_queue.h"
#include "velmor/domain/text.h"
#include "velmor/mesh/identity_beacon.h"

#include <QByteArray>
#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace velmor {

class AppDatabase;
class BleMeshTransport;
class CloudTransport;
class MutableNearbyDiscovery;
class PeriodicTimer;
class ProviderScope;

// What the screens watch of the messaging engine.
struct MessagingState {
    bool connected = false;
    std::optional<QString> lastError;

    // Keeps `connected`; the error becomes none when `clearError`, else the given one.
    MessagingState copyWith(std::optional<QString> error = std::nullopt, bool clearError = false) const {
        MessagingState s = *this;
        s.lastError = clearError ? std::nullopt : error;
        return s;
    }
    bool operator==(const MessagingState&) const = default;
};

// An attachment over the upload limit; nothing was sent.
class AttachmentTooLargeError : public VelmorError {
public:
    AttachmentTooLargeError(qint64 size, qint64 limit);
    qint64 size() const { return m_size; }
    qint64 limit() const { return m_limit; }

private:
    qint64 m_size;
    qint64 m_limit;
};

// The messaging engine of the scope: seals, routes, stores and opens messages over the cloud and
// the nearby mesh. Reaches the other services through the scope at use time. UI thread only.
class MessagingController : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool connected READ connected NOTIFY stateChanged)
    Q_PROPERTY(QString lastError READ lastErrorText NOTIFY stateChanged)
public:
    explicit MessagingController(ProviderScope& scope, QObject* parent = nullptr);
    ~MessagingController() override;

    const MessagingState& state() const { return m_state; }
    bool connected() const { return m_state.connected; }
    QString lastErrorText() const { return m_state.lastError.value_or(QString()); }

    // Starts the cloud side for `session` (stopping a run before).
    QCoro::Task<void> start(Session session);
    // Stops the cloud side; the mesh attachment stays.
    QCoro::Task<void> stop();

    // Between a start and the next stop.
    bool isStarted() const { return m_started; }
    // The session of the current run.
    const std::optional<Session>& runSession() const { return m_runSession; }
    // The current cloud transport (none while stopped); typing and receipts go through it.
    CloudTransport* cloudTransport() const { return m_cloud.get(); }

    // --- Sending -----------------------------------------------------------------------------
    QCoro::Task<void> sendText(QString conversationId, QString text, std::optional<MessageQuote> quote = std::nullopt);
    QCoro::Task<void> sendSticker(QString conversationId, QString packId, QString stickerId);
    QCoro::Task<void> sendAttachment(QString conversationId, QByteArray bytes, std::optional<QString> caption,
                                     QString contentType, QString fileName);
    QCoro::Task<void> editMessage(QString conversationId, QString messageId, QString newText);
    QCoro::Task<void> unsendMessage(QString conversationId, QString messageId);
    bool isPeerNearby(const QString& userId) const;
    bool nearbyActive() const;

    // --- Receiving ---------------------------------------------------------------------------
    // Appends one envelope to the incoming chain; the task is that envelope's step.
    QCoro::Task<void> enqueuePersist(IncomingEnvelope envelope);
    // Feeds the conversation's envelopes that are missing or failed here through the chain.
    QCoro::Task<void> syncThread(QString conversationId);

    // --- Outbox ------------------------------------------------------------------------------
    QCoro::Task<void> flushNearbyOutbox();

    // --- Conversations -----------------------------------------------------------------------
    QCoro::Task<void> refreshConversations();
    QCoro::Task<QString> startDm(QString username);
    QCoro::Task<QString> startGroup(QStringList memberUsernames, QString title);
    QCoro::Task<QString> startChannel(QStringList memberUsernames, QString title);
    QCoro::Task<void> renameConversation(QString conversationId, QString title);
    QCoro::Task<void> uploadConversationPhoto(QString conversationId, QByteArray bytes, QString contentType);
    QCoro::Task<void> removeConversationPhoto(QString conversationId);
    QCoro::Task<void> hideMessagesLocally(QStringList messageIds);
    QCoro::Task<int> sweepExpiredMessages(QString conversationId);
    QCoro::Task<OpenedAttachment> openAttachment(QByteArray payload);
    // Writes a new file into `velmor_media` of `documentsFolder` (empty: the user's documents folder),
    // under a name cleaned by cleanAttachmentName ("name (1).ext" when taken); never anywhere else,
    // never through a link, never over an existing file.
    QCoro::Task<QString> saveAttachmentToDocuments(OpenedAttachment attachment, QString documentsFolder = {});
    QCoro::Task<QString> startNearbyDm(QString displayName, QString userId, QString username);
    QCoro::Task<void> attachNearby(MutableNearbyDiscovery* discovery, IdentityBeacon beacon, BleMeshTransport* transport);
    QCoro::Task<void> detachNearby();

signals:
    void stateChanged();
    // The incoming chain's batch in flight has ended.
    void batchEnded();
    // A mesh-only chat now lives under its cloud conversation, with its messages.
    void conversationMoved(const QString& from, const QString& to);

protected:
    void publish(const MessagingState& state);
    ProviderScope& scope() const { return m_scope; }

private:
    struct Road;

    // Send path.
    QCoro::Task<QByteArray> outgoingTextBytes(QString conversationId, QString text, std::optional<MessageQuote> quote);
    std::optional<qint64> disappearExpireUnix(const QString& conversationId) const;
    QCoro::Task<void> deliverPlaintext(QString conversationId, QByteArray plaintext, bool echoLocal);
    QCoro::Task<void> echoThenCloudSend(QString messageId, Envelope envelope, QByteArray plaintext, bool echoLocal);
    // The same for a mesh-only one-to-one chat: posted under its cloud conversation.
    QCoro::Task<void> echoThenRemappedCloudSend(QString messageId, Envelope envelope, QByteArray plaintext,
                                                bool echoLocal, LocalConversation row);
    QCoro::Task<void> echoOutgoing(Envelope envelope, QByteArray plaintext);
    QCoro::Task<void> tryCloudSend(QString messageId, Envelope envelope, bool echoed, bool keepOnRefusal = false);
    QCoro::Task<void> ensureDmSession(std::optional<LocalConversation> row);
    QCoro::Task<void> assertCanPost(QString conversationId, std::optional<LocalConversation> row);
    QCoro::Task<void> assertNotBlocked(QString username, std::optional<QString> userId);
    QCoro::Task<void> assertNotBlockedPeer(std::optional<LocalConversation> row);
    QCoro::Task<void> distributeSenderKey(QString conversationId);
    QCoro::Task<QString> keepNewGroupLike(Session session, OrderedJson answer, QString type, QString title);
    QCoro::Task<void> clearPendingUpload(QString messageId);
    QCoro::Task<void> touchConversation(QString conversationId, QDateTime at);
    QCoro::Task<void> setTransportHint(QString conversationId, QString hint);

    // Incoming chain (messaging_incoming.cpp).
    struct IncomingStep;
    struct IncomingBatch;
    struct DmContext;
    void startDraining();
    // At destruction: the queued envelopes' steps fail without being handled.
    void releaseIncoming();
    // At a stop: completes once the envelopes queued now, and the batch in flight, have been handled.
    QCoro::Task<void> finishIncoming();
    QCoro::Task<void> drainIncoming();
    QCoro::Task<void> runBatch(std::vector<std::shared_ptr<IncomingStep>> steps);
    QCoro::Task<void> prefetch(IncomingBatch& batch);
    QCoro::Task<void> openRun(IncomingBatch& batch);
    QCoro::Task<void> persistOpened(IncomingBatch& batch, std::shared_ptr<IncomingStep> step);
    QCoro::Task<void> finishDm(IncomingBatch& batch, DmContext context, crypto::DmOpened opened);
    QCoro::Task<void> flush(IncomingBatch& batch);
    QCoro::Task<std::optional<bool>> messageState(IncomingBatch& batch, QString id);
    QCoro::Task<std::optional<LocalConversation>> conversationRow(IncomingBatch& batch, QString id);
    void enqueueDetached(const IncomingEnvelope& envelope);

    // Outbox.
    QCoro::Task<QString> remapNearbyConversationToCloud(LocalConversation row);
    void startOutboxTimer();
    void runOutboxDetached();

    // Connection callback of the current transport.
    void onCloudConnected(CloudTransport* transport, bool connected);
    void onIdentityBeacon(const IdentityBeacon& beacon);

    bool cloudStarted() const;
    bool meshStarted() const;
    QString newMessageId() const;

    ProviderScope& m_scope;
    MessagingState m_state;
    bool m_started = false;
    std::optional<Session> m_runSession;

    std::unique_ptr<CloudTransport> m_cloud;
    QMetaObject::Connection m_cloudSubscription;
    QPointer<BleMeshTransport> m_mesh;
    QMetaObject::Connection m_meshSubscription;
    QMetaObject::Connection m_beaconSubscription;
    QPointer<MutableNearbyDiscovery> m_discovery;
    std::unique_ptr<PeriodicTimer> m_beaconTimer;
    std::unique_ptr<PeriodicTimer> m_outboxTimer;
    // The incoming chain: one envelope at a time, in arrival order, for the controller's whole life.
    // Queued envelopes are handled in batches whose writes go in one transaction; the chain's turn
    // is held for each batch.
    SerialQueue m_persistChain;
    std::deque<std::shared_ptr<IncomingStep>> m_incoming;
    bool m_draining = false;
    bool m_batchRunning = false;
    // A stop has seen what was queued before it handled: no new batch starts until the next start.
    bool m_chainHeld = false;
    // "conversation|member" pairs that already hold the own sender key of the conversation.
    std::set<QString> m_distributedSenderKeys;
    // What the expiry sweeps have already read.
    PayloadExpiryMemo m_expiryMemo;
    // An unsend's rewrite of its row and an outbox run's last look at a row before posting it take
    // turns; the unsend claims its message from its call until the rewrite is committed. So a run
    // posts a sealed original only when no unsend of it came before the post.
    SerialQueue m_outboxTurn;
    std::map<QString, int> m_unsendClaims;
};

// A file name from a peer made safe as one path component: the characters that Windows refuses and
// every path separator become "_", so do NUL and control characters; white space at the ends goes;
// nothing left (or "." / "..") becomes "attachment.bin"; longer than `maxBytes` of UTF-8 it is cut
// between characters, keeping a short extension.
QString cleanAttachmentName(const QString& fileName, int maxBytes = 255);

}  // namespace velmor
