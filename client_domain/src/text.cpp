#include "velmor/domain/text.h"

#include <QHash>
#include <QHashSeed>
#include <QStringDecoder>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <vector>

namespace velmor {

QByteArray toJsonBytes(const OrderedJson& value) {
    const std::string s = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
    return QByteArray(s.data(), static_cast<qsizetype>(s.size()));
}

namespace {

// Builds the value straight from the parser's events. nlohmann's own builder inserts each object
// key with a linear scan of the keys before it (quadratic in an object's size). Here a key is
// appended; a small object is searched for a repeat as it grows, a larger one once, when it ends,
// by a radix sort of its keys' hashes (seeded, so a sender cannot choose colliding keys).
class LinearJsonBuilder {
public:
    using number_integer_t = OrderedJson::number_integer_t;
    using number_unsigned_t = OrderedJson::number_unsigned_t;
    using number_float_t = OrderedJson::number_float_t;
    using string_t = OrderedJson::string_t;
    using binary_t = OrderedJson::binary_t;

    OrderedJson root;
    JsonReadError error = JsonReadError::none;

    bool null() { return place(OrderedJson(nullptr)); }
    bool boolean(bool v) { return place(OrderedJson(v)); }
    bool number_integer(number_integer_t v) { return place(OrderedJson(v)); }
    bool number_unsigned(number_unsigned_t v) { return place(OrderedJson(v)); }
    bool number_float(number_float_t v, const string_t&) { return place(OrderedJson(v)); }
    bool string(string_t& v) { return place(OrderedJson(std::move(v))); }
    bool binary(binary_t&) { return fail(JsonReadError::syntax); }

    bool start_object(std::size_t) { return open(OrderedJson::object()); }
    bool start_array(std::size_t) { return open(OrderedJson::array()); }
    bool end_object() {
        Items& items = itemsOf(m_stack.back());
        if (items.size() > kSearchUpTo) removeRepeats(items);
        m_stack.pop_back();
        return true;
    }
    bool end_array() {
        m_stack.pop_back();
        return true;
    }

    bool key(string_t& k) {
        Frame& top = m_stack.back();
        Items& items = itemsOf(top);
        if (items.size() < kSearchUpTo) {
            for (auto& item : items)
                if (item.first == k) {
                    item.second = nullptr;
                    top.pending = &item.second;
                    return true;
                }
        }
        items.emplace_back(std::move(k), nullptr);
        top.pending = &items.back().second;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return fail(JsonReadError::syntax);
    }

private:
    using Items = OrderedJson::object_t::Container;
    // Objects up to this size are searched key by key.
    static constexpr std::size_t kSearchUpTo = 8;

    struct Frame {
        OrderedJson* value = nullptr;
        OrderedJson* pending = nullptr;  // the slot of the last key, for objects
    };

    static Items& itemsOf(const Frame& frame) {
        return static_cast<Items&>(*frame.value->get_ptr<OrderedJson::object_t*>());
    }

    // A repeated key keeps its first place and takes its last value, as nlohmann's reader does.
    static void removeRepeats(Items& items) {
        struct Entry {
            std::uint64_t hash;
            std::size_t position;
        };
        const std::size_t seed = QHashSeed::globalSeed();
        std::vector<Entry> entries(items.size());
        for (std::size_t i = 0; i < items.size(); ++i)
            entries[i] = {qHashBits(items[i].first.data(), items[i].first.size(), seed), i};
        // By hash, a byte at a time (a stable radix sort: linear, and text order within one hash).
        std::vector<Entry> spare(entries.size());
        for (int shift = 0; shift < 64; shift += 8) {
            std::size_t counts[257] = {};
            for (const Entry& e : entries) ++counts[((e.hash >> shift) & 0xFF) + 1];
            if (counts[((entries[0].hash >> shift) & 0xFF) + 1] == entries.size()) continue;  // all alike
            for (int b = 0; b < 256; ++b) counts[b + 1] += counts[b];
            for (const Entry& e : entries) spare[counts[(e.hash >> shift) & 0xFF]++] = e;
            entries.swap(spare);
        }
        std::vector<bool> repeated;
        for (std::size_t run = 0; run < entries.size();) {
            std::size_t end = run + 1;
            while (end < entries.size() && entries[end].hash == entries[run].hash) ++end;
            // Within a run of one hash, in text order: each key goes to the first equal one before it.
            for (std::size_t i = run + 1; i < end; ++i) {
                for (std::size_t j = run; j < i; ++j) {
                    const std::size_t first = entries[j].position;
                    if (!repeated.empty() && repeated[first]) continue;
                    if (items[first].first != items[entries[i].position].first) continue;
                    if (repeated.empty()) repeated.assign(items.size(), false);
                    repeated[entries[i].position] = true;
                    items[first].second = std::move(items[entries[i].position].second);
                    break;
                }
            }
            run = end;
        }
        if (repeated.empty()) return;
        Items kept;
        kept.reserve(items.size());
        for (std::size_t i = 0; i < items.size(); ++i)
            if (!repeated[i]) kept.emplace_back(items[i].first, std::move(items[i].second));
        items.swap(kept);
    }

    bool fail(JsonReadError e) {
        if (error == JsonReadError::none) error = e;
        return false;
    }

    // Only the innermost open container grows, so pointers to the open ones stay valid.
    OrderedJson* slotFor(OrderedJson&& v) {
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
    bool place(OrderedJson&& v) {
        slotFor(std::move(v));
        return true;
    }

    bool open(OrderedJson&& container) {
        if (m_stack.size() >= static_cast<std::size_t>(kMaxJsonDepth)) return fail(JsonReadError::tooDeep);
        m_stack.push_back(Frame{slotFor(std::move(container)), nullptr});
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
