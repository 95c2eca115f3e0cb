#include "network/api_client.h"

#include "network/api_reading.h"
#include "velmor/domain/username.h"

namespace velmor {

using namespace api_reading;
using namespace std::chrono_literals;

// ---- media and backups ----

QCoro::Task<MediaUploadIntent> ApiClient::uploadIntent(Session session, QString contentType, qint64 size) {
    OrderedJson body = OrderedJson::object();
    if (!contentType.isEmpty()) body["content_type"] = s(contentType);
    body["size_hint"] = size;
    const HttpResponse r = co_await authedJson(std::move(session), "POST", QStringLiteral("/v1/media/upload-intent"),
                                               body, Mapping::raw);
    const OrderedJson a = bodyObject(r.body);
    MediaUploadIntent intent{reqText(a, "media_id")};
    reqText(a, "put_url");
    optInt(a, "max_bytes");
    optText(a, "status");
    co_return intent;
}

QCoro::Task<void> ApiClient::putMediaContent(Session session, QString mediaId, QByteArray bytes) {
    Call call{"PUT", QStringLiteral("/v1/media/%1/content").arg(encodePathSegment(mediaId)), std::nullopt,
              std::move(bytes), QStringLiteral("application/octet-stream"), {15s, 120s, 120s, m_options.contentDeadline}};
    co_await authed(std::move(session), std::move(call), Mapping::raw);
}

QCoro::Task<QByteArray> ApiClient::getMediaContent(Session session, QString mediaId) {
    Call call{"GET", QStringLiteral("/v1/media/%1/content").arg(encodePathSegment(mediaId)), std::nullopt, {},
              QString(), {15s, 0ms, 120s, m_options.contentDeadline}};
    call.maxAnswerBytes = maxMediaAnswerBytes();
    const HttpResponse r = co_await authed(std::move(session), std::move(call), Mapping::raw);
    if (r.body.isEmpty()) throw StateError(QStringLiteral("empty media content"));
    co_return r.body;
}

QCoro::Task<BackupUploadIntent> ApiClient::backupUploadIntent(Session session, qint64 size) {
    OrderedJson body = OrderedJson::object();
    body["size_hint"] = size;
    const HttpResponse r = co_await authedJson(std::move(session), "POST",
                                               QStringLiteral("/v1/backups/upload-intent"), body, Mapping::raw);
    const OrderedJson a = bodyObject(r.body);
    BackupUploadIntent intent{reqText(a, "backup_id")};
    reqText(a, "put_url");
    co_return intent;
}

QCoro::Task<void> ApiClient::putBackupContent(Session session, QString backupId, QByteArray bytes) {
    Call call{"PUT", QStringLiteral("/v1/backups/%1/content").arg(encodePathSegment(backupId)), std::nullopt,
              std::move(bytes), QStringLiteral("application/octet-stream"), {15s, 120s, 120s, m_options.contentDeadline}};
    co_await authed(std::move(session), std::move(call), Mapping::mapped);
}

QCoro::Task<QByteArray> ApiClient::getBackupContent(Session session, QString backupId) {
    Call call{"GET", QStringLiteral("/v1/backups/%1/content").arg(encodePathSegment(backupId)), std::nullopt, {},
              QString(), {15s, 0ms, 120s, m_options.contentDeadline}};
    call.maxAnswerBytes = kMaxBackupAnswerBytes;
    const HttpResponse r = co_await authed(std::move(session), std::move(call), Mapping::mapped);
    if (r.body.isEmpty()) throw StateError(QStringLiteral("empty backup"));
    co_return r.body;
}

QCoro::Task<QList<BackupListItem>> ApiClient::listBackups(Session session) {
    const HttpResponse r = co_await authedJson(std::move(session), "GET", QStringLiteral("/v1/backups"), std::nullopt,
                                               Mapping::mapped);
    QList<BackupListItem> items;
    for (const OrderedJson& b : objectList(bodyObject(r.body), "backups")) {
        BackupListItem item;
        item.backupId = reqText(b, "backup_id");
        item.status = optText(b, "status").value_or(QString());
        item.sizeBytes = optInt(b, "size");
        if (auto created = optText(b, "created_at")) item.createdAt = parseDate(*created);
        items.append(item);
    }
    co_return items;
}

}  // namespace velmor
