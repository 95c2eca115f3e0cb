/*
 * Decides what a member may do from a role string and a conversation type, keeping nothing between
 * calls. An absent or unfamiliar role matches neither "owner" nor "admin", so checks that ask for
 * those refuse it.
 */
#include "conversations/conversation_roles.h"

namespace velmor {

namespace {
bool is(const Role& role, const char* name) { return role && *role == QLatin1String(name); }
bool isOwnerOrAdmin(const Role& role) { return is(role, "owner") || is(role, "admin"); }
}  // namespace

bool canPostInConversation(const Role& role, const std::optional<QString>& type, bool roleLoading, bool typeLoading) {
    // An unknown type refuses posting, since it might turn out to be a channel. Outside channels
    // the role is never consulted, so a role still loading blocks channels only.
    if (typeLoading || !type || type->isEmpty()) return false;
    if (*type != QLatin1String("channel")) return true;
    if (roleLoading) return false;
    return isOwnerOrAdmin(role);
}

bool canLeaveConversation(const Role& role) { return role && !role->isEmpty() && *role != QLatin1String("owner"); }

bool canManageChannelMembers(const Role& role) { return isOwnerOrAdmin(role); }

bool canEditConversationMeta(const Role& role, const std::optional<QString>& type) {
    return type && (*type == QLatin1String("group") || *type == QLatin1String("channel")) && isOwnerOrAdmin(role);
}

bool canChangeMemberRoles(const Role& role) { return is(role, "owner"); }

Role roleOfMember(const std::vector<OrderedJson>& members, const QString& userId) {
    // The first matching member decides, even when it has no role to give.
    for (const OrderedJson& member : members)
        if (member.is_object() && jsonString(member, "id") == userId) return jsonString(member, "role");
    return std::nullopt;
}

}  // namespace velmor
