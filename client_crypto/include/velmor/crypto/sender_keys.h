#pragma once

#include "velmor/domain/clock.h"
#include "velmor/domain/envelope.h"
#include "velmor/domain/secret_store.h"
#include "velmor/domain/serial_queue.h"

#include <QByteArray>
#include <QCoroTask>
#include <QHash>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace velmor::crypto {

struct SenderKeyDistributionMessage;

// A sender key: 32-byte chain key, then the next sending iteration (unsigned 32-bit big-endian).
inline constexpr qsizetype kSenderKeyBlobBytes = 36;
// The secret-store key of the sender-key document, before profile scoping.
inline constexpr char kSenderKeysStorageKey[] = "velmor.sender_keys_v1";

struct SenderKeyRecord {
    QString groupId;
    QString userId;
    QString deviceId;
    QByteArray keyBlob;
    // Carried through every copy and write, never set or read here (stored as "i").
    std::optional<QString> carried;

    bool operator==(const SenderKeyRecord&) const = default;
};

// The stored document in memory: records by "group|user|device" in document order, and the groups
// that have an own outgoing key. Changes are held until kept or undone, so a failed write of them
// leaves the document as it was.
class SenderKeyDocument {
public:
    static QString recordKey(const QString& groupId, const QString& userId, const QString& deviceId);

    // An absent, empty, non-JSON or ill-typed document counts as empty.
    static SenderKeyDocument fromText(const std::optional<QString>& text);
    // Records in map order, "outgoing" sorted; each record's text is made once and reused until it
    // changes.
    QString toText() const;

    // FormatError when the stored key is not valid Base64.
    std::optional<SenderKeyRecord> load(const QString& groupId, const QString& deviceId, const QString& userId) const;
    std::optional<SenderKeyRecord> loadByDevice(const QString& groupId, const QString& deviceId) const;
    void save(const SenderKeyRecord& record);
    void markOutgoingReady(const QString& groupId);
    bool hasOutgoingKey(const QString& groupId) const;

    // Whether anything was saved or marked since the changes were last kept or undone.
    bool changed() const { return m_changed; }
    void keepChanges();
    void undoChanges();
    std::size_t recordCount() const { return m_records.size(); }

private:
    struct Stored {
        QString g, u, d, b;
        std::optional<QString> i;
        mutable QString text;  // "key":{...} as written, empty until first needed
    };
    struct Undo {
        std::size_t index;             // the record replaced or appended
        std::optional<Stored> before;  // none: appended
    };
    static SenderKeyRecord toRecord(const Stored& s);
    const Stored* find(const QString& key) const;

    std::vector<std::pair<QString, Stored>> m_records;
    QHash<QString, std::size_t> m_index;
    std::map<QString, QString> m_outgoing;  // group id -> its JSON text
    std::vector<Undo> m_undoRecords;
    std::vector<QString> m_undoOutgoing;  // groups newly marked
    bool m_changed = false;
    // The last text made, with each record's place in it: a record replaced by one of the same length
    // is written over a copy of it, anything else makes the text anew.
    mutable QString m_text;
    mutable std::vector<qsizetype> m_textAt, m_textLength;
    mutable std::set<std::size_t> m_textDirty;
    mutable bool m_textValid = false;
};

// Every sender key of this device, own and peers'. Accesses run one at a time in call order.
class SenderKeyStore {
public:
    virtual ~SenderKeyStore();

    QCoro::Task<std::optional<SenderKeyRecord>> load(QString groupId, QString deviceId, QString userId);
    QCoro::Task<std::optional<SenderKeyRecord>> loadByDevice(QString groupId, QString deviceId);
    QCoro::Task<void> save(SenderKeyRecord record);
    QCoro::Task<void> markOutgoingReady(QString groupId);
    QCoro::Task<bool> hasOutgoingKey(QString groupId);

    // Lets `change` read and alter the document and stores it when it was altered: one turn, so a
    // read-then-write never interleaves with another access. An exception of `change` or of the
    // write stores nothing, changes nothing and reaches the caller.
    virtual QCoro::Task<void> update(std::function<void(SenderKeyDocument&)> change) = 0;
    // Forgets what is held in memory (after the secret store was wiped): the next access reads the
    // stored document again.
    virtual QCoro::Task<void> forget();
};

// The sender-key document kept as JSON text in the secret store, read once and then held parsed in
// memory; every change is written through, and memory takes it only after the write succeeded.
class DurableSenderKeyStore final : public SenderKeyStore {
public:
    // `storageKey`: kSenderKeysStorageKey after profile scoping.
    DurableSenderKeyStore(VelmorSecretStore& secrets, QString storageKey);
    ~DurableSenderKeyStore() override;
    QCoro::Task<void> update(std::function<void(SenderKeyDocument&)> change) override;
    QCoro::Task<void> forget() override;

private:
    VelmorSecretStore& m_secrets;
    QString m_storageKey;
    SerialQueue m_queue;
    std::optional<SenderKeyDocument> m_doc;
    // The vault finishes queued work after this store is gone; nothing of it is touched then.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// Seals and opens group and channel messages with sender keys; the conversation id is the group id.
class GroupMessageService {
public:
    explicit GroupMessageService(SenderKeyStore& store, std::shared_ptr<Clock> clock = Clock::system());

    // A new own key (random chain key, iteration 0), replacing any stored one, and the group marked.
    QCoro::Task<SenderKeyRecord> createOutgoingKey(QString groupId, QString ownDeviceId, QString ownUserId);
    // The stored own key, or a new one when it is missing or too short, decided in one step of the
    // store, so two callers starting together end up with the same key.
    QCoro::Task<SenderKeyRecord> ensureOutgoingKey(QString groupId, QString ownDeviceId, QString ownUserId);

    // Seals with the own key (created when needed); every seal uses the next iteration.
    QCoro::Task<Envelope> sealGroup(QString groupId, QString envelopeId, QByteArray plaintext, QString ownDeviceId,
                                    QString ownUserId);
    // ArgumentError without a conversation id; UnsupportedError without the member's key; StateError for
    // a malformed frame or one that does not decrypt.
    QCoro::Task<QByteArray> openGroup(Envelope envelope, QString senderDeviceId, QString senderUserId);

    // A member's key from an accepted distribution. ArgumentError for a blob shorter than 36 bytes.
    QCoro::Task<void> installPeerKey(QString groupId, QByteArray keyBlob, QString deviceId, QString userId);
    // Installs the distribution only when it names the user whose session opened the carrying message
    // and the device that sent it; returns whether it was installed. A refused one changes nothing.
    QCoro::Task<bool> acceptDistribution(SenderKeyDistributionMessage distribution, QString openingUserId,
                                         QString envelopeSenderDeviceId);

private:
    SenderKeyStore& m_store;
    std::shared_ptr<Clock> m_clock;
};

}  // namespace velmor::crypto
