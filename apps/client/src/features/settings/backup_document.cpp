#include "features/settings/backup_document.h"

#include "data/local/app_database.h"
#include "conversations/message_payload.h"
#include "velmor/domain/errors.h"

namespace velmor {

namespace {

OrderedJson textOrNull(const std::optional<QString>& value) {
    return value ? OrderedJson(toStd(*value)) : OrderedJson(nullptr);
}

QString isoMillis(const QDateTime& time) { return time.toUTC().toString(Qt::ISODateWithMs); }

[[noreturn]] void wrongType(const char* member, const char* expected) {
    throw FormatError(QStringLiteral("backup member \"%1\" is not %2").arg(QLatin1String(member), QLatin1String(expected)));
}

// A text member: nothing when absent or null, a failure for any other type.
std::optional<QString> optionalText(const OrderedJson& object, const char* member) {
    auto it = object.find(member);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) wrongType(member, "text");
    return fromStd(it->get<std::string>());
}

bool flag(const OrderedJson& object, const char* member) {
    auto it = object.find(member);
    if (it == object.end() || it->is_null()) return false;
    if (!it->is_boolean()) wrongType(member, "true or false");
    return it->get<bool>();
}

// An array member; absent or null counts as empty.
const OrderedJson& arrayMember(const OrderedJson& document, const char* member) {
    static const OrderedJson empty = OrderedJson::array();
    auto it = document.find(member);
    if (it == document.end() || it->is_null()) return empty;
    if (!it->is_array()) wrongType(member, "a list");
    return *it;
}

QDateTime parseCreatedAt(const std::optional<QString>& text, const QDateTime& now) {
    if (!text) return now.toUTC();
    QDateTime parsed = QDateTime::fromString(*text, Qt::ISODateWithMs);
    if (!parsed.isValid()) parsed = QDateTime::fromString(*text, Qt::ISODate);
    return parsed.isValid() ? parsed.toUTC() : now.toUTC();
}

}  // namespace

OrderedJson buildBackupDocument(const QString& userId, const BackupRows& rows, const QDateTime& now) {
    OrderedJson document = OrderedJson::object();
    document["version"] = kBackupDocumentVersion;
    document["user_id"] = toStd(userId);
    OrderedJson conversations = OrderedJson::array();
    for (const LocalConversation& c : rows.conversations) {
        OrderedJson o = OrderedJson::object();
        o["id"] = toStd(c.id);
        o["type"] = toStd(c.type);
        o["title"] = textOrNull(c.title);
        o["peer_user_id"] = textOrNull(c.peerUserId);
        o["peer_username"] = textOrNull(c.peerUsername);
        conversations.push_back(std::move(o));
    }
    OrderedJson contacts = OrderedJson::array();
    for (const LocalContact& c : rows.contacts) {
        OrderedJson o = OrderedJson::object();
        o["user_id"] = toStd(c.userId);
        o["username"] = toStd(c.username);
        o["display_name"] = toStd(c.displayName);
        o["nickname"] = toStd(c.nickname);
        o["note"] = toStd(c.note);
        contacts.push_back(std::move(o));
    }
    OrderedJson messages = OrderedJson::array();
    for (const LocalMessage& m : rows.messages) {
        // A payload that could not be opened holds ciphertext, which carries no expiry to read.
        if (!m.decryptFailed && DisappearingPayload::isExpired(m.payload, now)) continue;
        OrderedJson o = OrderedJson::object();
        o["id"] = toStd(m.id);
        o["conversation_id"] = toStd(m.conversationId);
        o["sender_device_id"] = toStd(m.senderDeviceId);
        o["payload_b64"] = toStd(encodeBase64(m.payload));
        o["decrypt_failed"] = m.decryptFailed;
        o["is_outgoing"] = m.isOutgoing;
        o["hidden_locally"] = m.hiddenLocally;
        o["created_at"] = toStd(isoMillis(m.createdAt));
        messages.push_back(std::move(o));
    }
    document["conversations"] = std::move(conversations);
    document["contacts"] = std::move(contacts);
    document["messages"] = std::move(messages);
    return document;
}

BackupRestorePlan planBackupRestore(const OrderedJson& document, const QString& userId, const QDateTime& now) {
    if (!document.is_object()) throw FormatError(QStringLiteral("this backup is not a backup document"));
    // Checked before anything else: a document of another account or another format writes nothing.
    auto version = document.find("version");
    if (version == document.end() || !version->is_number_integer() || version->get<qint64>() != kBackupDocumentVersion)
        throw FormatError(QStringLiteral("this backup’s version is not one this app can read"));
    auto owner = document.find("user_id");
    if (owner == document.end() || !owner->is_string() || fromStd(owner->get<std::string>()) != userId)
        throw FormatError(QStringLiteral("this backup belongs to another account"));

    BackupRestorePlan plan;
    const OrderedJson& conversations = arrayMember(document, "conversations");
    plan.conversationElements = static_cast<int>(conversations.size());
    for (const OrderedJson& element : conversations) {
        if (!element.is_object()) continue;
        const std::optional<QString> id = optionalText(element, "id");
        const std::optional<QString> type = optionalText(element, "type");
        const std::optional<QString> title = optionalText(element, "title");
        const std::optional<QString> peerUserId = optionalText(element, "peer_user_id");
        const std::optional<QString> peerUsername = optionalText(element, "peer_username");
        if (!id || id->isEmpty()) continue;
        auto row = LocalConversationsCompanion::insert(*id, type.value_or(QStringLiteral("dm")));
        row.title = title;
        row.peerUserId = peerUserId;
        row.peerUsername = peerUsername;
        plan.conversations.push_back(std::move(row));
    }
    for (const OrderedJson& element : arrayMember(document, "messages")) {
        if (!element.is_object()) continue;
        const std::optional<QString> id = optionalText(element, "id");
        const std::optional<QString> conversationId = optionalText(element, "conversation_id");
        const std::optional<QString> payloadText = optionalText(element, "payload_b64");
        const std::optional<QString> sender = optionalText(element, "sender_device_id");
        const std::optional<QString> createdText = optionalText(element, "created_at");
        const bool decryptFailed = flag(element, "decrypt_failed");
        const bool isOutgoing = flag(element, "is_outgoing");
        const bool hiddenLocally = flag(element, "hidden_locally");
        if (!id || id->isEmpty() || !conversationId || conversationId->isEmpty() || !payloadText) continue;
        const std::optional<QByteArray> payload = decodeBase64Strict(payloadText->toLatin1());
        if (!payload || payloadText->size() != payloadText->toLatin1().size())
            throw FormatError(QStringLiteral("backup member \"payload_b64\" is not valid Base64"));
        auto row = LocalMessagesCompanion::insert(*id, *conversationId, sender.value_or(QStringLiteral("restored")),
                                                  *payload, parseCreatedAt(createdText, now));
        row.decryptFailed = decryptFailed;
        row.isOutgoing = isOutgoing;
        row.hiddenLocally = hiddenLocally;
        plan.messages.push_back(std::move(row));
    }
    for (const OrderedJson& element : arrayMember(document, "contacts")) {
        if (!element.is_object()) continue;
        const std::optional<QString> user = optionalText(element, "user_id");
        const std::optional<QString> username = optionalText(element, "username");
        const std::optional<QString> displayName = optionalText(element, "display_name");
        const std::optional<QString> nickname = optionalText(element, "nickname");
        const std::optional<QString> note = optionalText(element, "note");
        if (!user || user->isEmpty() || !username || username->isEmpty()) continue;
        auto row = LocalContactsCompanion::insert(*user, *username);
        row.displayName = displayName.value_or(QString());
        row.nickname = nickname.value_or(QString());
        row.note = note.value_or(QString());
        plan.contacts.push_back(std::move(row));
    }
    return plan;
}

QCoro::Task<int> writeBackupRestore(AppDatabase& db, BackupRestorePlan plan) {
    for (LocalConversationsCompanion& row : plan.conversations) {
        auto writing = db.localConversations.insertOnConflictUpdate(std::move(row));
        co_await writing;
    }
    int messages = 0;
    for (LocalMessagesCompanion& row : plan.messages) {
        auto writing = db.localMessages.insertOnConflictUpdate(std::move(row));
        co_await writing;
        ++messages;
    }
    for (LocalContactsCompanion& row : plan.contacts) {
        auto writing = db.localContacts.insertOnConflictUpdate(std::move(row));
        co_await writing;
    }
    co_return messages;
}

}  // namespace velmor
