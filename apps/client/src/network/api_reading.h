#pragma once

// Internal to the API client's sources: reading the service's JSON answers.
#include "network/api_models.h"
#include "network/http_client.h"
#include "network/session.h"
#include "velmor/domain/errors.h"
#include "velmor/domain/text.h"

#include <QByteArray>
#include <QCoroTask>
#include <QDateTime>
#include <QPair>
#include <QString>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace velmor::api_reading {

// Reading the service's JSON. A required member must be there with its type; an optional one may be
// missing or null; any member of the wrong type fails with a FormatError.
[[noreturn]] inline void badMember(const char* key, const char* what) {
    throw FormatError(QStringLiteral("unexpected answer: \"%1\" is not %2").arg(QLatin1String(key), QLatin1String(what)));
}

inline const OrderedJson* member(const OrderedJson& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

inline std::optional<QString> optText(const OrderedJson& object, const char* key) {
    const OrderedJson* v = member(object, key);
    if (!v) return std::nullopt;
    if (!v->is_string()) badMember(key, "text");
    return QString::fromStdString(v->get_ref<const std::string&>());
}

inline QString reqText(const OrderedJson& object, const char* key) {
    auto v = optText(object, key);
    if (!v) badMember(key, "text");
    return *v;
}

inline std::optional<bool> optBool(const OrderedJson& object, const char* key) {
    const OrderedJson* v = member(object, key);
    if (!v) return std::nullopt;
    if (!v->is_boolean()) badMember(key, "a truth value");
    return v->get<bool>();
}

// Numbers read as integers take their integer part.
inline std::optional<qint64> optInt(const OrderedJson& object, const char* key) {
    const OrderedJson* v = member(object, key);
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max()) ? std::numeric_limits<qint64>::max()
                                                                                 : static_cast<qint64>(u);
    }
    if (v->is_number_integer()) return v->get<std::int64_t>();
    if (v->is_number_float()) {
        const double d = std::trunc(v->get<double>());
        if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) badMember(key, "a usable number");
        return static_cast<qint64>(d);
    }
    badMember(key, "a number");
}

inline const OrderedJson* optObject(const OrderedJson& object, const char* key) {
    const OrderedJson* v = member(object, key);
    if (v && !v->is_object()) badMember(key, "an object");
    return v;
}

inline const OrderedJson& reqObject(const OrderedJson& object, const char* key) {
    const OrderedJson* v = optObject(object, key);
    if (!v) badMember(key, "an object");
    return *v;
}

inline const OrderedJson* optList(const OrderedJson& object, const char* key) {
    const OrderedJson* v = member(object, key);
    if (v && !v->is_array()) badMember(key, "a list");
    return v;
}

// Takes the answer by value and moves the items out: a copy of an outside value would walk it
// recursively.
inline std::vector<OrderedJson> objectList(OrderedJson object, const char* key) {
    std::vector<OrderedJson> out;
    if (optList(object, key)) {
        OrderedJson& list = object[key];
        out.reserve(list.size());
        for (OrderedJson& item : list) {
            if (!item.is_object()) badMember(key, "a list of objects");
            out.push_back(std::move(item));
        }
    }
    return out;
}

inline OrderedJson bodyObject(const AnswerBody& body) {
    if (body.isEmpty()) throw FormatError(QStringLiteral("unexpected answer: no body"));
    // A large answer was read off this thread already.
    JsonObjectReading read;
    if (auto ahead = body.takeJsonObject()) read = std::move(*ahead);
    else read.value = parseJsonObject(body, &read.error);
    if (read.error == JsonReadError::tooDeep)
        throw FormatError(QStringLiteral("unexpected answer: ") + jsonReadErrorText(read.error));
    if (!read.value) throw FormatError(QStringLiteral("unexpected answer: not a JSON object"));
    return std::move(*read.value);
}

// An empty body reads as an empty object.
inline OrderedJson bodyObjectOrEmpty(const AnswerBody& body) {
    if (body.isEmpty()) return OrderedJson::object();
    return bodyObject(body);
}

inline std::optional<QDateTime> parseDate(const QString& text) {
    if (text.isEmpty()) return std::nullopt;
    QString t = text.trimmed();
    if (t.size() > 10 && t.at(10) == QLatin1Char(' ')) t[10] = QLatin1Char('T');
    QDateTime d = QDateTime::fromString(t, Qt::ISODateWithMs);
    if (!d.isValid()) return std::nullopt;
    return d;
}

inline std::string s(const QString& text) { return text.toStdString(); }

inline Session sessionFromAuthPayload(const OrderedJson& answer) {
    const OrderedJson& user = reqObject(answer, "user");
    const OrderedJson& device = reqObject(answer, "device");
    Session session;
    session.userId = reqText(user, "id");
    session.username = reqText(user, "username");
    session.displayName = reqText(user, "display_name");
    session.deviceId = reqText(device, "id");
    session.deviceToken = reqText(answer, "device_token");
    session.hasAvatar = false;
    return session;
}

inline QPair<QByteArray, QByteArray> header(const char* name, const QByteArray& value) { return {QByteArray(name), value}; }

// Bytes of an avatar answer; nothing for an empty body or a 404.
inline QCoro::Task<std::optional<QByteArray>> avatarBytes(QCoro::Task<HttpResponse> call) {
    try {
        const HttpResponse r = co_await std::move(call);
        if (r.body.isEmpty()) co_return std::nullopt;
        co_return r.body;
    } catch (const HttpClientError& e) {
        if (e.kind() != HttpClientError::Kind::badResponse || e.statusCode() != 404) throw;
    }
    co_return std::nullopt;
}

}  // namespace velmor::api_reading
