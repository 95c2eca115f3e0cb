// The conversation profile sheet's controller: member loads and their generation, the role rules
// against the local service (which enforces roles itself), three accounts in one group, the photo
// step, contacts and blocking over real SQLite files.

#include "conversations/blocked_users.h"
#include "conversations/contacts_store.h"
#include "features/profile/peer_profile_controller.h"
#include "features/profile/profile_services.h"
#include "network/api_client.h"
#include "network/api_exception.h"
#include "network/http_client.h"
#include "providers/provider_scope.h"
#include "../ui/shell_support.h"
#include "velmor/crypto/signal_material.h"
#include "velmor/test/dev_service.h"
#include "velmor/test/signed_in_device.h"
#include "velmor/test/support.h"

#include <QAbstractItemModelTester>
#include <QCoroFuture>
#include <QPromise>
#include <QSignalSpy>
#include <QUrl>

#include <gtest/gtest.h>

using namespace velmor;
using namespace velmor::test;

namespace {

// Makes one member record with a display name derived from the username: "bee" gives "bee name". A
// null role leaves the key out altogether, which differs from a role that is present but null.
OrderedJson member(const char* id, const char* username, const char* role) {
    OrderedJson m = OrderedJson::object();
    m["id"] = id;
    m["username"] = username;
    m["display_name"] = std::string(username) + " name";
    if (role) m["role"] = role;
    return m;
}

// One held member list answer.
struct HeldAnswer {
    // Carries no value, just the moment of the answer. A load waits on its future until release()
    // finishes it.
    QPromise<void> gate;
    std::vector<OrderedJson> members;
    bool fails = false;
    // A promise has to be started before it can be finished.
    HeldAnswer() { gate.start(); }
    // Both fields are set before the gate is finished, because heldList reads them as soon as it
    // resumes. Call it once for one held answer.
    void release(std::vector<OrderedJson> answer, bool failing = false) {
        members = std::move(answer);
        fails = failing;
        gate.finish();
    }
};

// Stands in for the member list request: it waits for release(), then returns the list or throws
// as a failed request would. The shared pointer is taken by value, so the coroutine keeps the
// answer alive while it is suspended.
QCoro::Task<std::vector<OrderedJson>> heldList(std::shared_ptr<HeldAnswer> held) {
    QFuture<void> gate = held->gate.future();
    co_await gate;
    if (held->fails) throw ApiException(500, "server_error", "Something went wrong");
    std::vector<OrderedJson> out = held->members;
    co_return out;
}

// Keeps the order of the rows, so a comparison with its result checks the order as well as the
// names.
QStringList usernames(const MemberListModel& model) {
    QStringList out;
    for (const auto& row : model.rows()) out << row.member.username;
    return out;
}

}  // namespace

// --- Member loads over a held service -------------------------------------------------------------

class HeldMembers : public ::testing::Test {
protected:
    RecordingServices shell;
    // Requests in the order they were made: loads[0] is the oldest. Tests can index it straight
    // after open() or reloadMembers(), since both start their load before returning.
    std::vector<std::shared_ptr<HeldAnswer>> loads;
    // The user is fixed as "me", so the record with that id gives the sheet its own role. The
    // member list lambda holds this, so a sheet made from these services must not outlive the
    // fixture.
    ProfileServices services() {
        ProfileServices s;
        s.shell = &shell;
        s.session = [] { return std::optional<Session>(Session{"me", "me_user", "Me", "d", "t", false}); };
        s.listMembers = [this](Session, QString) {
            auto held = std::make_shared<HeldAnswer>();
            loads.push_back(held);
            return heldList(held);
        };
        return s;
    }
};

TEST_F(HeldMembers, ALateOlderAnswerIsNotShown) {
    PeerProfileController sheet(services());
    // Attached before open() so that it watches the model from its first change. Fatal mode aborts
    // the run when the model's signals and contents disagree.
    QAbstractItemModelTester tester(sheet.members(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    sheet.open("g1", "Team", true, false, {}, {});
    sheet.reloadMembers();
    ASSERT_EQ(loads.size(), 2u);
    // Two requests are out and neither has answered, so there is nothing to show yet.
    EXPECT_EQ(sheet.membersBody(), PeerProfileController::MembersBody::Loading);

    // The newer request answers first. Its list makes "me" the owner, while the older one will say
    // member, so a wrong overwrite shows in the rows, the role and the rights.
    loads[1]->release({member("me", "me_user", "owner"), member("b", "bee", "member")});
    ASSERT_TRUE(spinUntil([&] { return sheet.membersBody() == PeerProfileController::MembersBody::List; }));
    // The older request answers last, with an older list, then with a failure: neither shows.
    loads[0]->release({member("me", "me_user", "member")});
    // The condition never holds, so this just runs the event loop for 50 ms. It gives the late
    // answer time to arrive; without it the checks below could pass before the answer was handled.
    spinUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(usernames(*sheet.members()), (QStringList{"me_user", "bee"}));
    EXPECT_EQ(sheet.ownRole(), std::optional<QString>("owner"));
    EXPECT_TRUE(sheet.canChangeRoles());
}

TEST_F(HeldMembers, ALateOlderFailureIsNotShown) {
    PeerProfileController sheet(services());
    sheet.open("g1", "Team", true, false, {}, {});
    sheet.reloadMembers();
    loads[1]->release({member("me", "me_user", "admin")});
    ASSERT_TRUE(spinUntil([&] { return sheet.membersBody() == PeerProfileController::MembersBody::List; }));
    // Fails the older request after the newer list is shown. Neither the Error state nor an error
    // text may come from it.
    loads[0]->release({}, true);
    spinUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(sheet.membersBody(), PeerProfileController::MembersBody::List);
    EXPECT_TRUE(sheet.membersError().isEmpty());
}

TEST_F(HeldMembers, AReloadFailureKeepsTheRoleOfTheListBefore) {
    PeerProfileController sheet(services());
    sheet.open("g1", "Team", true, false, {}, {});
    // This first list makes the user an admin, the role that the failed reload below must leave in
    // place.
    loads[0]->release({member("me", "me_user", "admin"), member("o", "own", "owner")});
    ASSERT_TRUE(spinUntil([&] { return sheet.membersBody() == PeerProfileController::MembersBody::List; }));
    sheet.reloadMembers();
    loads[1]->release({}, true);
    ASSERT_TRUE(spinUntil([&] { return sheet.membersBody() == PeerProfileController::MembersBody::Error; }));
    // Compares just the fixed beginning, as the rest depends on the error.
    EXPECT_TRUE(sheet.membersError().startsWith(QStringLiteral("Couldn’t load members. ")));
    // The body shows the error, yet the rights still follow the last list that arrived. Compare a
    // sheet whose first load fails: it has no role to keep and offers nothing.
    EXPECT_TRUE(sheet.canManageMembers());
    EXPECT_TRUE(sheet.canLeave());
}

TEST_F(HeldMembers, NothingAfterTheSheetClosed) {
    auto sheet = std::make_unique<PeerProfileController>(services());
    sheet->open("g1", "Team", true, false, {}, {});
    // The sheet is left while its request is still waiting, so the answer released next belongs to
    // no open sheet and the body stays at Loading.
    sheet->leave();
    loads[0]->release({member("me", "me_user", "owner")});
    spinUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(sheet->membersBody(), PeerProfileController::MembersBody::Loading);
    // Destroyed after the late answer has been handled, so the answer meets a controller that is
    // closed but still alive.
    sheet.reset();
}

TEST(ProfileSheet, MemberRecordsReadWithTheirDefaults) {
    const OrderedJson nullRole = OrderedJson::parse(R"({"id":"a","username":"ann","role":null})");
    const OrderedJson numberRole = OrderedJson::parse(R"({"id":5,"username":"bo","display_name":7,"role":3})");
    // A missing role reads as "member", and so does a null one on the next line. That lets a
    // record without a role still show as a plain member.
    EXPECT_EQ(ConversationMember::fromJson(member("a", "ann", nullptr)), (ConversationMember{"a", "ann", "ann name", "member"}));
    EXPECT_EQ(ConversationMember::fromJson(nullRole), (ConversationMember{"a", "ann", "", "member"}));
    // A value of the wrong type becomes an empty string instead of being converted: id 5, display
    // name 7 and role 3 all read as "". A role of the wrong type therefore does not fall back to
    // "member".
    EXPECT_EQ(ConversationMember::fromJson(numberRole), (ConversationMember{"", "bo", "", ""}));
    // A record that is not an object gives an empty member rather than an exception, and here the
    // role is empty too.
    EXPECT_EQ(ConversationMember::fromJson(OrderedJson::array()), (ConversationMember{"", "", "", ""}));
    EXPECT_EQ(memberRoleLabel("owner"), "Owner");
    EXPECT_EQ(memberRoleLabel("admin"), "Admin");
    // Labels match the exact lower case role. Any other text tested here, the empty one included,
    // is labelled as a plain member.
    EXPECT_EQ(memberRoleLabel("Owner"), "Member");
    EXPECT_EQ(memberRoleLabel(""), "Member");
}

TEST(ProfileSheet, NotSignedInFailsTheLoad) {
    ProfileServices s;
    // listMembers stays unset, so the failure has to come from the missing session before a
    // request is made.
    s.session = [] { return std::optional<Session>(); };
    PeerProfileController sheet(s);
    sheet.open("g1", "Team", true, false, {}, {});
    ASSERT_TRUE(spinUntil([&] { return sheet.membersBody() == PeerProfileController::MembersBody::Error; }));
    EXPECT_EQ(sheet.membersError(), QStringLiteral("Couldn’t load members. not signed in"));
}

TEST(ProfileSheet, PhotoTypeComesFromTheBytes) {
    RecordingServices shell;
    QStringList uploaded;
    ProfileServices s;
    s.shell = &shell;
    // Notes the type that the controller worked out; the test itself passes nothing but bytes.
    s.uploadConversationPhoto = [&](QString id, QByteArray, QString type) -> QCoro::Task<void> {
        uploaded << id + " " + type;
        co_return;
    };
    PeerProfileController sheet(s);
    sheet.open("g1", "Team", true, false, {}, {});
    runTask(sheet.uploadPhotoNow(QByteArrayLiteral("\x89PNG\r\n\x1a\n....")));
    // The literal macro takes its length from the array, so the zero bytes inside the RIFF size
    // are kept and "WEBP" stays at offset 8. A conversion from a C string would stop at the first
    // zero.
    runTask(sheet.uploadPhotoNow(QByteArrayLiteral("RIFF\x04\0\0\0WEBPVP8 ")));
    // BMP and GIF are recognisable pictures but not accepted ones: each adds a message and no
    // upload, which gives two uploads and two messages for the four calls.
    runTask(sheet.uploadPhotoNow(QByteArrayLiteral("BM......")));
    runTask(sheet.uploadPhotoNow(QByteArrayLiteral("GIF89a....")));
    EXPECT_EQ(uploaded, (QStringList{"g1 image/png", "g1 image/webp"}));
    EXPECT_EQ(shell.messages, (QStringList{"Use JPEG, PNG, or WebP", "Use JPEG, PNG, or WebP"}));
}

TEST(ProfileSheet, RenameSkipsTheSameTextAndKeepsTheNewTitle) {
    RecordingServices shell;
    QStringList renamed;
    ProfileServices s;
    s.shell = &shell;
    s.renameConversation = [&](QString id, QString title) -> QCoro::Task<void> {
        renamed << id + ":" + title;
        co_return;
    };
    PeerProfileController sheet(s);
    sheet.open("g1", "Team", true, false, {}, {});
    // Of the three calls one reaches the service: "Team" is the current title, the blanks trim to
    // nothing, and " Crew " is sent as "Crew".
    runTask(sheet.renameNow(QStringLiteral("Team")));
    runTask(sheet.renameNow(QStringLiteral("   ")));
    runTask(sheet.renameNow(QStringLiteral(" Crew ")));
    EXPECT_EQ(renamed, QStringList{"g1:Crew"});
    EXPECT_EQ(sheet.title(), QStringLiteral("Crew"));
    EXPECT_FALSE(sheet.renaming());
}

// --- Over the local service -----------------------------------------------------------------------

class ProfileOverService : public ::testing::Test {
protected:
    // Runs once, before the first test of this suite signs in a device.
    static void SetUpTestSuite() { crypto::initSignalProtocol(); }
    // Drops any prepared answer still waiting, even when a test stopped early, so that it cannot
    // hit a request of the next test.
    void TearDown() override { service.devCall("DELETE", "/_dev/fail"); }

    DevService& service = DevService::get();
    // A fixture member, so it outlives the devices that the tests create in it as local variables.
    TempAppData appData;
    RecordingServices shell;
    QStringList navigated;

    // Takes the real services of the device's scope and replaces just the shell and the
    // navigation. All sheets of a test share the same two recorders, so message counts add up
    // across accounts.
    ProfileServices servicesOf(SignedInDevice& d) {
        ProfileServices s = profileServicesOf(*d.scope);
        s.shell = &shell;
        s.navigate = [this](const QString& to) { navigated << to; };
        return s;
    }
    static Session sessionOf(SignedInDevice& d) { return d.scope->currentSession().value(); }
    // Members are given by username, not by id, and the account that creates the group is its
    // owner. Returns the id from the service's answer; at() throws if the answer has none.
    static QString groupOf(SignedInDevice& owner, const QStringList& members, const char* type = "group") {
        auto& api = owner.scope->apiClient();
        const OrderedJson conv = QByteArray(type) == "channel" ? runTask(api.createChannel(sessionOf(owner), members, "Crew"))
                                                               : runTask(api.createGroup(sessionOf(owner), members, "Crew"));
        return QString::fromStdString(conv.at("id").get<std::string>());
    }
    // Waits for both signs of a finished load; an Error body counts as finished too, so callers
    // check which one they got. It returns void because ASSERT_TRUE needs that, and a failure
    // leaves this helper but not the calling test.
    static void loaded(PeerProfileController& sheet) {
        ASSERT_TRUE(spinUntil([&] {
            return !sheet.loading() && sheet.membersBody() != PeerProfileController::MembersBody::Loading;
        }));
    }
    // Returns a pointer into the model's rows, or null when the user is not listed. Look the row
    // up again after an action or reload instead of keeping the pointer.
    static const MemberListModel::Row* rowOf(PeerProfileController& sheet, const QString& username) {
        for (const auto& row : sheet.members()->rows())
            if (row.member.username == username) return &row;
        return nullptr;
    }
};

// One table: what each own role is offered, and what the service itself allows.
TEST_F(ProfileOverService, RoleMatrix) {
    auto owner = makeDevice(service, appData, "own");
    auto admin = makeDevice(service, appData, "adm");
    auto plain = makeDevice(service, appData, "mem");
    // The usernames are read from the sessions, as the text given to makeDevice need not be the
    // whole name.
    const QString a = sessionOf(*admin).username, m = sessionOf(*plain).username, o = sessionOf(*owner).username;
    const QString group = groupOf(*owner, {a, m});
    // Promoted through the API, not through a sheet, so the role is in place before the first
    // sheet loads.
    runTask(owner->scope->apiClient().setConversationMemberRole(sessionOf(*owner), group, sessionOf(*admin).userId, "admin"));

    struct Expect {
        const char* viewer;
        SignedInDevice* device;
        // Runs just before the sheet of this entry opens; null when the service should answer
        // normally.
        std::function<void()> arrange;
        // What the sheet should report: the list is visible, the title can be edited, members can
        // be added, the group can be left.
        bool listShown, rename, add, leave;
        // On the rows of the owner, the admin and the member (none when not listed).
        QString ownerRow, adminRow, memberRow;  // "P" promote, "D" demote, "R" remove, "-" none, "own"
    };
    const QString membersPath = "/v1/conversations/" + group + "/members";
    // Makes the next GET of the member list fail with 500. The count of 1 matches the one load of
    // the sheet; a rule left over would also hit the listing that withoutRole makes on the same
    // path.
    auto failFirstLoad = [&] {
        OrderedJson rule = OrderedJson::object();
        rule["status"] = 500;
        rule["path"] = membersPath.toStdString();
        rule["method"] = "GET";
        rule["count"] = 1;
        service.devCall("POST", "/_dev/fail", rule);
    };
    // The service's own list with the member's record lacking its role.
    auto withoutRole = [&] {
        // Fetched before the rule is posted, otherwise this request would use up the prepared
        // answer itself.
        std::vector<OrderedJson> real = runTask(owner->scope->apiClient().listConversationMembers(sessionOf(*owner), group));
        OrderedJson list = OrderedJson::array();
        for (OrderedJson row : real) {
            // row is a copy, so the role is removed from the list being built and not from the
            // real one.
            if (row.value("username", "") == m.toStdString()) row.erase("role");
            list.push_back(row);
        }
        OrderedJson body = OrderedJson::object();
        body["members"] = list;
        OrderedJson rule = OrderedJson::object();
        // The same endpoint can also serve a chosen body: with status 200 the sheet sees a normal
        // answer.
        rule["status"] = 200;
        rule["body"] = body;
        rule["path"] = membersPath.toStdString();
        rule["method"] = "GET";
        rule["count"] = 1;
        service.devCall("POST", "/_dev/fail", rule);
    };
    // For example, the owner may demote or remove the admin ("DR") and promote or remove the
    // member ("PR"), while the admin may just remove the member ("R"). The owner is the one role
    // that cannot leave. The last entry expects the same as the first, because a missing role
    // counts as member.
    const std::vector<Expect> table = {
        {"owner", owner.get(), nullptr, true, true, true, false, "own", "DR", "PR"},
        {"admin", admin.get(), nullptr, true, true, true, true, "-", "own", "R"},
        {"member", plain.get(), nullptr, true, false, false, true, "-", "-", "own"},
        {"unknown after a failed first load", owner.get(), failFirstLoad, false, false, false, false, "", "", ""},
        {"owner, a record without role", owner.get(), withoutRole, true, true, true, false, "own", "DR", "PR"},
    };
    for (const Expect& e : table) {
        SCOPED_TRACE(e.viewer);
        // Has to come before open(), which sends the request that the rule is meant for.
        if (e.arrange) e.arrange();
        // A new controller for each entry, so no role is carried over from the entry before.
        PeerProfileController sheet(servicesOf(*e.device));
        sheet.open(group, "Crew", true, false, {}, {});
        loaded(sheet);
        EXPECT_EQ(sheet.membersBody() == PeerProfileController::MembersBody::List, e.listShown);
        EXPECT_EQ(sheet.canEditMeta(), e.rename);
        EXPECT_EQ(sheet.canManageMembers(), e.add);
        EXPECT_EQ(sheet.canLeave(), e.leave);
        // Without a list there are no rows to compare. The account is the owner here too, but a
        // role that was never loaded grants nothing.
        if (!e.listShown) {
            EXPECT_TRUE(sheet.membersError().startsWith(QStringLiteral("Couldn’t load members. ")));
            EXPECT_FALSE(sheet.canChangeRoles());
            continue;
        }
        // Spells the offers in the fixed order P, D, R, so the table has to write "DR" and not
        // "RD". "absent" is kept apart from "-", so a missing row cannot pass for a row without
        // actions.
        auto offers = [&](const QString& username) {
            const MemberListModel::Row* row = rowOf(sheet, username);
            if (!row) return QStringLiteral("absent");
            if (row->own) return QStringLiteral("own");
            QString out;
            if (row->canPromote) out += 'P';
            if (row->canDemote) out += 'D';
            if (row->canRemove) out += 'R';
            return out.isEmpty() ? QStringLiteral("-") : out;
        };
        EXPECT_EQ(offers(o), e.ownerRow);
        EXPECT_EQ(offers(a), e.adminRow);
        EXPECT_EQ(offers(m), e.memberRow);
        // The member is expected as the third row, after the owner and the admin.
        const QModelIndex memberIndex = sheet.members()->index(2);
        EXPECT_EQ(sheet.members()->data(memberIndex, MemberListModel::SubtitleRole).toString(), "@" + m + " · Member");
    }

    // The service refuses what the rules hide, whatever the client sends.
    shell.messages.clear();
    PeerProfileController memberSheet(servicesOf(*plain));
    memberSheet.open(group, "Crew", true, false, {}, {});
    loaded(memberSheet);
    // Calls the action directly, past the flags that would hide it. A refusal ends up as one
    // message in the shared shell: two from the member, then two from the admin make 4, and the
    // owner's attempt to leave makes 5.
    runTask(memberSheet.memberActionNow(sessionOf(*admin).userId, a, "kick"));
    runTask(memberSheet.memberActionNow(sessionOf(*admin).userId, a, "demote"));
    // An assertion that stops the test, since the next line reads the first message.
    ASSERT_EQ(shell.messages.size(), 2);
    EXPECT_TRUE(shell.messages[0].startsWith("Could not update @" + a + ": "));
    PeerProfileController adminSheet(servicesOf(*admin));
    adminSheet.open(group, "Crew", true, false, {}, {});
    loaded(adminSheet);
    // An admin can neither change roles nor remove the owner, so both calls are refused.
    runTask(adminSheet.memberActionNow(sessionOf(*plain).userId, m, "promote"));
    runTask(adminSheet.memberActionNow(sessionOf(*owner).userId, o, "kick"));
    EXPECT_EQ(shell.messages.size(), 4);
    PeerProfileController ownerSheet(servicesOf(*owner));
    ownerSheet.open(group, "Crew", true, false, {}, {});
    loaded(ownerSheet);
    runTask(ownerSheet.leaveNow());
    EXPECT_EQ(shell.messages.size(), 5);  // the owner cannot leave
    EXPECT_TRUE(navigated.isEmpty());
    // Asked of the service directly: three members remain, so none of the refused calls took
    // effect.
    const std::vector<OrderedJson> after = runTask(owner->scope->apiClient().listConversationMembers(sessionOf(*owner), group));
    ASSERT_EQ(after.size(), 3u);
}

// Three accounts in one group, each its own vault, database and scope.
TEST_F(ProfileOverService, OwnerPromotesBThenBRemovesC) {
    auto owner = makeDevice(service, appData, "own");
    auto b = makeDevice(service, appData, "bee");
    auto c = makeDevice(service, appData, "cee");
    const QString bName = sessionOf(*b).username, cName = sessionOf(*c).username;
    const QString group = groupOf(*owner, {bName, cName});

    PeerProfileController ownerSheet(servicesOf(*owner));
    ownerSheet.open(group, "Crew", true, false, {}, {});
    loaded(ownerSheet);
    ASSERT_TRUE(rowOf(ownerSheet, bName)->canPromote);
    runTask(ownerSheet.memberActionNow(sessionOf(*b).userId, bName, "promote"));
    // The action changes the service's list, so the new role is checked once the reload has
    // finished.
    loaded(ownerSheet);
    EXPECT_EQ(rowOf(ownerSheet, bName)->member.role, "admin");
    EXPECT_TRUE(rowOf(ownerSheet, bName)->canDemote);

    PeerProfileController bSheet(servicesOf(*b));
    // Also watches the reload in which the row of the removed member disappears.
    QAbstractItemModelTester tester(bSheet.members(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    bSheet.open(group, "Crew", true, false, {}, {});
    loaded(bSheet);
    EXPECT_EQ(bSheet.ownRole(), std::optional<QString>("admin"));
    // Used up to the removal below and not after it; the check afterwards looks the row up again.
    const MemberListModel::Row* cRow = rowOf(bSheet, cName);
    ASSERT_NE(cRow, nullptr);
    EXPECT_TRUE(cRow->canRemove);
    // An admin may remove a member but is offered no role change on any row, its own included.
    for (const auto& row : bSheet.members()->rows()) {
        EXPECT_FALSE(row.canPromote) << row.member.username.toStdString();
        EXPECT_FALSE(row.canDemote) << row.member.username.toStdString();
    }
    runTask(bSheet.memberActionNow(sessionOf(*c).userId, cName, "kick"));
    loaded(bSheet);
    EXPECT_EQ(rowOf(bSheet, cName), nullptr);
    // The shell is shared, so this covers the owner's promotion as well as b's removal: neither
    // was refused.
    EXPECT_TRUE(shell.messages.isEmpty()) << shell.messages.join("|").toStdString();

    PeerProfileController cSheet(servicesOf(*c));
    cSheet.open(group, "Crew", true, false, {}, {});
    // This sheet opens after the removal, so it has never had a list. Its load ends in Error, and
    // with no known role leaving is not offered either.
    loaded(cSheet);
    EXPECT_EQ(cSheet.membersBody(), PeerProfileController::MembersBody::Error);
    EXPECT_FALSE(cSheet.canLeave());
    // Asks the service without the sheet in between, to show that the service itself refuses the
    // removed member. Reaching the line after the call means that the list was given out.
    try {
        runTask(c->scope->apiClient().listConversationMembers(sessionOf(*c), group));
        ADD_FAILURE() << "the service listed the members for a removed member";
    } catch (const HttpClientError& e) {
        EXPECT_EQ(e.statusCode(), 403);
    }
}

TEST_F(ProfileOverService, OneToOneContactNicknameAndBlock) {
    auto me = makeDevice(service, appData, "me");
    auto peer = makeDevice(service, appData, "peer");
    const Session p = sessionOf(*peer);
    PeerProfileController sheet(servicesOf(*me));
    sheet.open("dm-1", "Chat", false, false, p.userId, p.username);
    // Contacts and blocks load in the background. Without this wait, "not saved" below could hold
    // just because nothing had been read yet.
    ASSERT_TRUE(spinUntil([&] { return me->scope->contacts().loaded() && me->scope->blockedUsers().loaded(); }));
    EXPECT_TRUE(sheet.showPeerActions());
    // The third argument of open() is false, so this is no group and the sheet has no member list.
    // The id "dm-1" therefore needs no conversation on the service.
    EXPECT_EQ(sheet.membersBody(), PeerProfileController::MembersBody::Hidden);
    EXPECT_FALSE(sheet.contactSaved());
    EXPECT_EQ(sheet.shownName(), "Chat");

    // For a peer who is not saved this stores the contact at once; for a saved one the same call
    // just asks, as shown further down.
    sheet.togglePeerContact();
    ASSERT_TRUE(spinUntil([&] { return sheet.contactSaved(); }));
    EXPECT_EQ(sheet.nicknameAction(), "Add nickname");
    sheet.saveNickname(" Coach ");
    // The nickname is trimmed and then takes the place of the title, which moves to the second
    // line.
    ASSERT_TRUE(spinUntil([&] { return sheet.shownName() == "Coach"; }));
    EXPECT_EQ(sheet.nicknameAction(), "Edit nickname");
    EXPECT_EQ(sheet.secondaryName(), "Chat");  // the display name saved was the title
    // An empty nickname clears the stored one, and the name shown falls back to the display name.
    sheet.saveNickname("");
    ASSERT_TRUE(spinUntil([&] { return sheet.shownName() == "Chat"; }));

    // A spy records from the moment it is made, so it has to exist before the call that emits the
    // signal.
    QSignalSpy asked(&sheet, &PeerProfileController::confirmRemoveContact);
    sheet.togglePeerContact();
    EXPECT_EQ(asked.size(), 1);
    // The step that follows a confirmed question: togglePeerContact() has asked but removed
    // nothing.
    sheet.removeContact(p.userId);
    ASSERT_TRUE(spinUntil([&] { return !sheet.contactSaved(); }));

    QSignalSpy blockAsked(&sheet, &PeerProfileController::confirmBlock);
    QSignalSpy closed(&sheet, &PeerProfileController::closeRequested);
    sheet.togglePeerBlock();
    ASSERT_EQ(blockAsked.size(), 1);
    // The third argument of the signal is the text of the question.
    EXPECT_TRUE(blockAsked[0][2].toString().endsWith("This does not remove them from groups."));
    // The last argument is true when the block comes from the peer's own sheet: the sheet then
    // asks to be closed and the app goes back to the chat list.
    runTask(sheet.blockNow(p.userId, p.username, true));
    EXPECT_EQ(closed.size(), 1);
    EXPECT_EQ(navigated, QStringList{"/chats"});
    ASSERT_TRUE(spinUntil([&] { return sheet.peerBlocked(); }));
    // Unblocking takes effect without a question, unlike blocking.
    sheet.togglePeerBlock();
    ASSERT_TRUE(spinUntil([&] { return !sheet.peerBlocked(); }));
    // The exact list also shows that saving, naming and removing the contact added no message.
    EXPECT_EQ(shell.messages, (QStringList{"Blocked on this device", "Unblocked on this device"}));

    QSignalSpy reported(&sheet, &PeerProfileController::reportRequested);
    sheet.reportPeer();
    ASSERT_EQ(reported.size(), 1);
    EXPECT_EQ(reported[0][1].toString(), p.userId);
    EXPECT_EQ(reported[0][2].toString(), p.username);

    // Without a peer username: no contact, nickname, report or block actions.
    sheet.open("dm-2", "Chat", false, false, p.userId, "");
    // The same controller is opened again, this time with a user id but no username. The id alone
    // is not enough for the actions.
    EXPECT_FALSE(sheet.showPeerActions());
}

TEST_F(ProfileOverService, BlockingAMemberKeepsTheSheetOpen) {
    auto owner = makeDevice(service, appData, "own");
    auto b = makeDevice(service, appData, "bee");
    const QString group = groupOf(*owner, {sessionOf(*b).username});
    PeerProfileController sheet(servicesOf(*owner));
    sheet.open(group, "Crew", true, false, {}, {});
    loaded(sheet);
    QSignalSpy closed(&sheet, &PeerProfileController::closeRequested);
    // With false as the last argument the block comes from a member row, so the group sheet stays
    // open and nothing navigates.
    runTask(sheet.blockNow(sessionOf(*b).userId, sessionOf(*b).username, false));
    // The block reaches the row a little later, through the stored list of blocked users, so the
    // test waits for the flag.
    ASSERT_TRUE(spinUntil([&] { return rowOf(sheet, sessionOf(*b).username)->blocked; }));
    EXPECT_EQ(closed.size(), 0);
    EXPECT_TRUE(navigated.isEmpty());
    // Just the blocked member's row is marked.
    EXPECT_FALSE(rowOf(sheet, sessionOf(*owner).username)->blocked);
}

TEST_F(ProfileOverService, TheOwnerChangesThePhotoAMemberCannot) {
    auto owner = makeDevice(service, appData, "own");
    auto b = makeDevice(service, appData, "bee");
    const QString group = groupOf(*owner, {sessionOf(*b).username});
    PeerProfileController sheet(servicesOf(*owner));
    sheet.open(group, "Crew", true, false, {}, {});
    loaded(sheet);
    QSignalSpy menus(&sheet, &PeerProfileController::photoMenu);
    sheet.photoTapped();
    // The menu signal comes after photoTapped() has returned, so its arrival has to be waited for.
    ASSERT_TRUE(spinUntil([&] { return menus.size() == 1; }));
    EXPECT_FALSE(menus[0][0].toBool());  // "Choose photo", no "Remove photo"

    const QByteArray png = QByteArray::fromBase64(
        "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==");
    runTask(sheet.uploadPhotoNow(png));
    EXPECT_TRUE(shell.messages.isEmpty()) << shell.messages.join("|").toStdString();
    // Read back from the service, so the upload is proved by what is stored and not just by the
    // absence of a message.
    EXPECT_TRUE(runTask(owner->scope->apiClient().fetchConversationAvatar(sessionOf(*owner), group)).has_value());
    sheet.photoTapped();
    ASSERT_TRUE(spinUntil([&] { return menus.size() == 2; }));
    // The same tap now reports an existing photo: the flag went from false to true through the
    // upload alone.
    EXPECT_TRUE(menus[1][0].toBool());  // "Change photo" and "Remove photo"

    PeerProfileController memberSheet(servicesOf(*b));
    QSignalSpy memberMenus(&memberSheet, &PeerProfileController::photoMenu);
    memberSheet.open(group, "Crew", true, false, {}, {});
    loaded(memberSheet);
    memberSheet.photoTapped();
    // There is no signal to wait for when nothing should happen, so the event loop runs for 50 ms
    // to let a wrongly opened menu show up.
    spinUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(memberMenus.size(), 0);
}
