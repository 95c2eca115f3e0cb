#pragma once

#include "velmor/domain/text.h"

#include <QString>

#include <optional>
#include <vector>

namespace velmor {

using Role = std::optional<QString>;

bool canPostInConversation(const Role& role, const std::optional<QString>& conversationType, bool roleLoading = false,
                           bool typeLoading = false);
bool canLeaveConversation(const Role& role);
bool canManageChannelMembers(const Role& role);
bool canEditConversationMeta(const Role& role, const std::optional<QString>& conversationType);
bool canChangeMemberRoles(const Role& role);

// The role of `userId` in a conversation's member list as the service gives it; none when absent.
Role roleOfMember(const std::vector<OrderedJson>& members, const QString& userId);

}  // namespace velmor
