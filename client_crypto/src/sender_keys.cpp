#include "velmor/crypto/sender_keys.h"

#include "primitives.h"
#include "velmor/crypto/sender_key_distribution.h"
#include "velmor/domain/errors.h"
#include "velmor/domain/text.h"

namespace velmor::crypto {

using namespace detail;

namespace {

constexpr char kFrameVersion = 0x01;
constexpr qsizetype kFrameHeader = 1 + 4 + kGcmNonceBytes;
constexpr qsizetype kMinFrame = kFrameHeader + kGcmTagBytes;

bool usable(const std::optional<SenderKeyRecord>& r) { return r && r->keyBlob.size() >= kSenderKeyBlobBytes; }

SenderKeyRecord newOwnRecord(const QString& groupId, const QString& deviceId, const QString& userId) {
    SenderKeyRecord r;
    r.groupId = groupId;
    r.userId = userId;
    r.deviceId = deviceId;
    r.keyBlob = randomBytes(32);
    putU32be(r.keyBlob, 0);
    return r;
}

// The group's own record from the document, a new one saved and marked ready when none is usable.
SenderKeyRecord loadOrCreateOwn(SenderKeyDocument& doc, const QString& groupId, const QString& deviceId,
                                const QString& userId) {
    std::optional<SenderKeyRecord> record = doc.load(groupId, deviceId, userId);
    if (usable(record)) return std::move(*record);
    SenderKeyRecord created = newOwnRecord(groupId, deviceId, userId);
    doc.save(created);
    doc.markOutgoingReady(groupId);
    return created;
}

// SHA-256(chain key || iteration big-endian || 0x53). The chain key never moves; only the iteration.
SecretBytes messageKey(QByteArrayView chainKey, std::uint32_t iteration) {
    SecretBytes input(chainKey.toByteArray());
    putU32be(input.bytes(), iteration);
    input.bytes().append(char(0x53));
    return SecretBytes(sha256(input.bytes()));
}

}  // namespace

// ---- document ----

QString SenderKeyDocument::recordKey(const QString& groupId, const QString& userId, const QString& deviceId) {
    return groupId + QLatin1Char('|') + userId + QLatin1Char('|') + deviceId;
}

namespace {
QString jsonText(const OrderedJson& value) { return QString::fromUtf8(toJsonBytes(value)); }
}  // namespace

SenderKeyDocument SenderKeyDocument::fromText(const std::optional<QString>& text) {
    SenderKeyDocument doc;
    if (!text || text->isEmpty()) return doc;
    const auto json = parseJsonObject(text->toUtf8());
    if (!json) return doc;

    SenderKeyDocument parsed;
    if (auto it = json->find("records"); it != json->end()) {
        if (!it->is_object()) return doc;
        for (auto& [key, value] : it->items()) {
            if (!value.is_object()) continue;
            if (!value.contains("g") || !value.contains("u") || !value.contains("d") || !value.contains("b")) continue;
            const auto& g = value.at("g");
            const auto& u = value.at("u");
            const auto& d = value.at("d");
            const auto& b = value.at("b");
            if (!g.is_string() || !u.is_string() || !d.is_string() || !b.is_string()) return doc;
            Stored s{fromStd(g.get<std::string>()), fromStd(u.get<std::string>()), fromStd(d.get<std::string>()),
                     fromStd(b.get<std::string>()), std::nullopt, QString()};
            if (auto i = value.find("i"); i != value.end() && !i->is_null()) {
                if (!i->is_string()) return doc;
                s.i = fromStd(i->get<std::string>());
            }
            const QString k = fromStd(key);
            parsed.m_index.insert(k, parsed.m_records.size());
            parsed.m_records.emplace_back(k, std::move(s));
        }
    }
    if (auto it = json->find("outgoing"); it != json->end()) {
        if (!it->is_array()) return doc;
        for (const auto& g : *it) {
            if (g.is_string() && !g.get_ref<const std::string&>().empty())
                {
                const QString group = fromStd(g.get<std::string>());
                parsed.m_outgoing.try_emplace(group, jsonText(OrderedJson(toStd(group))));
            }
        }
    }
    return parsed;
}

namespace {
QString recordText(const QString& key, const QString& g, const QString& u, const QString& d, const QString& b,
                   const std::optional<QString>& i) {
    OrderedJson r = OrderedJson::object();
    r["g"] = toStd(g);
    r["u"] = toStd(u);
    r["d"] = toStd(d);
    r["b"] = toStd(b);
    if (i) r["i"] = toStd(*i);
    return jsonText(OrderedJson(toStd(key))) + QLatin1Char(':') + jsonText(r);
}
}  // namespace

QString SenderKeyDocument::toText() const {
    for (const auto& [key, s] : m_records)
        if (s.text.isEmpty()) s.text = recordText(key, s.g, s.u, s.d, s.b, s.i);

    if (m_textValid) {
        bool sameLengths = true;
        for (std::size_t i : m_textDirty) sameLengths = sameLengths && m_records[i].second.text.size() == m_textLength[i];
        if (sameLengths) {
            QString out = m_text;
            QChar* data = out.data();  // one copy of the last text, then each changed record over its place
            for (std::size_t i : m_textDirty) {
                const QString& text = m_records[i].second.text;
                std::copy(text.constBegin(), text.constEnd(), data + m_textAt[i]);
            }
            m_textDirty.clear();
            m_text = out;
            return out;
        }
    }

    // The same text as one dump of the whole document: {"records":{"k":{...},...},"outgoing":[...]}.
    qsizetype size = 32;
    for (const auto& [key, s] : m_records) size += s.text.size() + 1;
    for (const auto& [g, text] : m_outgoing) size += text.size() + 1;
    QString out;
    out.reserve(size);
    m_textAt.assign(m_records.size(), 0);
    m_textLength.assign(m_records.size(), 0);
    out += QLatin1String("{\"records\":{");
    for (std::size_t i = 0; i < m_records.size(); ++i) {
        if (i > 0) out += QLatin1Char(',');
        m_textAt[i] = out.size();
        m_textLength[i] = m_records[i].second.text.size();
        out += m_records[i].second.text;
    }
    out += QLatin1String("},\"outgoing\":[");
    bool first = true;
    for (const auto& [g, text] : m_outgoing) {  // std::map keeps them sorted
        if (!first) out += QLatin1Char(',');
        first = false;
        out += text;
    }
    out += QLatin1String("]}");
    m_text = out;
    m_textDirty.clear();
    m_textValid = true;
    return out;
}

SenderKeyRecord SenderKeyDocument::toRecord(const Stored& s) {
    auto blob = decodeBase64Strict(s.b.toLatin1());
    if (!blob) throw FormatError("sender key is not valid Base64");
    return SenderKeyRecord{s.g, s.u, s.d, std::move(*blob), s.i};
}

const SenderKeyDocument::Stored* SenderKeyDocument::find(const QString& key) const {
    auto it = m_index.constFind(key);
    return it == m_index.constEnd() ? nullptr : &m_records[*it].second;
}

std::optional<SenderKeyRecord> SenderKeyDocument::load(const QString& groupId, const QString& deviceId,
                                                       const QString& userId) const {
    const Stored* s = find(recordKey(groupId, userId, deviceId));
    if (!s) return std::nullopt;
    return toRecord(*s);
}

std::optional<SenderKeyRecord> SenderKeyDocument::loadByDevice(const QString& groupId, const QString& deviceId) const {
    for (const auto& [k, s] : m_records)
        if (s.g == groupId && s.d == deviceId) return toRecord(s);
    return std::nullopt;
}

void SenderKeyDocument::save(const SenderKeyRecord& record) {
    const QString key = recordKey(record.groupId, record.userId, record.deviceId);
    Stored s{record.groupId, record.userId, record.deviceId, encodeBase64(record.keyBlob), record.carried, QString()};
    m_changed = true;
    if (auto it = m_index.constFind(key); it != m_index.constEnd()) {
        Stored& existing = m_records[*it].second;
        m_undoRecords.push_back(Undo{*it, std::move(existing)});
        existing = std::move(s);
        m_textDirty.insert(*it);
        return;
    }
    m_textValid = false;
    m_undoRecords.push_back(Undo{m_records.size(), std::nullopt});
    m_index.insert(key, m_records.size());
    m_records.emplace_back(key, std::move(s));
}

void SenderKeyDocument::markOutgoingReady(const QString& groupId) {
    m_changed = true;
    if (m_outgoing.contains(groupId)) return;
    m_outgoing.emplace(groupId, jsonText(OrderedJson(toStd(groupId))));
    m_textValid = false;
    m_undoOutgoing.push_back(groupId);
}

bool SenderKeyDocument::hasOutgoingKey(const QString& groupId) const { return m_outgoing.contains(groupId); }

void SenderKeyDocument::keepChanges() {
    m_undoRecords.clear();
    m_undoOutgoing.clear();
    m_changed = false;
}

void SenderKeyDocument::undoChanges() {
    for (auto undo = m_undoRecords.rbegin(); undo != m_undoRecords.rend(); ++undo) {
        if (undo->before) {
            m_records[undo->index].second = std::move(*undo->before);
        } else {
            m_index.remove(m_records.back().first);
            m_records.pop_back();
        }
    }
    for (const QString& g : m_undoOutgoing) m_outgoing.erase(g);
    m_textValid = false;
    keepChanges();
}

// ---- store ----

SenderKeyStore::~SenderKeyStore() = default;

QCoro::Task<void> SenderKeyStore::forget() { co_return; }

QCoro::Task<std::optional<SenderKeyRecord>> SenderKeyStore::load(QString groupId, QString deviceId, QString userId) {
    std::optional<SenderKeyRecord> out;
    auto change = [&](SenderKeyDocument& doc) { out = doc.load(groupId, deviceId, userId); };
    co_await update(change);
    co_return out;
}

QCoro::Task<std::optional<SenderKeyRecord>> SenderKeyStore::loadByDevice(QString groupId, QString deviceId) {
    std::optional<SenderKeyRecord> out;
    auto change = [&](SenderKeyDocument& doc) { out = doc.loadByDevice(groupId, deviceId); };
    co_await update(change);
    co_return out;
}

QCoro::Task<void> SenderKeyStore::save(SenderKeyRecord record) {
    auto change = [&](SenderKeyDocument& doc) { doc.save(record); };
    co_await update(change);
}

QCoro::Task<void> SenderKeyStore::markOutgoingReady(QString groupId) {
    auto change = [&](SenderKeyDocument& doc) { doc.markOutgoingReady(groupId); };
    co_await update(change);
}

QCoro::Task<bool> SenderKeyStore::hasOutgoingKey(QString groupId) {
    bool out = false;
    auto change = [&](SenderKeyDocument& doc) { out = doc.hasOutgoingKey(groupId); };
    co_await update(change);
    co_return out;
}

DurableSenderKeyStore::DurableSenderKeyStore(VelmorSecretStore& secrets, QString storageKey)
    : m_secrets(secrets), m_storageKey(std::move(storageKey)) {}

DurableSenderKeyStore::~DurableSenderKeyStore() { *m_alive = false; }

QCoro::Task<void> DurableSenderKeyStore::update(std::function<void(SenderKeyDocument&)> change) {
    const std::shared_ptr<bool> alive = m_alive;
    auto turn = co_await m_queue.acquire();
    if (!*alive) throw StateError("sender keys closed");
    if (!m_doc) {
        auto reading = m_secrets.read(m_storageKey);
        const std::optional<QString> text = co_await reading;
        if (!*alive) throw StateError("sender keys closed");
        m_doc = SenderKeyDocument::fromText(text);
    }
    SenderKeyDocument& doc = *m_doc;
    try {
        change(doc);
    } catch (...) {
        doc.undoChanges();
        throw;
    }
    if (!doc.changed()) co_return;
    std::exception_ptr failure;
    try {
        auto writing = m_secrets.write(m_storageKey, doc.toText());
        co_await writing;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!*alive) co_return;  // what was written is what the next start reads
    // Memory follows the store: what a restart would read.
    if (failure) {
        doc.undoChanges();
        std::rethrow_exception(failure);
    }
    doc.keepChanges();
}

QCoro::Task<void> DurableSenderKeyStore::forget() {
    auto turn = co_await m_queue.acquire();
    m_doc.reset();
}

// ---- service ----

GroupMessageService::GroupMessageService(SenderKeyStore& store, std::shared_ptr<Clock> clock)
    : m_store(store), m_clock(std::move(clock)) {}

QCoro::Task<SenderKeyRecord> GroupMessageService::createOutgoingKey(QString groupId, QString ownDeviceId,
                                                                    QString ownUserId) {
    SenderKeyRecord record = newOwnRecord(groupId, ownDeviceId, ownUserId);
    auto change = [&](SenderKeyDocument& doc) {
        doc.save(record);
        doc.markOutgoingReady(groupId);
    };
    co_await m_store.update(change);
    co_return record;
}

QCoro::Task<SenderKeyRecord> GroupMessageService::ensureOutgoingKey(QString groupId, QString ownDeviceId,
                                                                    QString ownUserId) {
    std::optional<SenderKeyRecord> record;
    auto change = [&](SenderKeyDocument& doc) {
        record = loadOrCreateOwn(doc, groupId, ownDeviceId, ownUserId);
    };
    co_await m_store.update(change);
    co_return std::move(*record);
}

QCoro::Task<Envelope> GroupMessageService::sealGroup(QString groupId, QString envelopeId, QByteArray plaintext,
                                                     QString ownDeviceId, QString ownUserId) {
    // Load (or create) and advance in one turn: two seals never share an iteration, and two first
    // seals never each create a key.
    std::optional<SenderKeyRecord> record;
    auto change = [&](SenderKeyDocument& doc) {
        record = loadOrCreateOwn(doc, groupId, ownDeviceId, ownUserId);
        if (!doc.hasOutgoingKey(groupId)) doc.markOutgoingReady(groupId);
        SenderKeyRecord advanced = *record;
        const std::uint32_t next = getU32be(advanced.keyBlob, 32) + 1;
        QByteArray tail;
        putU32be(tail, next);
        advanced.keyBlob.replace(32, 4, tail);
        doc.save(advanced);
    };
    co_await m_store.update(change);

    const std::uint32_t iteration = getU32be(record->keyBlob, 32);
    const SecretBytes key = messageKey(QByteArrayView(record->keyBlob).first(32), iteration);
    wipe(record->keyBlob);
    const QByteArray nonce = randomBytes(kGcmNonceBytes);

    QByteArray frame;
    frame.reserve(kFrameHeader + plaintext.size() + kGcmTagBytes);
    frame.append(kFrameVersion);
    putU32be(frame, iteration);
    frame.append(nonce);
    frame.append(aesGcmSeal(key.bytes(), nonce, plaintext));

    Envelope envelope;
    envelope.id = envelopeId;
    envelope.type = EnvelopeType::group;
    envelope.senderDeviceId = ownDeviceId;
    envelope.conversationId = groupId;
    envelope.ciphertext = std::move(frame);
    envelope.createdAt = m_clock->now().toUTC();
    co_return envelope;
}

QCoro::Task<QByteArray> GroupMessageService::openGroup(Envelope envelope, QString senderDeviceId, QString senderUserId) {
    if (!envelope.conversationId || envelope.conversationId->isEmpty())
        throw ArgumentError("group envelope requires conversationId");
    const QString groupId = *envelope.conversationId;

    std::optional<SenderKeyRecord> record;
    auto change = [&](SenderKeyDocument& doc) {
        record = doc.load(groupId, senderDeviceId, senderUserId);
        if (!usable(record)) record = doc.loadByDevice(groupId, senderDeviceId);
    };
    co_await m_store.update(change);
    if (!usable(record)) throw UnsupportedError("No sender key for this member — refusing to open. Fail closed.");

    const QByteArray& frame = envelope.ciphertext;
    if (frame.isEmpty() || frame[0] != kFrameVersion || frame.size() < kMinFrame)
        throw StateError("invalid group ciphertext");
    // The iteration is taken as it comes: no counter and no window on the receiving side.
    const std::uint32_t iteration = getU32be(frame, 1);
    const QByteArrayView nonce = QByteArrayView(frame).sliced(5, kGcmNonceBytes);
    const QByteArrayView body = QByteArrayView(frame).sliced(kFrameHeader, frame.size() - kMinFrame);
    const QByteArrayView tag = QByteArrayView(frame).last(kGcmTagBytes);

    const SecretBytes key = messageKey(QByteArrayView(record->keyBlob).first(32), iteration);
    wipe(record->keyBlob);
    auto plain = aesGcmOpen(key.bytes(), nonce, body, tag);
    if (!plain) throw StateError("group decrypt failed — fail closed");
    co_return std::move(*plain);
}

QCoro::Task<void> GroupMessageService::installPeerKey(QString groupId, QByteArray keyBlob, QString deviceId,
                                                      QString userId) {
    if (keyBlob.size() < kSenderKeyBlobBytes) throw ArgumentError("invalid sender key blob");
    SenderKeyRecord record{groupId, userId, deviceId, keyBlob, std::nullopt};
    record.keyBlob.detach();
    auto change = [&](SenderKeyDocument& doc) { doc.save(record); };
    co_await m_store.update(change);
}

QCoro::Task<bool> GroupMessageService::acceptDistribution(SenderKeyDistributionMessage distribution,
                                                          QString openingUserId, QString envelopeSenderDeviceId) {
    if (distribution.userId != openingUserId || distribution.deviceId != envelopeSenderDeviceId) co_return false;
    co_await installPeerKey(distribution.groupId, distribution.keyBlob, distribution.deviceId, distribution.userId);
    co_return true;
}

}  // namespace velmor::crypto
