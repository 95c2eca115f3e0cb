#include "velmor/domain/text.h"

#include <QStringDecoder>

namespace velmor {

QByteArray toJsonBytes(const OrderedJson& value) {
    const std::string s = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
    return QByteArray(s.data(), static_cast<qsizetype>(s.size()));
}

std::optional<OrderedJson> parseJson(QByteArrayView bytes) {
    OrderedJson value = OrderedJson::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

std::optional<OrderedJson> parseJsonObject(QByteArrayView bytes) {
    auto value = parseJson(bytes);
    if (!value || !value->is_object()) return std::nullopt;
    return value;
}

std::string toStd(const QString& s) { return s.toStdString(); }
QString fromStd(const std::string& s) { return QString::fromStdString(s); }

std::optional<QString> jsonString(const OrderedJson& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return QString::fromStdString(it->get_ref<const std::string&>());
}

std::optional<qint64> jsonInt(const OrderedJson& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    if (it->is_number_integer()) {
        if (it->is_number_unsigned()) {
            const auto u = it->get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max())) return std::nullopt;
            return static_cast<qint64>(u);
        }
        return it->get<std::int64_t>();
    }
    return std::nullopt;
}

std::optional<bool> jsonBool(const OrderedJson& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

std::optional<QByteArray> decodeBase64Strict(QByteArrayView text, Base64Alphabet alphabet) {
    QByteArray::Base64Options options = QByteArray::AbortOnBase64DecodingErrors;
    if (alphabet == Base64Alphabet::url) options |= QByteArray::Base64UrlEncoding;
    // Qt skips nothing with AbortOnBase64DecodingErrors, but still accepts missing padding: require
    // a length that is a whole number of quads, as a strict reader must.
    if (alphabet == Base64Alphabet::standard && text.size() % 4 != 0) return std::nullopt;
    auto result = QByteArray::fromBase64Encoding(text.toByteArray(), options);
    if (!result) return std::nullopt;
    return *result;
}

QString encodeBase64(const QByteArray& bytes) { return QString::fromLatin1(bytes.toBase64()); }

std::optional<QString> decodeUtf8Strict(QByteArrayView bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    QString s = decoder.decode(bytes);
    if (decoder.hasError()) return std::nullopt;
    return s;
}

}  // namespace velmor
