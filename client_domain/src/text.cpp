#include "velmor/domain/text.h"

#include <QStringDecoder>

#include <exception>
#include <cstdint>
#include <string_view>
#include <vector>

namespace velmor {

QByteArray toJsonBytes(const OrderedJson& value) {
    const std::string s = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
    return QByteArray(s.data(), static_cast<qsizetype>(s.size()));
}

namespace {

// Builds the value straight from the parser's events. nlohmann's own builder inserts each object
// key with a linear scan of the keys before it (quadratic in an object's size); here a key is
// appended, and only an object that grows past a few keys gets a hash index to find repeats.
class LinearJsonBuilder {
public:
    using number_integer_t = OrderedJson::number_integer_t;
    using number_unsigned_t = OrderedJson::number_unsigned_t;
    using number_float_t = OrderedJson::number_float_t;
    using string_t = OrderedJson::string_t;
    using binary_t = OrderedJson::binary_t;

    OrderedJson root;
    JsonReadError error = JsonReadError::none;

    bool null() { return place(OrderedJson(nullptr)) != nullptr; }
    bool boolean(bool v) { return place(OrderedJson(v)) != nullptr; }
    bool number_integer(number_integer_t v) { return place(OrderedJson(v)) != nullptr; }
    bool number_unsigned(number_unsigned_t v) { return place(OrderedJson(v)) != nullptr; }
    bool number_float(number_float_t v, const string_t&) { return place(OrderedJson(v)) != nullptr; }
    bool string(string_t& v) { return place(OrderedJson(std::move(v))) != nullptr; }
    bool binary(binary_t&) { return fail(JsonReadError::syntax); }

    bool start_object(std::size_t) { return open(OrderedJson::object()); }
    bool start_array(std::size_t) { return open(OrderedJson::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t& k) {
        Frame& top = m_stack.back();
        auto& items = static_cast<OrderedJson::object_t::Container&>(*top.value->get_ptr<OrderedJson::object_t*>());
        // A repeated key keeps its first place and takes the last value, as nlohmann's reader does.
        std::optional<std::size_t> at;
        if (!top.index.empty() || items.size() >= kIndexFrom) {
            at = top.indexed(items, k);
        } else {
            for (std::size_t i = 0; i < items.size(); ++i)
                if (items[i].first == k) {
                    at = i;
                    break;
                }
        }
        if (at) {
            items[*at].second = nullptr;
            top.pending = &items[*at].second;
            return true;
        }
        items.emplace_back(std::move(k), nullptr);
        top.pending = &items.back().second;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return fail(JsonReadError::syntax);
    }

private:
    static constexpr std::size_t kIndexFrom = 8;

    using Items = OrderedJson::object_t::Container;

    struct Frame {
        OrderedJson* value = nullptr;
        OrderedJson* pending = nullptr;  // the slot of the last key, for objects
        // Open addressing: each used slot holds 32 bits of the key's hash and its position + 1, so
        // a probe reads an item only when the hash bits match. Half full at most.
        std::vector<std::uint64_t> index;
        std::size_t indexedCount = 0;

        static std::uint64_t hashOf(std::string_view key) { return std::hash<std::string_view>{}(key); }
        static std::uint64_t slotValue(std::uint64_t hash, std::size_t position) {
            return (hash & 0xFFFFFFFF00000000u) | static_cast<std::uint64_t>(position + 1);
        }

        void insert(std::uint64_t hash, std::size_t position) {
            const std::size_t mask = index.size() - 1;
            std::size_t slot = static_cast<std::size_t>(hash) & mask;
            while (index[slot] != 0) slot = (slot + 1) & mask;
            index[slot] = slotValue(hash, position);
        }

        // The position of `key`, or nothing; then `key` is indexed at the position it will take.
        std::optional<std::size_t> indexed(const Items& items, const std::string& key) {
            if ((items.size() + 1) * 2 > index.size()) {
                index.assign(std::max<std::size_t>(64, index.size() * 2), 0);
                indexedCount = 0;
            }
            for (; indexedCount < items.size(); ++indexedCount) insert(hashOf(items[indexedCount].first), indexedCount);
            const std::uint64_t hash = hashOf(key);
            const std::size_t mask = index.size() - 1;
            std::size_t slot = static_cast<std::size_t>(hash) & mask;
            while (index[slot] != 0) {
                if ((index[slot] & 0xFFFFFFFF00000000u) == (hash & 0xFFFFFFFF00000000u)) {
                    const std::size_t position = static_cast<std::size_t>(index[slot] & 0xFFFFFFFFu) - 1;
                    if (items[position].first == key) return position;
                }
                slot = (slot + 1) & mask;
            }
            index[slot] = slotValue(hash, items.size());
            ++indexedCount;
            return std::nullopt;
        }
    };

    bool fail(JsonReadError e) {
        if (error == JsonReadError::none) error = e;
        return false;
    }

    // Only the innermost open container grows, so pointers to the open ones stay valid.
    OrderedJson* place(OrderedJson&& v) {
        if (m_stack.empty()) {
            root = std::move(v);
            return &root;
        }
        Frame& top = m_stack.back();
        if (top.value->is_array()) {
            auto& items = *top.value->get_ptr<OrderedJson::array_t*>();
            items.push_back(std::move(v));
            return &items.back();
        }
        *top.pending = std::move(v);
        return top.pending;
    }

    bool open(OrderedJson&& container) {
        if (m_stack.size() >= static_cast<std::size_t>(kMaxJsonDepth)) return fail(JsonReadError::tooDeep);
        OrderedJson* slot = place(std::move(container));
        m_stack.push_back(Frame{slot, nullptr, {}, 0});
        return true;
    }

    bool close() {
        m_stack.pop_back();
        return true;
    }

    std::vector<Frame> m_stack;
};

thread_local std::uint64_t t_jsonReads = 0;

}  // namespace

std::uint64_t jsonReadCount() { return t_jsonReads; }

std::optional<OrderedJson> parseJson(QByteArrayView bytes, JsonReadError* error) {
    ++t_jsonReads;
    LinearJsonBuilder builder;
    bool ok = false;
    try {
        ok = OrderedJson::sax_parse(bytes.begin(), bytes.end(), &builder, OrderedJson::input_format_t::json,
                                    /*strict=*/true);
    } catch (const std::exception&) {
        // Only an allocation failure can get here; the builder reports every syntax fault itself.
        if (builder.error == JsonReadError::none) builder.error = JsonReadError::syntax;
        ok = false;
    }
    if (!ok && builder.error == JsonReadError::none) builder.error = JsonReadError::syntax;
    if (error) *error = ok ? JsonReadError::none : builder.error;
    if (!ok) return std::nullopt;
    return std::move(builder.root);
}

QString jsonReadErrorText(JsonReadError error) {
    switch (error) {
    case JsonReadError::none: return QString();
    case JsonReadError::syntax: return QStringLiteral("not valid JSON");
    case JsonReadError::tooDeep: return QStringLiteral("JSON nested more than %1 levels deep").arg(kMaxJsonDepth);
    }
    return QString();
}

std::optional<OrderedJson> parseJsonObject(QByteArrayView bytes, JsonReadError* error) {
    auto value = parseJson(bytes, error);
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
