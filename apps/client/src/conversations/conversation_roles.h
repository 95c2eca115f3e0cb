#pragma once

#include <QString>

#include <optional>

namespace velmor {

using Role = std::optional<QString>;

bool canPostInConversation(const Role& role, const std::optional<QString>& conversationType, bool roleLoading = false,
                           bool typeLoading = false);
bool canLeaveConversation(const Role& role);
bool canManageChannelMembers(const Role& role);
bool canEditConversationMeta(const Role& role, const std::optional<QString>& conversationType);
bool canChangeMemberRoles(const Role& role);

}  // namespace velmor
