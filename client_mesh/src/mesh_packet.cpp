#include "velmor/mesh/mesh_packet.h"

#include "velmor/domain/errors.h"

#include <algorithm>

namespace velmor {

namespace {

// Header texts travel one byte per UTF-16 unit: ids are ASCII, anything else is not preserved.
QByteArray headerBytes(const std::optional<QString>& text) {
    if (!text) return {};
    QByteArray out(text->size(), Qt::Uninitialized);
    for (qsizetype i = 0; i < text->size(); ++i) out[i] = static_cast<char>(text->at(i).unicode() & 0xFF);
    return out;
}

int clampTtl(int ttl) { return std::clamp(ttl, 1, 8); }

void appendLength16(QByteArray& out, qsizetype n) {
    out.append(static_cast<char>((n >> 8) & 0xFF));
    out.append(static_cast<char>(n & 0xFF));
}

void appendText(QByteArray& out, const QByteArray& text) {
    out.append(static_cast<char>(text.size()));
    out.append(text);
}

QByteArray encodeV1(const MeshPacket& p) {
    const QByteArray id = headerBytes(p.id);
    const QByteArray dest = headerBytes(p.destUserId);
    if (id.size() > MeshPacketCodec::maxHeaderText || dest.size() > MeshPacketCodec::maxHeaderText)
        throw ArgumentError("id/dest too long for mesh header");
    if (p.payload.size() > MeshPacketCodec::maxPayload) throw ArgumentError("payload too large");
    QByteArray out;
    out.reserve(8 + id.size() + dest.size() + p.payload.size());
    out.append(char(1));
    out.append(static_cast<char>(p.kind & 0xFF));
    out.append(static_cast<char>(clampTtl(p.ttl)));
    out.append(dest.isEmpty() ? char(0) : char(1));
    appendText(out, id);
    appendText(out, dest);
    appendLength16(out, p.payload.size());
    out.append(p.payload);
    return out;
}

QByteArray encodeV2(const MeshPacket& p) {
    const QByteArray texts[] = {headerBytes(p.id), headerBytes(p.conversationId), headerBytes(p.senderUserId),
                                headerBytes(p.senderDeviceId), headerBytes(p.destUserId)};
    qsizetype total = 6 + p.payload.size();
    for (const auto& t : texts) {
        if (t.size() > MeshPacketCodec::maxHeaderText) throw ArgumentError("string too long for mesh header");
        total += 1 + t.size();
    }
    if (p.payload.size() > MeshPacketCodec::maxPayload) throw ArgumentError("payload too large");
    QByteArray out;
    out.reserve(total);
    out.append(char(2));
    out.append(static_cast<char>(p.kind & 0xFF));
    out.append(static_cast<char>(clampTtl(p.ttl)));
    out.append(char(0));
    for (const auto& t : texts) appendText(out, t);
    appendLength16(out, p.payload.size());
    out.append(p.payload);
    return out;
}

class Reader {
public:
    explicit Reader(QByteArrayView b) : m_b(b) {}
    quint8 at(qsizetype i) const { return static_cast<quint8>(m_b[i]); }
    qsizetype size() const { return m_b.size(); }
    QString latin1(qsizetype from, qsizetype n) const { return QString::fromLatin1(m_b.sliced(from, n)); }

    // Length byte, then that many bytes.
    QString text(qsizetype& pos) const {
        if (pos >= size()) throw FormatError("truncated string");
        const qsizetype n = at(pos);
        if (pos + 1 + n > size()) throw FormatError("bad string");
        QString s = latin1(pos + 1, n);
        pos += 1 + n;
        return s;
    }

    QByteArray payload(qsizetype pos) const {
        if (pos + 2 > size()) throw FormatError("bad payload len");
        const qsizetype n = (qsizetype(at(pos)) << 8) | at(pos + 1);
        if (pos + 2 + n > size()) throw FormatError("truncated payload");
        return m_b.sliced(pos + 2, n).toByteArray();
    }

private:
    QByteArrayView m_b;
};

}  // namespace

QByteArray MeshPacketCodec::encode(const MeshPacket& packet) {
    if (packet.version <= 1 && !packet.conversationId && !packet.senderUserId && !packet.senderDeviceId)
        return encodeV1(packet);
    return encodeV2(packet);
}

MeshPacket MeshPacketCodec::decode(QByteArrayView bytes) {
    if (bytes.size() < 6) throw FormatError("mesh frame too short");
    const Reader r(bytes);
    MeshPacket p;
    p.kind = r.at(1);
    p.ttl = r.at(2);
    const int version = r.at(0);
    if (version == 2) {
        p.version = 2;
        qsizetype pos = 4;
        p.id = r.text(pos);
        p.conversationId = r.text(pos);
        p.senderUserId = r.text(pos);
        p.senderDeviceId = r.text(pos);
        p.destUserId = r.text(pos);
        p.payload = r.payload(pos);
        return p;
    }
    if (version == 1) {
        p.version = 1;
        const qsizetype idLen = r.at(4);
        if (r.size() < 6 + idLen) throw FormatError("bad id");
        p.id = r.latin1(5, idLen);
        const qsizetype destLen = r.at(5 + idLen);
        if (destLen > 0) {
            if (r.size() < 6 + idLen + destLen) throw FormatError("bad dest");
            p.destUserId = r.latin1(6 + idLen, destLen);
        }
        p.payload = r.payload(6 + idLen + destLen);
        return p;
    }
    throw FormatError(QStringLiteral("unsupported mesh version %1").arg(version));
}

QString MeshPacketCodec::asReadBack(const QString& text) { return QString::fromLatin1(headerBytes(text)); }

MeshPacket MeshPacketCodec::fromEnvelope(const Envelope& envelope, const std::optional<QString>& destUserId,
                                         const std::optional<QString>& senderUserId, std::optional<int> ttl) {
    MeshPacket p;
    p.version = 2;
    p.id = envelope.id;
    switch (envelope.type) {
    case EnvelopeType::group: p.kind = kindGroup; break;
    case EnvelopeType::meshControl: p.kind = kindMeshControl; break;
    case EnvelopeType::dm:
    case EnvelopeType::channel: p.kind = kindDirect; break;
    }
    p.ttl = clampTtl(ttl.value_or(envelope.ttl.value_or(defaultTtl)));
    if (destUserId)
        p.destUserId = destUserId;
    else if (!envelope.recipientUserIds.isEmpty())
        p.destUserId = envelope.recipientUserIds.first();
    p.senderUserId = senderUserId;
    p.senderDeviceId = envelope.senderDeviceId;
    p.conversationId = envelope.conversationId;
    p.payload = envelope.ciphertext;
    return p;
}

}  // namespace velmor
