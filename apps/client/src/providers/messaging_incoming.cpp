// The incoming chain of the messaging engine and the thread sync that feeds it.

#include "crypto/database_session_store.h"
#include "data/local/app_database.h"
#include "providers/nearby_identity.h"
#include "network/api_client.h"
#include "providers/crypto_engine_controller.h"
#include "providers/messaging_controller.h"
#include "providers/provider_scope.h"
#include "transport/cloud_transport.h"
#include "velmor/crypto/sender_key_distribution.h"
#include "velmor/crypto/sender_keys.h"
#include "velmor/crypto/signal_engine.h"
#include "velmor/mesh/nearby_discovery.h"
#include "velmor/signal/errors.h"

#include <QCoroSignal>
#include <QSet>
#include <QUuid>

#include <algorithm>
#include <coroutine>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <exception>
#include <utility>

namespace velmor {

namespace {

// Queues incoming envelopes, opens them in batches and stores the resulting messages, conversation
// changes and session advances in shared transactions. An envelope enters through enqueuePersist,
// drainIncoming takes it from m_incoming in order, and runBatch either leaves it in the batch's
// run for openRun or sends it through persistOpened. finishDm turns each opening result into
// queued writes, which flush commits. syncThread feeds the same queue with the envelopes the
// service lists for a conversation. Code that goes on after a suspension checks a QPointer first,
// because the controller may be gone by then.
QCoro::Task<void> dropFailure(QCoro::Task<void> task) {
    try {
        co_await task;
    } catch (...) {
    }
}

// A conversation with no row counts as one-to-one here, so callers that must treat unknown
// conversations differently look at the envelope's type as well.
bool isGroupLike(const std::optional<LocalConversation>& row) {
    return row && (row->type == QLatin1String("group") || row->type == QLatin1String("channel"));
}

// Folds an empty string into "no value", so that callers have one test for a missing peer id or
// username.
std::optional<QString> nonEmpty(const std::optional<QString>& v) {
    if (!v || v->isEmpty()) return std::nullopt;
    return v;
}

// "created_at" of a listed envelope; a text without a zone is local time.
std::optional<QDateTime> parseCreatedAt(const QString& text) {
    // The form with milliseconds is tried first and the plain ISO form second; a text that fits
    // neither gives no value, and syncThread then skips the entry.
    QDateTime t = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!t.isValid()) t = QDateTime::fromString(text, Qt::ISODate);
    if (!t.isValid()) return std::nullopt;
    return t.toUTC();
}

}  // namespace

namespace {

// Envelopes handled together at most; their rows, conversation changes and session advances are
// written in one transaction.
constexpr std::size_t kBatchBound = 256;
// Unopened packets that wait at most per mesh sender without a chat; the older ones go.
constexpr std::size_t kHeldPerUnknownSender = 8;

// Envelopes waiting at most before the cloud socket is no longer read (one read of the socket may
// still add what it holds), and the count at which it is read again.
constexpr std::size_t kQueuePauseAt = 2048;
constexpr std::size_t kQueueResumeAt = 512;

// The end of one queued envelope's handling, awaited by whoever queued it.
struct StepCompletion {
    // Set before the waiter is resumed, so an awaiter that comes later sees it in await_ready and
    // does not suspend.
    bool done = false;
    std::exception_ptr failure;
    // There is room for one waiter: a second coroutine suspending on the same completion would
    // overwrite the first handle.
    std::coroutine_handle<> waiter;

    void complete(std::exception_ptr error) {
        // The first call wins; a later one changes neither the outcome nor the waiter.
        if (done) return;
        done = true;
        failure = std::move(error);
        // The handle is taken out before resume, because resume runs the waiter at once, inside
        // this call, and the waiter may drop its share of this object.
        if (auto h = std::exchange(waiter, {})) h.resume();
    }
};

// Awaits a completion; copies (QCoro's await_transform makes some) share it.
struct AwaitCompletion {
    std::shared_ptr<StepCompletion> completion;
    // Draining can finish an envelope before its queuer gets to await it; then there is nothing to
    // suspend for and await_resume reports the outcome directly.
    bool await_ready() const { return completion->done; }
    void await_suspend(std::coroutine_handle<> h) { completion->waiter = h; }
    void await_resume() const {
        if (completion->failure) std::rethrow_exception(completion->failure);
    }
};

// A batch's transaction failed: nothing of it was stored.
struct BatchFailed {
    std::exception_ptr error;
};

crypto::IdentityChangePolicy policyFor(bool fromMesh) {
    // Mesh sender ids are nobody's word: a changed identity is taken only from the cloud.
    return fromMesh ? crypto::IdentityChangePolicy::refuse : crypto::IdentityChangePolicy::accept;
}

// A placeholder for a group known only by its id: a fixed title and no peer, since a group has no
// single other side.
LocalConversationsCompanion groupRow(const QString& conversationId) {
    LocalConversationsCompanion row = LocalConversationsCompanion::insert(conversationId, QStringLiteral("group"));
    row.title = std::optional<QString>(QStringLiteral("Group"));
    row.peerUserId = std::optional<QString>();
    row.peerUsername = std::optional<QString>();
    return row;
}

// Moves the conversation's updatedAt to the envelope's time. It is an update, so a conversation
// without a row stays without one.
void touch(AppDatabase& db, Transaction& tx, const QString& conversationId, const QDateTime& at) {
    if (conversationId.isEmpty()) return;
    LocalConversationsCompanion change;
    change.updatedAt = at;
    db.localConversations.update(tx, LocalConversationsTable::id.eq(conversationId), change);
}

// An edit or unsend whose target is the control's conversation's message from the same device.
void applyControl(AppDatabase& db, Transaction& tx, const QByteArray& plaintext, const QString& conversationId,
                  const QString& senderDeviceId) {
    // The caller must have checked isAppliedControl on this plaintext: the target id and the kind
    // are dereferenced below without a test.
    const PayloadView control(plaintext);
    const std::optional<QString> targetId = MessageActions::controlTargetId(control);
    const std::optional<QString> kind = MessageActions::controlType(control);
    // All three parts must match, so a device can change its own messages in this conversation and
    // no others. The same condition is used again for the update.
    const SqlCondition where = LocalMessagesTable::id.eq(*targetId) &&
                               LocalMessagesTable::conversationId.eq(conversationId) &&
                               LocalMessagesTable::senderDeviceId.eq(senderDeviceId);
    const std::vector<LocalMessage> targets = db.localMessages.select(tx, SqlSelect().where(where).limit(1));
    // A control whose target is not stored has no effect and is not kept for later.
    if (targets.empty()) return;
    const LocalMessage& target = targets.front();
    LocalMessagesCompanion change;
    if (*kind == QLatin1String("unsend")) {
        // The row stays in place with a tombstone as its payload, so its id is still known and the
        // same envelope arriving again is not stored as new.
        change.payload = MessageActions::encodeUnsentTombstone();
    } else if (*kind == QLatin1String("edit")) {
        const QString body = MessageActions::controlBody(control).value_or(QString()).trimmed();
        const PayloadView old(target.payload);
        // An edit is ignored when its body is blank after trimming, when the target was already
        // unsent, or when the target is a media message; an edit therefore cannot bring back an
        // unsent text.
        if (body.isEmpty() || MessageActions::isUnsent(old) || MediaDescriptor::tryParse(old)) return;
        change.payload = MessageActions::encodeEditedBody(old, body);
    } else {
        return;
    }
    db.localMessages.update(tx, where, change);
}

// The local line that says the peer's identity changed, written with the first message under the
// new one and in its transaction: an earlier row at the same time, so it stands right above it.
std::function<void(Transaction&)> safetyNumberChangedLine(AppDatabase& db, const QString& conversationId,
                                                          const QDateTime& at) {
    LocalMessagesCompanion line = LocalMessagesCompanion::insert(
        QStringLiteral("local:") + QUuid::createUuid().toString(QUuid::WithoutBraces), conversationId, QString(),
        LocalNotice::encodeSafetyNumberChanged(), at);
    line.decryptFailed = false;
    line.isOutgoing = false;
    return [&db, line](Transaction& tx) { db.localMessages.insert(tx, line); };
}

// A control the receiver applies (or consumes): it names a target and a kind.
bool isAppliedControl(const QByteArray& plaintext) {
    // The kind's value is not checked: a control of an unknown kind also counts, so it is consumed
    // by applyControl without effect instead of being stored as a message.
    const PayloadView control(plaintext);
    return MessageActions::isControl(control) && MessageActions::controlTargetId(control) &&
           MessageActions::controlType(control);
}

}  // namespace

struct MessagingController::IncomingStep {
    enum class State { pending, queued, stored, failed };
    IncomingEnvelope incoming;
    State state = State::pending;
    // Its batch's transaction failed: it is handled again in a batch of its own.
    bool alone = false;
    // One of too many unopened packets of a mesh sender without a chat: it goes unstored.
    bool dropped = false;
    std::exception_ptr failure;
    // Shared with the awaiting coroutine, so the outcome can be read even after the step itself is
    // released.
    std::shared_ptr<StepCompletion> completion = std::make_shared<StepCompletion>();
};

// A one-to-one envelope ready to open: where it goes and whose session opens it.
struct MessagingController::DmContext {
    std::shared_ptr<IncomingStep> step;
    QString conversationId;
    QString openingUserId;
    std::optional<LocalConversation> row;
    bool fromMesh = false;
    // Opened by the group service: its plaintext is never taken for a sender-key distribution.
    bool groupRoad = false;
    // The identity a first message may carry (over the mesh).
    crypto::FirstIdentity firstIdentity{};
    // A mesh sender without a conversation: the row written once one of their messages opened.
    std::optional<LocalConversationsCompanion> newRow{};
};

// The envelopes handled together, what they read (with the batch's own changes applied) and what
// they will write.
struct MessagingController::IncomingBatch {
    std::vector<std::shared_ptr<IncomingStep>> steps;
    // The engine that dm was begun on, kept so that openRun notices when the current engine is a
    // different one.
    std::shared_ptr<crypto::CryptoEngine> engine;
    std::unique_ptr<crypto::DmOpenBatch> dm;
    // One-to-one envelopes waiting to be opened together, in order.
    std::vector<DmContext> run;
    // Run in this order inside flush's transaction, so a later envelope's control finds a message
    // queued before it.
    std::vector<std::function<void(Transaction&)>> ops;
    // Message id: no row, or whether the row failed to open.
    std::map<QString, std::optional<bool>> messages;
    // An id with an empty value was looked up and has no row; an id that is absent was not looked
    // up yet.
    std::map<QString, std::optional<LocalConversation>> conversations;
    // Conversations an unstored change touches in a way not followed here: read after a flush.
    std::set<QString> dirty;

    // A second envelope with the same id must not join the run: the first one's result is not in
    // messages until finishDm has run.
    bool runHolds(const QString& id) const {
        return std::any_of(run.begin(), run.end(), [&](const DmContext& c) { return c.step->incoming.envelope.id == id; });
    }
    // An empty op means the envelope is consumed without writing anything. Its step still becomes
    // queued, so the next flush settles it.
    void queue(IncomingStep& step, std::function<void(Transaction&)> op) {
        if (op) ops.push_back(std::move(op));
        step.state = IncomingStep::State::queued;
    }
    // Mirrors in the cached row what the queued update will do in the database. A missing or
    // unread row is left alone, as the update changes nothing for a missing one and an unread one
    // is read later.
    void touched(const QString& conversationId, const QDateTime& at, std::optional<QString> hint = std::nullopt) {
        auto it = conversations.find(conversationId);
        if (it == conversations.end() || !it->second) return;
        it->second->updatedAt = at;
        if (hint) it->second->transportHint = *hint;
    }
};

// For callers that do not wait: a failure is swallowed here, since nobody is left to receive it.
void MessagingController::enqueueDetached(const IncomingEnvelope& envelope) {
    auto step = dropFailure(enqueuePersist(envelope));
    Q_UNUSED(step);
}

QCoro::Task<void> MessagingController::enqueuePersist(IncomingEnvelope envelope) {
    auto step = std::make_shared<IncomingStep>();
    step->incoming = std::move(envelope);
    AwaitCompletion completion{step->completion};
    m_incoming.push_back(std::move(step));
    if (m_incoming.size() >= kQueuePauseAt && m_cloud) m_cloud->pauseReading();
    startDraining();
    co_await completion;
}

void MessagingController::releaseIncoming() {
    // Nothing of these was stored: whoever queued them must not take them for handled.
    std::deque<std::shared_ptr<IncomingStep>> left = std::exchange(m_incoming, {});
    for (const auto& step : left)
        step->completion->complete(std::make_exception_ptr(StateError(QStringLiteral("messaging stopped"))));
}

QCoro::Task<void> MessagingController::finishIncoming() {
    QPointer<MessagingController> self(this);
    std::vector<std::shared_ptr<StepCompletion>> left;
    for (const auto& step : m_incoming) left.push_back(step->completion);
    const auto settled = [&left] {
        return std::all_of(left.begin(), left.end(), [](const auto& c) { return c->done; });
    };
    // Envelopes queued after this point do not hold the stop up: once those before it are handled,
    // no new batch starts (they wait for the next start), and only the batch in flight is waited for.
    while (!settled()) {
        co_await qCoro(this, &MessagingController::batchEnded);
        if (!self) co_return;
    }
    m_chainHeld = true;
    while (m_batchRunning) {
        co_await qCoro(this, &MessagingController::batchEnded);
        if (!self) co_return;
    }
}

// Keeps one drain at a time, which preserves the order of the queue. An envelope queued while it
// runs is picked up by the loop in drainIncoming.
void MessagingController::startDraining() {
    if (m_draining) return;
    m_draining = true;
    auto draining = drainIncoming();
    Q_UNUSED(draining);
}

QCoro::Task<void> MessagingController::drainIncoming() {
    QPointer<MessagingController> self(this);
    bool flooded = false;
    while (!m_incoming.empty()) {
        SerialQueue::Guard turn = co_await m_persistChain.acquire();
        if (!self) co_return;
        if (m_incoming.empty()) break;  // a stop released them meanwhile
        if (m_chainHeld) break;         // a stop holds the rest for the next start
        if (m_incoming.size() >= kQueuePauseAt) flooded = true;
        std::vector<std::shared_ptr<IncomingStep>> steps;
        const std::size_t bound = m_incoming.front()->alone ? 1 : kBatchBound;
        while (!m_incoming.empty() && steps.size() < bound && (steps.empty() || !m_incoming.front()->alone)) {
            steps.push_back(std::move(m_incoming.front()));
            m_incoming.pop_front();
        }
        if (m_incoming.size() <= kQueueResumeAt && m_cloud) m_cloud->resumeReading();
        m_batchRunning = true;
        try {
            auto running = runBatch(std::move(steps));
            co_await running;
        } catch (...) {
            // runBatch settles every step itself.
        }
        if (!self) co_return;
        m_batchRunning = false;
        emit batchEnded();
    }
    // A flood leaves the queue's blocks behind: given back now that it is empty, and after a full
    // queue the allocator's free pages too (glibc keeps them otherwise).
    if (m_incoming.empty()) std::deque<std::shared_ptr<IncomingStep>>().swap(m_incoming);
#if defined(__GLIBC__)
    if (flooded) malloc_trim(0);
#else
    Q_UNUSED(flooded);
#endif
    if (m_cloud) m_cloud->resumeReading();
    m_draining = false;
}

QCoro::Task<void> MessagingController::runBatch(std::vector<std::shared_ptr<IncomingStep>> steps) {
    QPointer<MessagingController> self(this);
    IncomingBatch batch;
    batch.steps = std::move(steps);
    bool gone = false;
    try {
        try {
            auto reading = prefetch(batch);
            co_await reading;
        } catch (...) {
            // Each envelope reads what it needs itself.
        }
        if (!self) {
            gone = true;
        } else {
            for (const std::shared_ptr<IncomingStep>& step : batch.steps) {
                const Envelope& env = step->incoming.envelope;
                // The common case waits to be opened with the envelopes next to it.
                if (step->incoming.transport == TransportKind::cloud && env.type == EnvelopeType::dm &&
                    !batch.runHolds(env.id)) {
                    const QString conversationId = env.conversationId.value_or(QString());
                    const auto message = batch.messages.find(env.id);
                    const auto row = batch.conversations.find(conversationId);
                    const std::optional<Session> session = m_scope.currentSession();
                    if (!conversationId.isEmpty() && message != batch.messages.end() &&
                        !(message->second && !*message->second) && !(session && env.senderDeviceId == session->deviceId) &&
                        !batch.dirty.contains(conversationId) && row != batch.conversations.end() && row->second &&
                        !isGroupLike(row->second) && nonEmpty(row->second->peerUserId)) {
                        batch.run.push_back(DmContext{step, conversationId, *row->second->peerUserId, row->second, false});
                        continue;
                    }
                }
                auto opening = openRun(batch);
                co_await opening;
                if (!self) break;
                try {
                    auto handling = persistOpened(batch, step);
                    co_await handling;
                } catch (const BatchFailed&) {
                    throw;
                } catch (...) {
                    step->state = IncomingStep::State::failed;
                    step->failure = std::current_exception();
                }
                if (!self) break;
            }
            if (self) {
                auto opening = openRun(batch);
                co_await opening;
            }
            if (self) {
                auto flushing = flush(batch);
                co_await flushing;
            }
            gone = !self;
        }
    } catch (const BatchFailed& failed) {
        // Nothing since the last flush was stored. Alone, each envelope of that transaction gets its
        // own; one that was alone already has failed.
        std::vector<IncomingStep*> members;
        for (const auto& step : batch.steps)
            if (step->state == IncomingStep::State::queued) members.push_back(step.get());
        for (IncomingStep* member : members) {
            if (members.size() == 1) {
                member->state = IncomingStep::State::failed;
                member->failure = failed.error;
            } else {
                member->state = IncomingStep::State::pending;
                member->alone = true;
            }
        }
        if (self)
            for (auto it = batch.steps.rbegin(); it != batch.steps.rend(); ++it)
                if ((*it)->state == IncomingStep::State::pending) m_incoming.push_front(*it);
        gone = !self;
    } catch (...) {
        // Not expected: whatever was not stored fails with it, and the chain goes on.
        for (const auto& step : batch.steps)
            if (step->state == IncomingStep::State::pending || step->state == IncomingStep::State::queued) {
                step->state = IncomingStep::State::failed;
                step->failure = std::current_exception();
            }
        gone = !self;
    }
    if (batch.dm) batch.dm->abandoned();
    for (const auto& step : batch.steps) {
        if (!gone && step->state == IncomingStep::State::pending) continue;  // queued again
        if (gone && step->state != IncomingStep::State::stored && step->state != IncomingStep::State::failed) {
            // The controller went before this envelope was stored.
            step->completion->complete(std::make_exception_ptr(StateError(QStringLiteral("messaging stopped"))));
            continue;
        }
        step->completion->complete(step->state == IncomingStep::State::failed ? step->failure : nullptr);
    }
}

// Reads the batch's message states and conversation rows in one go. It only fills the caches: if
// it fails, messageState and conversationRow query for each envelope.
QCoro::Task<void> MessagingController::prefetch(IncomingBatch& batch) {
    AppDatabase& db = m_scope.database();
    std::vector<QString> ids, conversationIds;
    for (const auto& step : batch.steps) {
        const Envelope& env = step->incoming.envelope;
        ids.push_back(env.id);
        // A mesh envelope's conversation id is left out, since persistOpened chooses the
        // conversation for those itself.
        if (step->incoming.transport == TransportKind::cloud && env.conversationId && !env.conversationId->isEmpty())
            conversationIds.push_back(*env.conversationId);
    }
    using Found = std::pair<SqlResult, std::vector<LocalConversation>>;
    std::function<Found(Transaction&)> read = [&db, ids, conversationIds](Transaction& tx) {
        SqlParams params;
        QStringList marks;
        for (const QString& id : ids) {
            params.emplace_back(id);
            marks << QStringLiteral("?");
        }
        // One arg() call fills %1 in both places. Two ids give "IN (?,?)", with the ids themselves
        // bound as parameters rather than put into the text.
        const QString sql = QStringLiteral("SELECT %1, %2 FROM %3 WHERE %1 IN (%4)")
                                .arg(LocalMessagesTable::id.name.quoted(), LocalMessagesTable::decryptFailed.name.quoted(),
                                     LocalMessagesTable::tableName.quoted(), marks.join(QLatin1Char(',')));
        SqlResult messages = ids.empty() ? SqlResult() : tx.select(sql, params);
        std::vector<LocalConversation> rows;
        if (!conversationIds.empty())
            rows = db.localConversations.select(tx, SqlSelect().where(LocalConversationsTable::id.isIn(conversationIds)));
        return Found(std::move(messages), std::move(rows));
    };
    auto reading = db.run<Found>(std::move(read), false);
    const Found found = co_await reading;
    // Every id is first entered as having no row, then the rows found overwrite that. Without this
    // step a new message would look like one that was not looked up and could not take the common
    // way in runBatch.
    for (const QString& id : ids) batch.messages.emplace(id, std::nullopt);
    for (std::size_t i = 0; i < found.first.size(); ++i) {
        const auto& values = found.first.values(i);
        const QString id = SqlCodec<QString>::decode(values.at(0), QStringLiteral("local_messages.id"));
        batch.messages[id] = SqlCodec<bool>::decode(values.at(1), QStringLiteral("local_messages.decrypt_failed"));
    }
    for (const QString& id : conversationIds) batch.conversations.emplace(id, std::nullopt);
    for (const LocalConversation& row : found.second) batch.conversations[row.id] = row;
}

// Gives no value for no row, false for a readable row and true for one that failed to open. A miss
// is remembered too, so the id is queried once per batch.
QCoro::Task<std::optional<bool>> MessagingController::messageState(IncomingBatch& batch, QString id) {
    if (auto it = batch.messages.find(id); it != batch.messages.end()) co_return std::optional<bool>(it->second);
    auto reading = m_scope.database().localMessages.selectByKey(id);
    const std::optional<LocalMessage> row = co_await reading;
    std::optional<bool> state;
    if (row) state = row->decryptFailed;
    batch.messages[id] = state;
    co_return state;
}

QCoro::Task<std::optional<LocalConversation>> MessagingController::conversationRow(IncomingBatch& batch, QString id) {
    QPointer<MessagingController> self(this);
    // A queued write may create or change this row in a way the cache does not show, so it has to
    // be stored before the row is read.
    if (batch.dirty.contains(id)) {
        auto flushing = flush(batch);
        co_await flushing;
        // There is no row to return once the controller is gone. The throw ends the handling of
        // this envelope, and runBatch then stops its loop.
        if (!self) throw StateError(QStringLiteral("messaging stopped"));
    }
    if (auto it = batch.conversations.find(id); it != batch.conversations.end())
        co_return std::optional<LocalConversation>(it->second);
    auto reading = m_scope.database().localConversations.selectByKey(id);
    std::optional<LocalConversation> row = co_await reading;
    batch.conversations[id] = row;
    co_return row;
}

QCoro::Task<void> MessagingController::flush(IncomingBatch& batch) {
    AppDatabase& db = m_scope.database();
    std::vector<crypto::SessionWrite> sessions;
    if (batch.dm) sessions = batch.dm->sessionWrites();
    std::vector<std::function<void(Transaction&)>> ops = std::exchange(batch.ops, {});
    if (!ops.empty() || !sessions.empty()) {
        // The messages and the session advances that opened them: together or not at all.
        std::function<void(Transaction&)> store = [&db, ops = std::move(ops), sessions](Transaction& tx) {
            for (const auto& op : ops) op(tx);
            for (const crypto::SessionWrite& write : sessions) DatabaseSessionStore::writeSession(db, tx, write);
        };
        // A batch that must end (it used a pre-key or met a new identity) has the vault drop the used
        // one-time pre-key once this commit is in: the commit must outlive a power cut first, or the
        // message comes again without its key.
        const AppDatabase::Durability durability =
            batch.dm && batch.dm->mustEnd() ? AppDatabase::Durability::atCommit : AppDatabase::Durability::eventually;
        std::exception_ptr failure;
        try {
            auto storing = db.run<void>(std::move(store), true, durability);
            co_await storing;
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            if (batch.dm) batch.dm->abandoned();
            batch.dm.reset();
            throw BatchFailed{failure};
        }
    }
    if (batch.dm) {
        auto committing = batch.dm->committed();
        co_await committing;
        batch.dm.reset();
    }
    for (const auto& step : batch.steps)
        if (step->state == IncomingStep::State::queued) step->state = IncomingStep::State::stored;
    for (const QString& id : batch.dirty) batch.conversations.erase(id);
    batch.dirty.clear();
}

QCoro::Task<void> MessagingController::openRun(IncomingBatch& batch) {
    QPointer<MessagingController> self(this);
    while (!batch.run.empty()) {
        std::shared_ptr<crypto::CryptoEngine> engine = m_scope.cryptoEngine().state();
        if (!engine) throw StateError(QStringLiteral("messaging not ready"));
        if (batch.dm && batch.engine != engine) {
            auto flushing = flush(batch);
            co_await flushing;
            if (!self) co_return;
        }
        if (!batch.dm) {
            batch.engine = engine;
            auto beginning = engine->beginOpenBatch();
            batch.dm = co_await beginning;
            if (!self) co_return;
        }
        std::vector<crypto::DmOpening> openings;
        openings.reserve(batch.run.size());
        for (const DmContext& c : batch.run)
            openings.push_back(
                crypto::DmOpening{c.step->incoming.envelope, c.openingUserId, policyFor(c.fromMesh), c.firstIdentity});
        std::vector<crypto::DmOpened> results;
        // An open ends at the message that brings a changed identity: the last one of its results.
        QSet<QString> identityChanged;
        const QMetaObject::Connection watching =
            connect(&m_scope.cryptoEngine(), &CryptoEngineController::peerIdentityChanged, this,
                    [&identityChanged](const QString& userId) { identityChanged.insert(userId); });
        try {
            auto opening = batch.dm->open(std::move(openings));
            results = co_await opening;
        } catch (...) {
            results.clear();
            results.push_back(crypto::DmOpened{std::nullopt, std::current_exception()});
        }
        QObject::disconnect(watching);
        if (!self) co_return;
        std::vector<DmContext> opened(std::make_move_iterator(batch.run.begin()),
                                      std::make_move_iterator(batch.run.begin() + qsizetype(results.size())));
        batch.run.erase(batch.run.begin(), batch.run.begin() + qsizetype(results.size()));
        if (!opened.empty() && !results.back().failure && identityChanged.contains(opened.back().openingUserId))
            batch.ops.push_back(safetyNumberChangedLine(m_scope.database(), opened.back().conversationId,
                                                        opened.back().step->incoming.envelope.createdAt));
        for (std::size_t i = 0; i < opened.size(); ++i) {
            auto finishing = finishDm(batch, std::move(opened[i]), std::move(results[i]));
            co_await finishing;
            if (!self) co_return;
        }
        if (batch.dm && batch.dm->mustEnd()) {
            auto flushing = flush(batch);
            co_await flushing;
            if (!self) co_return;
        }
    }
}

namespace {

// What the message of an opened (or failed) envelope writes: its row, or the control it carries.
struct OpenedMessage {
    // The plaintext, or the ciphertext as received when failed is set; empty when the envelope had
    // been opened before.
    QByteArray payload;
    bool failed = false;
    bool alreadyOpened = false;
};

}  // namespace

QCoro::Task<void> MessagingController::finishDm(IncomingBatch& batch, DmContext context, crypto::DmOpened opened) {
    QPointer<MessagingController> self(this);
    IncomingStep& step = *context.step;
    const Envelope& env = step.incoming.envelope;
    AppDatabase& db = m_scope.database();
    OpenedMessage result;
    if (opened.failure) {
        try {
            std::rethrow_exception(opened.failure);
        } catch (const signal::DuplicateMessageError&) {
            // Opened before: its message, control or key was handled then.
            result.alreadyOpened = true;
        } catch (...) {
            result.failed = true;
            result.payload = env.ciphertext;
        }
    } else {
        result.payload = std::move(*opened.plaintext);
        const auto distribution = context.groupRoad ? std::nullopt : crypto::SenderKeyDistribution::tryParse(result.payload);
        if (distribution) {
            if (distribution->userId != context.openingUserId || distribution->deviceId != env.senderDeviceId) {
                batch.queue(step, {});
                co_return;
            }
            bool installed = false;
            try {
                auto installing = m_scope.groupMessageService().installPeerKey(
                    distribution->groupId, distribution->keyBlob, distribution->deviceId, distribution->userId);
                co_await installing;
                installed = true;
            } catch (...) {
                result.failed = true;
                result.payload = env.ciphertext;
            }
            if (!self) co_return;
            if (installed) {
                const QString groupId = distribution->groupId;
                batch.queue(step, [&db, groupId](Transaction& tx) {
                    if (!db.localConversations.selectByKey(tx, groupId)) db.localConversations.insertOnConflictUpdate(tx, groupRow(groupId));
                });
                batch.conversations.erase(groupId);
                batch.dirty.insert(groupId);
                co_return;
            }
        }
    }
    // Mesh packets name their sender unchecked: one that does not open is dropped, never stored (a
    // real one also travels through the cloud outbox).
    if (result.failed && context.fromMesh) {
        batch.queue(step, {});
        co_return;
    }
    // Only this device writes local notices: a message shaped like one is not stored.
    if (!result.failed && !result.alreadyOpened && LocalNotice::isNotice(PayloadView(result.payload))) {
        batch.queue(step, {});
        co_return;
    }
    const QString conversationId = context.conversationId;
    const QDateTime at = env.createdAt;
    if (!result.alreadyOpened) {
        if (!result.failed && isAppliedControl(result.payload)) {
            batch.queue(step, [&db, payload = result.payload, conversationId, device = env.senderDeviceId, at](Transaction& tx) {
                applyControl(db, tx, payload, conversationId, device);
                touch(db, tx, conversationId, at);
            });
            batch.touched(conversationId, at);
            co_return;
        }
        if (context.newRow) {
            // The first message of a mesh sender opened: now their conversation exists.
            batch.queue(step, [&db, row = *context.newRow, conversationId](Transaction& tx) {
                if (!db.localConversations.selectByKey(tx, conversationId)) db.localConversations.insertOnConflictUpdate(tx, row);
            });
            batch.conversations.erase(conversationId);
            batch.dirty.insert(conversationId);
        }
        LocalMessagesCompanion message =
            LocalMessagesCompanion::insert(env.id, conversationId, env.senderDeviceId, result.payload, at);
        message.decryptFailed = result.failed;
        message.isOutgoing = false;
        std::optional<QString> nextHint;
        if (context.fromMesh && context.row) {
            const QString hint = context.row->transportHint;
            if (hint == QLatin1String("cloud"))
                nextHint = QStringLiteral("both");
            else if (hint != QLatin1String("both") && hint != QLatin1String("nearby"))
                nextHint = QStringLiteral("nearby");
        }
        batch.queue(step, [&db, message, nextHint, conversationId, at](Transaction& tx) {
            db.localMessages.insertOnConflictUpdate(tx, message);
            LocalConversationsCompanion change;
            change.updatedAt = at;
            if (nextHint) change.transportHint = *nextHint;
            db.localConversations.update(tx, LocalConversationsTable::id.eq(conversationId), change);
        });
        batch.messages[env.id] = result.failed;
        batch.touched(conversationId, at, nextHint);
        co_return;
    }
    batch.queue(step, [&db, conversationId, at](Transaction& tx) { touch(db, tx, conversationId, at); });
    batch.touched(conversationId, at);
}

QCoro::Task<void> MessagingController::persistOpened(IncomingBatch& batch, std::shared_ptr<IncomingStep> stepHandle) {
    QPointer<MessagingController> self(this);
    IncomingStep& step = *stepHandle;
    const IncomingEnvelope& incoming = step.incoming;
    const Envelope& env = incoming.envelope;
    AppDatabase& db = m_scope.database();
    const std::optional<Session> session = m_scope.currentSession();
    const bool fromMesh = incoming.transport == TransportKind::nearby;
    const QString sender = env.senderUserId.value_or(QString());
    const QDateTime at = env.createdAt;

    if (step.dropped) {
        batch.queue(step, {});
        co_return;
    }
    // The conversation: a mesh envelope's is chosen here, never taken from the envelope.
    QString conversationId;
    if (fromMesh) {
        if (!session || env.type != EnvelopeType::dm || sender.isEmpty()) {
            batch.queue(step, {});
            co_return;
        }
        const QString destination = env.recipientUserIds.isEmpty() ? QString() : env.recipientUserIds.first();
        if (!destination.isEmpty() && destination != session->userId) {
            batch.queue(step, {});
            co_return;
        }
        auto reading = db.localConversations.select(SqlSelect().where(LocalConversationsTable::peerUserId.eq(sender)));
        const std::vector<LocalConversation> rows = co_await reading;
        if (!self) co_return;
        for (const LocalConversation& r : rows)
            if (!isNearbyConversationId(r.id)) {
                conversationId = r.id;
                break;
            }
        if (conversationId.isEmpty())
            conversationId = rows.empty() ? nearbyConversationId(session->userId, sender) : rows.front().id;
    } else {
        conversationId = env.conversationId.value_or(QString());
        if (conversationId.isEmpty()) {
            batch.queue(step, {});
            co_return;
        }
    }
    auto touchOnly = [&] {
        batch.queue(step, [&db, conversationId, at](Transaction& tx) { touch(db, tx, conversationId, at); });
        batch.touched(conversationId, at);
    };

    auto readingMessage = messageState(batch, env.id);
    const std::optional<bool> existing = co_await readingMessage;
    if (!self) co_return;
    if ((existing && !*existing) || (session && env.senderDeviceId == session->deviceId)) {
        touchOnly();
        co_return;
    }
    auto readingRow = conversationRow(batch, conversationId);
    std::optional<LocalConversation> row = co_await readingRow;
    if (!self) co_return;
    // The writes that name a conversation go at once, after what the batch holds so far.
    auto reread = [&]() -> QCoro::Task<std::optional<LocalConversation>> {
        batch.conversations.erase(conversationId);
        return conversationRow(batch, conversationId);
    };
    if (!row && env.type == EnvelopeType::group) {
        auto flushing = flush(batch);
        co_await flushing;
        if (!self) co_return;
        auto creating = db.localConversations.insertOnConflictUpdate(groupRow(conversationId));
        co_await creating;
        if (!self) co_return;
        auto again = reread();
        row = co_await again;
        if (!self) co_return;
    }
    std::optional<LocalConversationsCompanion> meshRow;
    if (!row && env.type == EnvelopeType::dm && fromMesh) {
        // Anyone in range can name any sender: the row waits until one of their messages opens.
        std::optional<NearbyPeer> peer;
        if (m_discovery) peer = m_discovery->peerForUserId(sender);
        LocalConversationsCompanion c = LocalConversationsCompanion::insert(conversationId, QStringLiteral("dm"));
        c.title = peer ? std::optional<QString>(peer->displayName) : std::optional<QString>();
        c.peerUserId = nonEmpty(env.senderUserId);
        c.peerUsername = peer ? nonEmpty(peer->username) : std::optional<QString>();
        c.transportHint = QStringLiteral("nearby");
        meshRow = std::move(c);
        // Of this sender's packets waiting to be opened (this one, the rest of the batch, the queue)
        // only the newest few stay.
        const auto theirs = [&sender](const std::shared_ptr<IncomingStep>& s) {
            const IncomingEnvelope& in = s->incoming;
            return !s->dropped && in.transport == TransportKind::nearby && in.envelope.type == EnvelopeType::dm &&
                   in.envelope.senderUserId.value_or(QString()) == sender;
        };
        std::vector<std::shared_ptr<IncomingStep>> waiting{stepHandle};
        const auto here = std::find(batch.steps.begin(), batch.steps.end(), stepHandle);
        if (here != batch.steps.end())
            for (auto it = std::next(here); it != batch.steps.end(); ++it)
                if ((*it)->state == IncomingStep::State::pending && theirs(*it)) waiting.push_back(*it);
        for (const auto& queued : m_incoming)
            if (theirs(queued)) waiting.push_back(queued);
        if (waiting.size() > kHeldPerUnknownSender) {
            for (std::size_t i = 0; i < waiting.size() - kHeldPerUnknownSender; ++i) waiting[i]->dropped = true;
            std::vector<std::shared_ptr<IncomingStep>> gone;
            for (auto it = m_incoming.begin(); it != m_incoming.end();) {
                if ((*it)->dropped) {
                    gone.push_back(std::move(*it));
                    it = m_incoming.erase(it);
                } else {
                    ++it;
                }
            }
            for (const auto& g : gone) g->completion->complete(nullptr);
            if (!self) co_return;
        }
        if (step.dropped) {
            batch.queue(step, {});
            co_return;
        }
    } else if (!row && env.type == EnvelopeType::dm) {
        auto flushing = flush(batch);
        co_await flushing;
        if (!self) co_return;
        std::optional<NearbyPeer> peer;
        if (m_discovery && !sender.isEmpty()) peer = m_discovery->peerForUserId(sender);
        LocalConversationsCompanion c = LocalConversationsCompanion::insert(conversationId, QStringLiteral("dm"));
        c.title = peer ? std::optional<QString>(peer->displayName) : std::optional<QString>();
        c.peerUserId = nonEmpty(env.senderUserId);
        c.peerUsername = peer ? nonEmpty(peer->username) : std::optional<QString>();
        c.transportHint = fromMesh ? QStringLiteral("nearby") : QStringLiteral("cloud");
        auto creating = db.localConversations.insertOnConflictUpdate(c);
        co_await creating;
        if (!self) co_return;
        if (!fromMesh && session) {
            std::vector<OrderedJson> listed;
            try {
                auto listing = m_scope.apiClient().listConversations(*session);
                listed = co_await listing;
            } catch (...) {
                listed.clear();
            }
            if (!self) co_return;
            for (const OrderedJson& entry : listed) {
                if (!entry.is_object() || jsonString(entry, "id") != conversationId) continue;
                const OrderedJson peerJson =
                    entry.contains("peer") && entry["peer"].is_object() ? entry["peer"] : OrderedJson::object();
                LocalConversationsCompanion named = LocalConversationsCompanion::insert(conversationId, QStringLiteral("dm"));
                named.title = jsonString(peerJson, "display_name");
                named.peerUserId = jsonString(peerJson, "id");
                named.peerUsername = jsonString(peerJson, "username");
                named.transportHint = QStringLiteral("cloud");
                auto naming = db.localConversations.insertOnConflictUpdate(named);
                co_await naming;
                if (!self) co_return;
                break;
            }
        }
        auto again = reread();
        row = co_await again;
        if (!self) co_return;
    }
    if (row && !nonEmpty(row->peerUserId) && !sender.isEmpty()) {
        auto flushing = flush(batch);
        co_await flushing;
        if (!self) co_return;
        std::optional<NearbyPeer> peer;
        if (m_discovery) peer = m_discovery->peerForUserId(sender);
        LocalConversationsCompanion c;
        c.peerUserId = std::optional<QString>(sender);
        if (peer) c.title = std::optional<QString>(peer->displayName);
        if (peer && nonEmpty(peer->username)) c.peerUsername = peer->username;
        auto updating = db.localConversations.update(LocalConversationsTable::id.eq(conversationId), c);
        co_await updating;
        if (!self) co_return;
        auto again = reread();
        row = co_await again;
        if (!self) co_return;
    }

    QString openingUserId = row ? row->peerUserId.value_or(QString()) : QString();
    if (openingUserId.isEmpty()) openingUserId = sender;

    // Channel envelopes arrive typed dm: the row's type makes them group messages too.
    if (openingUserId.isEmpty() && env.type != EnvelopeType::group && !isGroupLike(row)) {
        // A one-to-one envelope from a sender nobody can name.
        if (!existing) {
            LocalMessagesCompanion failure =
                LocalMessagesCompanion::insert(env.id, conversationId, env.senderDeviceId, env.ciphertext, at);
            failure.decryptFailed = true;
            failure.isOutgoing = false;
            batch.queue(step, [&db, failure](Transaction& tx) { db.localMessages.insertOnConflictUpdate(tx, failure); });
            batch.messages[env.id] = true;
        }
        touchOnly();
        co_return;
    }

    if (env.type != EnvelopeType::group && !isGroupLike(row)) {
        DmContext context{stepHandle, conversationId, openingUserId, row, fromMesh};
        if (fromMesh) {
            // A first message opens only with the key compared in person or the account's.
            std::optional<QString> username = row ? nonEmpty(row->peerUsername) : std::nullopt;
            if (!username && meshRow && meshRow->peerUsername.present()) username = meshRow->peerUsername.value();
            // Vouching for a first message may ask the service: what the batch opened so far is
            // stored first, so the engine is not held while the answer comes.
            if (batch.dm && crypto::SignalProtocolEngine::firstMessageIdentity(env.ciphertext)) {
                auto flushing = flush(batch);
                co_await flushing;
                if (!self) co_return;
            }
            auto vouching = meshFirstIdentity(m_scope, openingUserId, username.value_or(QString()), env.ciphertext);
            context.firstIdentity = co_await vouching;
            if (!self) co_return;
            context.newRow = std::move(meshRow);
        }
        batch.run.push_back(std::move(context));
        auto opening = openRun(batch);
        co_await opening;
        co_return;
    }

    // The group road: the sender key's advance is kept by the group service itself, so its
    // message is written at once, in a transaction of its own.
    auto flushing = flush(batch);
    co_await flushing;
    if (!self) co_return;
    crypto::DmOpened opened;
    try {
        const QString groupSender = openingUserId.isEmpty() ? env.senderDeviceId : openingUserId;
        auto opening = m_scope.groupMessageService().openGroup(env, env.senderDeviceId, groupSender);
        QByteArray plain = co_await opening;
        opened.plaintext = std::move(plain);
    } catch (...) {
        opened.failure = std::current_exception();
    }
    if (!self) co_return;
    auto finishing = finishDm(batch, DmContext{stepHandle, conversationId, openingUserId, row, fromMesh, true},
                              std::move(opened));
    co_await finishing;
    if (!self) co_return;
    auto storing = flush(batch);
    co_await storing;
}

// Fetches the conversation's envelopes from the service and passes those not yet readable here
// through the incoming chain. Without a session it does nothing.
QCoro::Task<void> MessagingController::syncThread(QString conversationId) {
    QPointer<MessagingController> self(this);
    const std::optional<Session> session = m_scope.currentSession();
    if (!session) co_return;
    AppDatabase& db = m_scope.database();
    auto reading = db.localConversations.selectByKey(conversationId);
    const std::optional<LocalConversation> row = co_await reading;
    // The listed entries' own type is not read: the local row decides, and a conversation without
    // a row is treated as one-to-one.
    const bool groupLike = isGroupLike(row);
    auto listing = m_scope.apiClient().listEnvelopes(*session, conversationId);
    const std::vector<OrderedJson> entries = co_await listing;
    if (!self) co_return;
    for (const OrderedJson& entry : entries) {
        if (!entry.is_object()) continue;
        const std::optional<QString> id = jsonString(entry, "id");
        if (!id || id->isEmpty()) continue;
        auto readingMessage = db.localMessages.selectByKey(*id);
        const std::optional<LocalMessage> stored = co_await readingMessage;
        if (!self) co_return;
        // Readable messages are skipped. One stored as failed is queued again, for instance after
        // the sender's key has arrived.
        if (stored && !stored->decryptFailed) continue;
        // An entry the service garbled is dropped; the others go on.
        const std::optional<QString> ciphertext = jsonString(entry, "ciphertext");
        const std::optional<QByteArray> bytes =
            ciphertext ? decodeBase64Strict(ciphertext->toUtf8()) : std::optional<QByteArray>();
        const std::optional<QString> createdText = jsonString(entry, "created_at");
        const std::optional<QDateTime> createdAt = createdText ? parseCreatedAt(*createdText) : std::nullopt;
        if (!bytes || !createdAt) continue;
        IncomingEnvelope incoming;
        incoming.transport = TransportKind::cloud;
        incoming.envelope.id = *id;
        incoming.envelope.type = groupLike ? EnvelopeType::group : EnvelopeType::dm;
        // A missing device id becomes an empty string. The sender's user id is left unset, so the
        // conversation's row has to supply the peer whose session opens the envelope.
        incoming.envelope.senderDeviceId = jsonString(entry, "sender_device_id").value_or(QString());
        incoming.envelope.ciphertext = *bytes;
        incoming.envelope.createdAt = *createdAt;
        incoming.envelope.conversationId = conversationId;
        auto step = enqueuePersist(incoming);
        // Each entry is settled before the next is looked at, which keeps the service's order. One
        // that cannot be decrypted does not stop the loop, but a failed transaction is thrown here
        // and ends the sync.
        co_await step;
        if (!self) co_return;
    }
}

}  // namespace velmor
