#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace velmor {

// JSON whose key order is part of a wire or stored form.
using OrderedJson = nlohmann::ordered_json;

// Compact JSON text (no blanks), UTF-8 kept as is.
QByteArray toJsonBytes(const OrderedJson& value);
// Containers nested deeper than this are refused when read, so no later walk or copy of an outside
// value can run out of stack.
inline constexpr int kMaxJsonDepth = 64;

enum class JsonReadError { none, syntax, tooDeep };
QString jsonReadErrorText(JsonReadError error);

// Parses one JSON value from UTF-8 bytes; nothing on any syntax or encoding fault or beyond
// kMaxJsonDepth (never throws). Linear in the input: object keys are not searched while reading,
// and the key order of the text is kept. `error`, when given, says why nothing came back.
std::optional<OrderedJson> parseJson(QByteArrayView bytes, JsonReadError* error = nullptr);
// Same, but only a JSON object counts (a value of another type leaves `error` at none).
std::optional<OrderedJson> parseJsonObject(QByteArrayView bytes, JsonReadError* error = nullptr);
// How many JSON texts this thread has read so far: the work that tests and benchmarks count.
std::uint64_t jsonReadCount();

std::string toStd(const QString& s);
QString fromStd(const std::string& s);

// Typed reads of an object member; nothing when missing or of another type.
std::optional<QString> jsonString(const OrderedJson& object, const char* key);
std::optional<qint64> jsonInt(const OrderedJson& object, const char* key);
std::optional<bool> jsonBool(const OrderedJson& object, const char* key);

// Base64 that refuses any character outside the alphabet, bad padding or trailing garbage.
enum class Base64Alphabet { standard, url };
std::optional<QByteArray> decodeBase64Strict(QByteArrayView text, Base64Alphabet alphabet = Base64Alphabet::standard);
QString encodeBase64(const QByteArray& bytes);

// UTF-8 that refuses ill-formed input instead of substituting U+FFFD.
std::optional<QString> decodeUtf8Strict(QByteArrayView bytes);

}  // namespace velmor
