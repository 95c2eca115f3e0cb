/*
 * Maps conversation, member, picture and envelope operations onto authenticated REST calls. Paths
 * for an existing conversation start from conversationPath, bodies are built as ordered JSON, and
 * requests go through authedJson, apart from the picture upload, which gives authed a binary Call.
 * Conversations, members and envelopes come back as JSON objects for the caller to interpret.
 * Nothing is cached or stored here. The mapping differs between similar methods, so the exception
 * type a caller must catch differs too.
 */
#include "network/api_client.h"

#include "network/api_reading.h"
#include "velmor/domain/username.h"

namespace velmor {

using namespace api_reading;
using namespace std::chrono_literals;

// ---- conversations, members, envelopes ----

namespace {
// The id is escaped here, so callers pass it raw and append suffixes such as "/members"
// afterwards. Escaping the finished path would turn its slashes into %2F.
QString conversationPath(const QString& id) { return QStringLiteral("/v1/conversations/") + encodePathSegment(id); }
OrderedJson usernameList(const QStringList& usernames) {
    // Started as an array so that no usernames gives [] and not null. Names are copied as UTF-8
    // without normalizing, unlike the single name in createDm.
    OrderedJson list = OrderedJson::array();
    for (const QString& u : usernames) list.push_back(u.toStdString());
    return list;
}
}  // namespace

QCoro::Task<std::vector<OrderedJson>> ApiClient::listConversations(Session session) {
    const HttpResponse r = co_await authedJson(std::move(session), "GET", QStringLiteral("/v1/conversations"),
                                               std::nullopt, Mapping::mapped);
    co_return objectList(bodyObject(r.body), "conversations");
}

QCoro::Task<OrderedJson> ApiClient::createDm(Session session, QString peerUsername) {
    OrderedJson body = OrderedJson::object();
    // Normalized so that the typed name reaches the service in the same form that searchUsers and
    // addConversationMember use.
    body["peer_username"] = s(VelmorUsername::normalize(peerUsername));
    const HttpResponse r = co_await authedJson(std::move(session), "POST", QStringLiteral("/v1/conversations/dm"),
                                               body, Mapping::raw);
    co_return bodyObject(r.body);
}

QCoro::Task<OrderedJson> ApiClient::createGroup(Session session, QStringList memberUsernames, QString title) {
    OrderedJson body = OrderedJson::object();
    // The title is sent as given, whereas patchConversation trims it.
    body["title"] = s(title);
    body["member_usernames"] = usernameList(memberUsernames);
    const HttpResponse r = co_await authedJson(std::move(session), "POST", QStringLiteral("/v1/conversations/group"),
                                               body, Mapping::raw);
    co_return bodyObject(r.body);
}

// Builds the same body as createGroup but posts to another path and uses Mapping::mapped. HTTP
// failures therefore arrive as ApiException here and as HttpClientError from createGroup.
QCoro::Task<OrderedJson> ApiClient::createChannel(Session session, QStringList memberUsernames, QString title) {
    OrderedJson body = OrderedJson::object();
    body["title"] = s(title);
    body["member_usernames"] = usernameList(memberUsernames);
    const HttpResponse r = co_await authedJson(std::move(session), "POST",
                                               QStringLiteral("/v1/conversations/channel"), body, Mapping::mapped);
    co_return bodyObject(r.body);
}

QCoro::Task<OrderedJson> ApiClient::patchConversation(Session session, QString conversationId, QString title) {
    OrderedJson body = OrderedJson::object();
    body["title"] = s(title.trimmed());
    const HttpResponse r =
        co_await authedJson(std::move(session), "PATCH", conversationPath(conversationId), body, Mapping::mapped);
    // Read with bodyObjectOrEmpty, where the creating calls use bodyObject, so a caller should not
    // count on finding conversation members in the result.
    co_return bodyObjectOrEmpty(r.body);
}

QCoro::Task<std::vector<OrderedJson>> ApiClient::listConversationMembers(Session session, QString conversationId) {
    const HttpResponse r = co_await authedJson(std::move(session), "GET",
                                               conversationPath(conversationId) + QStringLiteral("/members"),
                                               std::nullopt, Mapping::raw);
    co_return objectList(bodyObject(r.body), "members");
}

// A member is added by username but removed or given a role by user id, so the two kinds of
// identifier must not be swapped.
QCoro::Task<void> ApiClient::addConversationMember(Session session, QString conversationId, QString username) {
    OrderedJson body = OrderedJson::object();
    body["username"] = s(VelmorUsername::normalize(username));
    co_await authedJson(std::move(session), "POST", conversationPath(conversationId) + QStringLiteral("/members"),
                        body, Mapping::mapped);
}

QCoro::Task<void> ApiClient::removeConversationMember(Session session, QString conversationId, QString userId) {
    // The conversation id and the user id are escaped separately and then joined, so a slash
    // inside either cannot shift the path. For the ids "a/b" and "c" the path ends in
    // "/a%2Fb/members/c".
    co_await authedJson(std::move(session), "DELETE",
                        conversationPath(conversationId) + QStringLiteral("/members/") + encodePathSegment(userId),
                        std::nullopt, Mapping::mapped);
}

QCoro::Task<void> ApiClient::setConversationMemberRole(Session session, QString conversationId, QString userId,
                                                       QString role) {
    OrderedJson body = OrderedJson::object();
    // The role is passed on without a check against known values.
    body["role"] = s(role);
    co_await authedJson(std::move(session), "PATCH",
                        conversationPath(conversationId) + QStringLiteral("/members/") + encodePathSegment(userId),
                        body, Mapping::mapped);
}

QCoro::Task<void> ApiClient::uploadConversationAvatar(Session session, QString conversationId, QByteArray bytes,
                                                      QString contentType) {
    // The size has to be tested before the bytes are moved into the call below. The limit is the
    // one uploadAvatar uses, and a picture of exactly 2097152 bytes is accepted.
    if (bytes.size() > kMaxAvatarBytes) throw StateError(QStringLiteral("Picture must be under 2 MB"));
    // As the call is not JSON, authed looks at the content type to decide whether to attach the
    // bytes. Replacing a null type with a non-null string keeps the picture in the request.
    Call call{"PUT", conversationPath(conversationId) + QStringLiteral("/avatar"), std::nullopt, std::move(bytes),
              contentType.isNull() ? QStringLiteral("") : contentType, {15s, 60s, 60s, m_options.avatarDeadline}};
    co_await authed(std::move(session), std::move(call), Mapping::raw);
}

QCoro::Task<void> ApiClient::deleteConversationAvatar(Session session, QString conversationId) {
    co_await authedJson(std::move(session), "DELETE", conversationPath(conversationId) + QStringLiteral("/avatar"),
                        std::nullopt, Mapping::raw);
}

QCoro::Task<std::optional<QByteArray>> ApiClient::fetchConversationAvatar(Session session, QString conversationId) {
    // Passed on unawaited and unmapped, as in fetchUserAvatar, so that avatarBytes can treat a 404
    // as having no picture.
    co_return co_await avatarBytes(authedJson(std::move(session), "GET",
                                              conversationPath(conversationId) + QStringLiteral("/avatar"),
                                              std::nullopt, Mapping::raw));
}

QCoro::Task<std::vector<OrderedJson>> ApiClient::listEnvelopes(Session session, QString conversationId) {
    // The request names no page or range, so the whole list comes in one answer, bounded by
    // kMaxJsonAnswerBytes (16777216 bytes).
    const HttpResponse r = co_await authedJson(std::move(session), "GET",
                                               conversationPath(conversationId) + QStringLiteral("/envelopes"),
                                               std::nullopt, Mapping::raw);
    co_return objectList(bodyObject(r.body), "envelopes");
}

QCoro::Task<OrderedJson> ApiClient::postEnvelope(Session session, QByteArray ciphertext, QString conversationId,
                                                 QString envelopeId) {
    OrderedJson body = OrderedJson::object();
    // The caller chooses the envelope id, so a repeated call can carry the same one.
    body["id"] = s(envelopeId);
    // In a JSON body the id goes in raw; percent-encoding belongs to paths and would change the
    // value here.
    body["conversation_id"] = s(conversationId);
    // Base64 lets the bytes travel in a JSON string and makes them a third longer: 300 bytes
    // become 400 characters.
    body["ciphertext"] = s(encodeBase64(ciphertext));
    const HttpResponse r =
        co_await authedJson(std::move(session), "POST", QStringLiteral("/v1/envelopes"), body, Mapping::mapped);
    co_return bodyObject(r.body);
}

}  // namespace velmor
