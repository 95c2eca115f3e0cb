#include "velmor/crypto/sender_key_distribution.h"

#include "velmor/crypto/sender_keys.h"
#include "velmor/domain/text.h"

#include <cmath>

namespace velmor::crypto {

namespace {
constexpr char kMagic[] = "VELMOR_SKD1\n";
constexpr qsizetype kMagicBytes = sizeof(kMagic) - 1;

std::optional<QString> nonEmptyText(const OrderedJson& object, const char* key) {
    auto value = jsonString(object, key);
    if (!value || value->isEmpty()) return std::nullopt;
    return value;
}
}  // namespace

QByteArray SenderKeyDistribution::encode(const QString& groupId, const QByteArray& keyBlob, const QString& deviceId,
                                         const QString& userId) {
    OrderedJson body = OrderedJson::object();
    body["v"] = 1;
    body["g"] = toStd(groupId);
    body["u"] = toStd(userId);
    body["d"] = toStd(deviceId);
    body["k"] = toStd(encodeBase64(keyBlob));
    return QByteArray(kMagic, kMagicBytes) + toJsonBytes(body);
}

std::optional<SenderKeyDistributionMessage> SenderKeyDistribution::tryParse(const QByteArray& plaintext) {
    if (!plaintext.startsWith(QByteArrayView(kMagic, kMagicBytes))) return std::nullopt;
    const auto text = decodeUtf8Strict(plaintext);
    if (!text || !text->startsWith(QLatin1String(kMagic, kMagicBytes))) return std::nullopt;
    const auto body = parseJsonObject(text->sliced(kMagicBytes).toUtf8());
    if (!body) return std::nullopt;

    const auto v = body->find("v");
    if (v == body->end() || !v->is_number()) return std::nullopt;
    if (v->is_number_float()) {
        if (std::trunc(v->get<double>()) != 1.0) return std::nullopt;
    } else if (v->is_number_unsigned() ? v->get<std::uint64_t>() != 1u : v->get<std::int64_t>() != 1) {
        return std::nullopt;
    }

    const auto g = nonEmptyText(*body, "g");
    const auto u = nonEmptyText(*body, "u");
    const auto d = nonEmptyText(*body, "d");
    const auto k = nonEmptyText(*body, "k");
    if (!g || !u || !d || !k) return std::nullopt;
    auto blob = decodeBase64Strict(k->toLatin1());
    if (!blob || blob->size() < kSenderKeyBlobBytes) return std::nullopt;
    return SenderKeyDistributionMessage{*g, *u, *d, std::move(*blob)};
}

QByteArray SenderKeyDistribution::blobForPeers(const SenderKeyRecord& own) {
    QByteArray blob = own.keyBlob;
    blob.detach();
    if (blob.size() >= kSenderKeyBlobBytes) blob.replace(32, 4, QByteArray(4, '\0'));
    return blob;
}

}  // namespace velmor::crypto
