#include "conversations/conversation_roles.h"

#include <gtest/gtest.h>

using namespace velmor;

TEST(ConversationRoles, Table) {
    const std::optional<QString> none;
    auto r = [](const char* s) { return std::optional<QString>(QString::fromUtf8(s)); };
    struct Case {
        std::optional<QString> role;
        std::optional<QString> type;
        bool roleLoading, typeLoading;
        bool post, leave, manage, editMeta, changeRoles;
    };
    const Case cases[] = {
        {r("owner"), r("channel"), false, false, true, false, true, true, true},
        {r("owner"), r("channel"), true, false, false, false, true, true, true},
        {r("admin"), r("channel"), false, false, true, true, true, true, false},
        {r("member"), r("channel"), false, false, false, true, false, false, false},
        {none, r("channel"), false, false, false, false, false, false, false},
        {r("Owner"), r("channel"), false, false, false, true, false, false, false},
        {r("member"), r("group"), true, false, true, true, false, false, false},
        {r("admin"), r("group"), false, false, true, true, true, true, false},
        {r("owner"), r("dm"), false, false, true, false, true, false, true},
        {r("owner"), r("group"), false, true, false, false, true, true, true},
        {r(""), none, false, false, false, false, false, false, false},
    };
    for (const auto& c : cases) {
        const std::string tag = c.role.value_or(QStringLiteral("<none>")).toStdString() + "/" +
                                c.type.value_or(QStringLiteral("<none>")).toStdString();
        EXPECT_EQ(canPostInConversation(c.role, c.type, c.roleLoading, c.typeLoading), c.post) << tag;
        EXPECT_EQ(canLeaveConversation(c.role), c.leave) << tag;
        EXPECT_EQ(canManageChannelMembers(c.role), c.manage) << tag;
        EXPECT_EQ(canEditConversationMeta(c.role, c.type), c.editMeta) << tag;
        EXPECT_EQ(canChangeMemberRoles(c.role), c.changeRoles) << tag;
    }
}
