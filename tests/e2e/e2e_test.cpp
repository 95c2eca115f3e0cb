// Two and three people talking for real: each client its own driver process under its own developer
// profile and folder, all against one local service that the suite can stop and start again.

#include "network/http_client.h"
#include "velmor/domain/text.h"
#include "velmor/test/dev_service.h"
#include "velmor/test/support.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QRegularExpression>
#include <QThread>
#include <QUrl>
#include <QUuid>

#include <gtest/gtest.h>

using namespace velmor;
using namespace velmor::test;

namespace {

// The local service on a fixed port and state folder, so a restart keeps its address, pin and data.
using Service = velmor::test::DevService;

// One client program.
class Client {
public:
    Client(Service& service, const QString& profileName, const QString& folder, const QString& radio = {})
        : profile(profileName) {
        QDir().mkpath(folder + "/home");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The radio: "sim:<socket>" puts this program on a simulated air; none: QtBluetooth.
        env.remove("VELMOR_RADIO");
        if (!radio.isEmpty()) env.insert("VELMOR_RADIO", radio);
        env.insert("SSL_CERT_FILE", service.caFile);
        env.insert("VELMOR_PROFILE", profile);
        env.insert("HOME", folder + "/home");
        env.insert("XDG_DATA_HOME", folder + "/home/.local/share");
        env.insert("XDG_CONFIG_HOME", folder + "/home/.config");
        env.insert("TMPDIR", folder);
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral(VELMOR_E2E_DRIVER),
                        {"--api-base", service.baseUrl, "--pin", service.pin, "--folder", folder + "/data"});
        const OrderedJson ready = readAnswer();
        if (!jsonBool(ready, "ready").value_or(false)) throw std::runtime_error("the driver did not start");
    }
    ~Client() {
        if (m_process.state() == QProcess::NotRunning) return;
        m_process.write("{\"cmd\":\"quit\"}\n");
        if (!m_process.waitForFinished(20000)) m_process.kill();
    }

    OrderedJson call(const OrderedJson& command) {
        m_process.write(toJsonBytes(command) + "\n");
        return readAnswer();
    }
    // A call that must succeed.
    OrderedJson ok(const OrderedJson& command) {
        const OrderedJson answer = call(command);
        EXPECT_TRUE(jsonBool(answer, "ok").value_or(false)) << command.dump() << " -> " << answer.dump();
        return answer;
    }
    // The failure text of a call that must fail.
    QString error(const OrderedJson& command) {
        const OrderedJson answer = call(command);
        EXPECT_FALSE(jsonBool(answer, "ok").value_or(true)) << command.dump();
        return jsonString(answer, "error").value_or(QString());
    }

    // Ends the program; its last line and exit code.
    std::pair<OrderedJson, int> quit() {
        m_process.write("{\"cmd\":\"quit\"}\n");
        const OrderedJson bye = readAnswer();
        if (!m_process.waitForFinished(20000)) m_process.kill();
        return {bye, m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1};
    }

    QString profile, userId, username;

private:
    OrderedJson readAnswer() {
        while (!m_process.canReadLine()) {
            if (m_process.state() == QProcess::NotRunning || !m_process.waitForReadyRead(60000))
                return OrderedJson::object();
        }
        return parseJsonObject(m_process.readLine()).value_or(OrderedJson::object());
    }
    QProcess m_process;
};

OrderedJson cmd(const char* name, std::initializer_list<std::pair<const char*, OrderedJson>> args = {}) {
    OrderedJson c = OrderedJson::object();
    c["cmd"] = name;
    for (const auto& [k, v] : args) c[k] = v;
    return c;
}

std::string s(const QString& q) { return toStd(q); }

QByteArray payloadOf(const OrderedJson& message) {
    return decodeBase64Strict(jsonString(message, "payload").value_or(QString()).toLatin1()).value_or(QByteArray());
}

class EndToEnd : public ::testing::Test {
protected:
    Service& service = Service::get();
    TempAppData appData;
    // Texts and bytes of this test that the service must never hold in the clear.
    std::vector<QByteArray> secrets;
    static inline int counter = 0;

    void TearDown() override { service.devCall("DELETE", "/_dev/fail"); }

    QString secret(const QString& text) {
        secrets.push_back(text.toUtf8());
        return text;
    }

    std::unique_ptr<Client> person(const QString& prefix, const QString& radio = {}) {
        const QString name = QStringLiteral("%1_%2_%3").arg(prefix).arg(QCoreApplication::applicationPid()).arg(++counter);
        auto c = std::make_unique<Client>(service, name, QDir(appData.path()).filePath(name), radio);
        const OrderedJson r = c->ok(cmd("register", {{"username", s(name)}, {"display_name", s(prefix)}}));
        c->userId = jsonString(r, "user_id").value_or(QString());
        c->username = jsonString(r, "username").value_or(QString());
        return c;
    }
    // The same person's program started again: same profile, same folder.
    std::unique_ptr<Client> reopen(const QString& profile, const QString& userId, const QString& username) {
        auto c = std::make_unique<Client>(service, profile, QDir(appData.path()).filePath(profile));
        c->userId = userId;
        c->username = username;
        return c;
    }

    // The rows of `conv` once at least `count` exist (or after the driver's wait ends).
    static OrderedJson waitRows(Client& c, const QString& conv, int count) {
        const OrderedJson r = c.ok(cmd("wait", {{"conv", s(conv)}, {"count", count}}));
        return r.contains("messages") ? r["messages"] : OrderedJson::array();
    }
    static OrderedJson rows(Client& c, const QString& conv) {
        const OrderedJson r = c.ok(cmd("messages", {{"conv", s(conv)}}));
        return r.contains("messages") ? r["messages"] : OrderedJson::array();
    }
    static int failures(const OrderedJson& rows) {
        int n = 0;
        for (const auto& m : rows) n += jsonBool(m, "failed").value_or(false) ? 1 : 0;
        return n;
    }
    static QStringList texts(const OrderedJson& rows) {
        QStringList out;
        for (const auto& m : rows) out << jsonString(m, "text").value_or(QString());
        return out;
    }

    // Nothing the service stored (its database, media and backups) holds a secret of this test.
    void expectNoPlaintextAtService() {
        ASSERT_FALSE(secrets.empty());
        QDirIterator it(service.stateDir, QDir::Files, QDirIterator::Subdirectories);
        int scanned = 0;
        while (it.hasNext()) {
            QFile f(it.next());
            if (!f.open(QIODevice::ReadOnly)) continue;
            const QByteArray content = f.readAll();
            ++scanned;
            for (const QByteArray& text : secrets) {
                EXPECT_FALSE(content.contains(text)) << f.fileName().toStdString() << " holds a message in the clear";
                EXPECT_FALSE(content.contains(text.toBase64())) << f.fileName().toStdString() << " holds one in Base64";
            }
        }
        EXPECT_GT(scanned, 0);
    }
};

}  // namespace

TEST_F(EndToEnd, OneToOneConversation) {
    auto alice = person("alice");
    auto bob = person("bob");
    const QString dm = jsonString(alice->ok(cmd("start_dm", {{"username", s(bob->username)}})), "id").value_or(QString());

    alice->ok(cmd("send_text", {{"conv", s(dm)}, {"text", s(secret("hello bob, the plan is ready"))}}));
    alice->ok(cmd("send_sticker", {{"conv", s(dm)}, {"pack", "velmor"}, {"sticker", "wave"}}));
    auto got = waitRows(*bob, dm, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(texts(got)[0], QStringLiteral("hello bob, the plan is ready"));
    const QString firstId = jsonString(got[0], "id").value_or(QString());
    const QString stickerId = jsonString(got[1], "id").value_or(QString());
    const QString stickerText = texts(got)[1];

    bob->ok(cmd("send_text", {{"conv", s(dm)}, {"text", s(secret("a reply about the plan"))}, {"quote_id", s(firstId)},
                              {"quote_text", "hello bob"}}));
    auto back = waitRows(*alice, dm, 3);
    ASSERT_EQ(back.size(), 3u);
    EXPECT_TRUE(payloadOf(back[2]).contains("\"q\""));

    // Edit and unsend inside the two minutes reach Bob; after them Alice's device refuses.
    alice->ok(cmd("edit", {{"conv", s(dm)}, {"id", s(firstId)}, {"text", s(secret("hello bob, plan v2"))}}));
    alice->ok(cmd("unsend", {{"conv", s(dm)}, {"id", s(stickerId)}}));
    alice->ok(cmd("send_text", {{"conv", s(dm)}, {"text", "late one"}}));
    ASSERT_TRUE(spinUntil(
        [&] {
            const QStringList t = texts(rows(*bob, dm));
            return t.size() == 4 && t[0] == QStringLiteral("hello bob, plan v2") && t[1] != stickerText;
        },
        std::chrono::seconds(15)));
    const QString lateId = jsonString(rows(*alice, dm)[3], "id").value_or(QString());
    alice->ok(cmd("shift_clock", {{"seconds", 121}}));
    EXPECT_EQ(alice->error(cmd("edit", {{"conv", s(dm)}, {"id", s(lateId)}, {"text", "too late"}})),
              QStringLiteral("that message can no longer be edited"));
    EXPECT_EQ(alice->error(cmd("unsend", {{"conv", s(dm)}, {"id", s(lateId)}})),
              QStringLiteral("that message can no longer be unsent"));
    alice->ok(cmd("shift_clock", {{"seconds", 0}}));

    // A disappearing timer: the expiry travels in the message and Bob's sweep removes it on time.
    alice->ok(cmd("set_timer", {{"conv", s(dm)}, {"seconds", 30}}));
    alice->ok(cmd("send_text", {{"conv", s(dm)}, {"text", s(secret("this vanishes soon"))}}));
    got = waitRows(*bob, dm, 5);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_TRUE(payloadOf(got[4]).contains("\"exp\""));
    EXPECT_EQ(jsonInt(bob->ok(cmd("sweep", {{"conv", s(dm)}})), "deleted"), 0);
    bob->ok(cmd("shift_clock", {{"seconds", 31}}));
    EXPECT_EQ(jsonInt(bob->ok(cmd("sweep", {{"conv", s(dm)}})), "deleted"), 1);
    bob->ok(cmd("shift_clock", {{"seconds", 0}}));
    alice->ok(cmd("set_timer", {{"conv", s(dm)}, {"seconds", 0}}));

    // An attachment round trip, byte for byte.
    QByteArray file;
    for (int i = 0; i < 50000; ++i) file.append("attachment-secret-"[i % 18]);
    secrets.push_back(file.left(64));
    alice->ok(cmd("send_attachment", {{"conv", s(dm)}, {"bytes", s(encodeBase64(file))}, {"caption", "the file"},
                                      {"content_type", "application/octet-stream"}, {"name", "notes.bin"}}));
    got = waitRows(*bob, dm, 5);
    ASSERT_EQ(got.size(), 5u);
    const OrderedJson opened = bob->ok(cmd("open_attachment", {{"id", jsonString(got[4], "id").value_or(QString()).toStdString()}}));
    EXPECT_EQ(decodeBase64Strict(jsonString(opened, "bytes").value_or(QString()).toLatin1()), file);
    EXPECT_EQ(failures(rows(*bob, dm)), 0);
    expectNoPlaintextAtService();
}

TEST_F(EndToEnd, GroupAndChannelWithSenderKeysRenameAndPhoto) {
    auto alice = person("galice");
    auto bob = person("gbob");
    auto carol = person("gcarol");
    const OrderedJson members = OrderedJson::array({s(bob->username), s(carol->username)});
    const QString group =
        jsonString(alice->ok(cmd("start_group", {{"members", members}, {"title", "Trio"}})), "id").value_or(QString());
    alice->ok(cmd("send_text", {{"conv", s(group)}, {"text", s(secret("group secret from alice"))}}));
    EXPECT_EQ(texts(waitRows(*bob, group, 1)).value(0), QStringLiteral("group secret from alice"));
    EXPECT_EQ(texts(waitRows(*carol, group, 1)).value(0), QStringLiteral("group secret from alice"));
    carol->ok(cmd("send_text", {{"conv", s(group)}, {"text", s(secret("carol answers the group"))}}));
    EXPECT_EQ(texts(waitRows(*alice, group, 2)).value(1), QStringLiteral("carol answers the group"));
    EXPECT_EQ(texts(waitRows(*bob, group, 2)).value(1), QStringLiteral("carol answers the group"));

    const OrderedJson readers = OrderedJson::array({s(bob->username)});
    const QString channel =
        jsonString(alice->ok(cmd("start_channel", {{"members", readers}, {"title", "News"}})), "id").value_or(QString());
    alice->ok(cmd("send_text", {{"conv", s(channel)}, {"text", s(secret("channel news item"))}}));
    EXPECT_EQ(texts(waitRows(*bob, channel, 1)).value(0), QStringLiteral("channel news item"));
    bob->ok(cmd("refresh"));
    EXPECT_EQ(bob->error(cmd("send_text", {{"conv", s(channel)}, {"text", "may I?"}})),
              QStringLiteral("Only channel admins can post."));

    alice->ok(cmd("rename", {{"conv", s(group)}, {"title", "  Renamed trio "}}));
    bob->ok(cmd("refresh"));
    EXPECT_EQ(jsonString(bob->ok(cmd("conversation", {{"conv", s(group)}})), "title"), QStringLiteral("Renamed trio"));
    const QByteArray png = QByteArray::fromBase64(
        "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==");
    alice->ok(cmd("upload_photo", {{"conv", s(group)}, {"bytes", s(encodeBase64(png))}, {"content_type", "image/png"}}));
    const OrderedJson photo = carol->ok(cmd("photo", {{"conv", s(group)}}));
    EXPECT_EQ(decodeBase64Strict(jsonString(photo, "bytes").value_or(QString()).toLatin1()), png);
    EXPECT_EQ(failures(rows(*bob, group)) + failures(rows(*carol, group)) + failures(rows(*bob, channel)), 0);
    expectNoPlaintextAtService();
}

TEST_F(EndToEnd, ServiceOutageRefusalAndClientRestart) {
    auto alice = person("falice");
    auto bob = person("fbob");
    const QString dm = jsonString(alice->ok(cmd("start_dm", {{"username", s(bob->username)}})), "id").value_or(QString());
    alice->ok(cmd("send_text", {{"conv", s(dm)}, {"text", "before the outage"}}));
    waitRows(*bob, dm, 1);

    // Stopped mid-conversation: sends stay pending and no failure reaches the caller.
    service.stop();
    alice->ok(cmd("send_text", {{"conv", s(dm)}, {"text", "during the outage 1"}}));
    alice->ok(cmd("send_text", {{"conv", s(dm)}, {"text", "during the outage 2"}}));
    const auto own = rows(*alice, dm);
    ASSERT_EQ(own.size(), 3u);
    EXPECT_TRUE(jsonBool(own[1], "pending").value_or(false));
    EXPECT_TRUE(jsonBool(own[2], "pending").value_or(false));

    // Back again: the socket reconnects and the outbox posts every pending row; Bob gets each once.
    service.restart();
    EXPECT_TRUE(jsonBool(alice->ok(cmd("wait_connected", {{"timeout_ms", 40000}})), "connected").value_or(false));
    ASSERT_TRUE(spinUntil(
        [&] {
            const auto r = rows(*alice, dm);
            return !jsonBool(r[1], "pending").value_or(true) && !jsonBool(r[2], "pending").value_or(true);
        },
        std::chrono::seconds(40)));
    auto got = waitRows(*bob, dm, 3);
    EXPECT_EQ(texts(got), (QStringList{"before the outage", "during the outage 1", "during the outage 2"}));
    bob->ok(cmd("sync", {{"conv", s(dm)}}));
    EXPECT_EQ(rows(*bob, dm).size(), 3u);

    // A refusal of the first post deletes the own copy.
    OrderedJson rule = OrderedJson::object();
    rule["status"] = 403;
    rule["body"] = OrderedJson::parse(R"({"error":{"code":"forbidden","message":"not in this conversation"}})");
    rule["path"] = "/v1/envelopes";
    rule["method"] = "POST";
    rule["count"] = 1;
    service.devCall("POST", "/_dev/fail", rule);
    EXPECT_EQ(alice->error(cmd("send_text", {{"conv", s(dm)}, {"text", "refused"}})),
              QStringLiteral("not in this conversation"));
    EXPECT_EQ(rows(*alice, dm).size(), 3u);

    // Bob's program is closed while Alice writes on; after it starts again the thread sync fills the
    // gap and leaves no failure rows for what Bob had opened before.
    const QString profile = bob->profile, userId = bob->userId, username = bob->username;
    bob.reset();
    alice->ok(cmd("send_text", {{"conv", s(dm)}, {"text", "while you were closed"}}));
    const QString lastId = jsonString(rows(*alice, dm)[3], "id").value_or(QString());
    alice->ok(cmd("edit", {{"conv", s(dm)}, {"id", s(lastId)}, {"text", "while you were closed!"}}));
    bob = reopen(profile, userId, username);
    bob->ok(cmd("sync", {{"conv", s(dm)}}));
    bob->ok(cmd("restart"));
    bob->ok(cmd("sync", {{"conv", s(dm)}}));
    got = rows(*bob, dm);
    EXPECT_EQ(texts(got).value(3), QStringLiteral("while you were closed!"));
    EXPECT_EQ(got.size(), 4u);
    EXPECT_EQ(failures(got), 0);
}

namespace {

// The simulated air shared by the programs of one test: its broker runs in its own process.
class Air {
public:
    explicit Air(const QString& folder) : socket(QDir(folder).filePath(QStringLiteral("air.sock"))) {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral(VELMOR_SIM_AIR), {socket});
        if (!m_process.waitForReadyRead(10000) || !m_process.readLine().startsWith("ready"))
            throw std::runtime_error("the simulated air did not start");
    }
    ~Air() {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    QString radio() const { return QStringLiteral("sim:") + socket; }
    QString socket;

private:
    QProcess m_process;
};

class NearbyEndToEnd : public EndToEnd {
protected:
    bool m_stopped = false;
    void stopService() {
        service.stop();
        m_stopped = true;
    }
    void restartService() {
        service.restart();
        m_stopped = false;
    }
    QTemporaryDir airDir;
    std::unique_ptr<Air> air = std::make_unique<Air>(airDir.path());

    void TearDown() override {
        EndToEnd::TearDown();
        // A failed step may have left the service stopped.
        if (m_stopped) service.restart();
    }

    // Both on, and each lists the other by account.
    void meet(Client& a, Client& b) {
        EXPECT_TRUE(jsonBool(a.ok(cmd("nearby_on")), "enabled").value_or(false));
        EXPECT_TRUE(jsonBool(b.ok(cmd("nearby_on")), "enabled").value_or(false));
        for (Client* c : {&a, &b}) {
            Client& other = c == &a ? b : a;
            const OrderedJson found = c->ok(cmd("nearby_wait_peer", {{"username", s(other.username)}, {"timeout_ms", 25000}}));
            ASSERT_TRUE(jsonBool(found, "found").value_or(false)) << c->profile.toStdString() << " does not list @" << s(other.username);
        }
    }
    static QString sixtyDigits(const QString& digits) {
        QString d = digits;
        d.remove(QRegularExpression(QStringLiteral("\\s")));
        return d;
    }
};

}  // namespace

TEST_F(NearbyEndToEnd, TwoPeopleMeetAndAMessageCrossesTheMeshWhileTheServiceIsDown) {
    auto ana = person("ana", air->radio());
    auto ben = person("ben", air->radio());
    meet(*ana, *ben);

    // The first-meeting number is the conversation screen's safety number, the same on both sides.
    const OrderedJson sheet = ana->ok(cmd("nearby_meet", {{"username", s(ben->username)}, {"answer", "match"}}));
    ASSERT_EQ(jsonString(sheet, "sheet"), QStringLiteral("number"));
    const QString digits = jsonString(sheet, "digits").value_or(QString());
    ASSERT_EQ(sixtyDigits(digits).size(), 60);
    EXPECT_EQ(jsonString(sheet, "qr"), QStringLiteral("velmor:safety:") + sixtyDigits(digits));
    const OrderedJson theirs = ben->ok(cmd("nearby_meet", {{"username", s(ana->username)}, {"answer", "match"}}));
    EXPECT_EQ(jsonString(theirs, "digits"), digits);
    const QString path = jsonString(sheet, "path").value_or(QString());
    ASSERT_TRUE(path.startsWith(QStringLiteral("/chats/")));
    QString conv = path.mid(7);
    EXPECT_EQ(jsonString(theirs, "path"), path);
    EXPECT_FALSE(jsonString(ana->ok(cmd("nearby_verified")), "stored").value_or(QString()).isEmpty());

    // The first message builds the Signal session from Ben's bundle, which only the service has.
    ana->ok(cmd("send_text", {{"conv", s(conv)}, {"text", s(secret("hello from across the room"))}}));
    ASSERT_EQ(waitRows(*ben, conv, 1).size(), 1u);
    // Now both hold the session, and the conversation screen's number is the first meeting's.
    for (Client* c : {ana.get(), ben.get()}) {
        Client& other = c == ana.get() ? *ben : *ana;
        const OrderedJson screen = c->ok(cmd("safety_number", {{"user_id", s(other.userId)}, {"username", s(other.username)}}));
        EXPECT_EQ(jsonString(screen, "digits"), digits);
    }
    QThread::msleep(500);
    // The service gave the chat its cloud conversation: tapping the person again opens that one at once.
    const OrderedJson reopened = ana->ok(cmd("nearby_meet", {{"username", s(ben->username)}, {"answer", "cancel"}}));
    EXPECT_EQ(jsonString(reopened, "sheet"), QStringLiteral("none"));
    conv = jsonString(reopened, "path").value_or(QString()).mid(7);
    ASSERT_FALSE(conv.isEmpty());

    // Ben's chat with Ana, as his screen opens it.
    const QString benConv =
        jsonString(ben->ok(cmd("nearby_meet", {{"username", s(ana->username)}, {"answer", "cancel"}})), "path").value_or(QString()).mid(7);
    ASSERT_EQ(waitRows(*ben, benConv, 1).size(), 1u);

    // Without the service the next one goes over the mesh, exactly once.
    stopService();
    ana->ok(cmd("send_text", {{"conv", s(conv)}, {"text", s(secret("met you by the river"))}}));
    auto got = waitRows(*ben, benConv, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(texts(got)[1], QStringLiteral("met you by the river"));
    EXPECT_FALSE(jsonBool(got[1], "failed").value_or(true));
    const QString messageId = jsonString(got[1], "id").value_or(QString());
    EXPECT_EQ(jsonInt(ben->ok(cmd("counts")), "messages"), 2);
    const OrderedJson pending = rows(*ana, conv);
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_TRUE(jsonBool(pending[1], "pending").value_or(false));

    // With the service back the outbox posts it; the cloud copy is a duplicate, stored once.
    restartService();
    ana->ok(cmd("wait_connected", {{"timeout_ms", 20000}}));
    ana->ok(cmd("flush"));
    ASSERT_TRUE(spinUntil([&] { return service.logged("/v1/envelopes").filter(QRegularExpression(" 20[01]$")).size() >= 1; },
                          std::chrono::seconds(20)));
    ben->ok(cmd("wait_connected", {{"timeout_ms", 20000}}));
    ben->ok(cmd("refresh"));
    QThread::msleep(1500);
    const OrderedJson after = ben->ok(cmd("counts"));
    EXPECT_EQ(jsonInt(after, "messages"), 2);
    EXPECT_EQ(jsonInt(after, "failed"), 0);
    // Ben's chat may have moved over to the cloud conversation meanwhile; the message is there once.
    OrderedJson still = rows(*ben, benConv);
    if (still.empty()) still = rows(*ben, conv);
    ASSERT_EQ(still.size(), 2u);
    EXPECT_EQ(jsonString(still[1], "id"), messageId);
    expectNoPlaintextAtService();
}

TEST_F(NearbyEndToEnd, AThirdProgramForgingBeaconsAndSendersGainsNothing) {
    auto ana = person("ana", air->radio());
    auto ben = person("ben", air->radio());
    auto eve = person("eve", air->radio());
    meet(*ana, *ben);
    const OrderedJson first = ana->ok(cmd("nearby_meet", {{"username", s(ben->username)}, {"answer", "match"}}));
    const QString digits = jsonString(first, "digits").value_or(QString());
    const QString conv = jsonString(first, "path").value_or(QString()).mid(7);
    const QString verified = jsonString(ana->ok(cmd("nearby_verified")), "stored").value_or(QString());
    const OrderedJson before = ana->ok(cmd("counts"));

    ASSERT_TRUE(jsonBool(eve->ok(cmd("nearby_on")), "enabled").value_or(false));
    eve->ok(cmd("nearby_wait_peer", {{"username", s(ana->username)}, {"timeout_ms", 25000}}));
    // Eve claims to be Ben, with her own key, and sends as Ben; she also invents a person.
    const std::string forgedKey = toStd(encodeBase64(QByteArray(33, '\x05')));
    for (int i = 0; i < 3; ++i) {
        eve->ok(cmd("forge_beacon", {{"user_id", s(ben->userId)}, {"username", s(ben->username)}, {"device_id", "eve-device"},
                                     {"display_name", "Ben"}, {"key_b64", forgedKey}}));
        eve->ok(cmd("forge_dm", {{"id", toStd(QUuid::createUuid().toString(QUuid::WithoutBraces))},
                                 {"sender_user_id", s(ben->userId)}, {"device_id", "eve-device"},
                                 {"to_user_id", s(ana->userId)}, {"conv", s(conv)}, {"ciphertext_b64", "AAECAwQF"}}));
        eve->ok(cmd("forge_beacon", {{"user_id", "ghost"}, {"username", "ghost_user"}, {"device_id", "eve-device"},
                                     {"display_name", "Ghost"}, {"key_b64", forgedKey}}));
    }
    ana->ok(cmd("nearby_wait_peer", {{"username", "ghost_user"}, {"timeout_ms", 15000}}));
    QThread::msleep(1000);

    // Nothing stored changes. Eve's claims land on the row of her own radio, so Ben is listed once,
    // with his own key: meeting him again opens the verified chat at once.
    const OrderedJson after = ana->ok(cmd("counts"));
    EXPECT_EQ(jsonInt(after, "messages"), jsonInt(before, "messages"));
    EXPECT_EQ(jsonInt(after, "conversations"), jsonInt(before, "conversations"));
    const OrderedJson again = ana->ok(cmd("nearby_meet", {{"username", s(ben->username)}, {"answer", "match"}}));
    EXPECT_EQ(jsonString(again, "sheet"), QStringLiteral("none"));
    // The chat with Ben opens: the Nearby one, or the service's it moved to once the service had it.
    const QString opened = jsonString(again, "path").value_or(QString()).mid(7);
    EXPECT_TRUE(opened == conv || (!opened.isEmpty() && !opened.startsWith(QLatin1String("nearby:")))) << opened.toStdString();
    EXPECT_FALSE(digits.isEmpty());
    // The invented person rides Eve's radio until its next own beacon. Nobody knows their key: the
    // number is the beacon's, to compare in person.
    eve->ok(cmd("forge_beacon", {{"user_id", "ghost"}, {"username", "ghost_user"}, {"device_id", "eve-device"},
                                 {"display_name", "Ghost"}, {"key_b64", forgedKey}}));
    ana->ok(cmd("nearby_wait_peer", {{"username", "ghost_user"}, {"timeout_ms", 15000}}));
    const OrderedJson ghost = ana->ok(cmd("nearby_meet", {{"username", "ghost_user"}, {"answer", "cancel"}}));
    EXPECT_EQ(jsonString(ghost, "sheet"), QStringLiteral("number"));
    EXPECT_NE(jsonString(ghost, "digits"), digits);
    EXPECT_EQ(jsonString(ana->ok(cmd("nearby_verified")), "stored"), verified);
}

namespace {

// The mesh-only conversation of two user ids.
QString nearbyChat(const QString& a, const QString& b) {
    return QStringLiteral("nearby:") + std::min(a, b) + QLatin1Char(':') + std::max(a, b);
}

// A first message the forging program `from` sends as itself, and waits for at `to`: the packets it
// sent before went the same way and have been handled when this one is stored.
void sendOwnFirstMessage(Client& from, Client& to, const QString& text) {
    const QString sealed =
        jsonString(from.ok(cmd("forge_seal", {{"to_username", s(to.username)}, {"text", s(text)}})), "ciphertext_b64").value_or(QString());
    from.ok(cmd("forge_dm", {{"id", toStd(QUuid::createUuid().toString(QUuid::WithoutBraces))}, {"sender_user_id", s(from.userId)},
                             {"device_id", "forger-device"}, {"to_user_id", s(to.userId)}, {"ciphertext_b64", s(sealed)}}));
}

}  // namespace

// Ana compared numbers with Ben and opened the chat; before Ben writes, a third program in range
// sends a first message sealed with its own identity as Ben, while its beacon carries Ben's real key.
// It opens nothing and leaves no session; Ben's own first message then opens with Ben's key.
TEST_F(NearbyEndToEnd, AFirstMessageUnderAComparedPersonsNameOpensOnlyWithTheComparedKey) {
    auto ana = person("ana", air->radio());
    auto ben = person("ben", air->radio());
    auto eve = person("eve", air->radio());
    meet(*ana, *ben);
    const OrderedJson met = ana->ok(cmd("nearby_meet", {{"username", s(ben->username)}, {"answer", "match"}}));
    ASSERT_EQ(jsonString(met, "sheet"), QStringLiteral("number"));
    const QString digits = jsonString(met, "digits").value_or(QString());
    const QString conv = jsonString(met, "path").value_or(QString()).mid(7);
    ASSERT_FALSE(conv.isEmpty());
    const QString benKey = jsonString(ben->ok(cmd("nearby_identity")), "key_b64").value_or(QString());
    const OrderedJson before = ana->ok(cmd("counts"));

    ASSERT_TRUE(jsonBool(eve->ok(cmd("nearby_on")), "enabled").value_or(false));
    ASSERT_TRUE(jsonBool(eve->ok(cmd("nearby_wait_peer", {{"username", s(ana->username)}, {"timeout_ms", 25000}})), "found").value_or(false));
    ASSERT_TRUE(jsonBool(ana->ok(cmd("nearby_wait_peer", {{"username", s(eve->username)}, {"timeout_ms", 25000}})), "found").value_or(false));
    const QString sealed = jsonString(eve->ok(cmd("forge_seal", {{"to_username", s(ana->username)}, {"text", s(secret("it is me, ben"))}})),
                                      "ciphertext_b64").value_or(QString());
    ASSERT_FALSE(sealed.isEmpty());
    eve->ok(cmd("forge_beacon", {{"user_id", s(ben->userId)}, {"username", s(ben->username)}, {"device_id", "eve-device"},
                                 {"display_name", "Ben"}, {"key_b64", s(benKey)}}));
    eve->ok(cmd("forge_dm", {{"id", toStd(QUuid::createUuid().toString(QUuid::WithoutBraces))}, {"sender_user_id", s(ben->userId)},
                             {"device_id", "eve-device"}, {"to_user_id", s(ana->userId)}, {"conv", s(conv)},
                             {"ciphertext_b64", s(sealed)}}));
    sendOwnFirstMessage(*eve, *ana, "hello, I am eve");
    ASSERT_EQ(waitRows(*ana, nearbyChat(ana->userId, eve->userId), 1).size(), 1u);

    // Only Eve's message under her own name is stored; nothing in the chat with Ben, no session for him.
    const OrderedJson after = ana->ok(cmd("counts"));
    EXPECT_EQ(jsonInt(after, "messages"), *jsonInt(before, "messages") + 1);
    EXPECT_EQ(jsonInt(after, "conversations"), *jsonInt(before, "conversations") + 1);
    EXPECT_TRUE(rows(*ana, conv).empty());
    OrderedJson held = ana->ok(cmd("nearby_identity", {{"user_id", s(ben->userId)}}));
    EXPECT_FALSE(jsonBool(held, "has_session").value_or(true));
    EXPECT_EQ(jsonString(held, "session_key_b64"), QString());

    // Ben's first message opens, and the session holds the key Ana compared.
    const QString benConv = jsonString(ben->ok(cmd("nearby_meet", {{"username", s(ana->username)}, {"answer", "match"}})), "path")
                                .value_or(QString()).mid(7);
    ben->ok(cmd("send_text", {{"conv", s(benConv)}, {"text", s(secret("this is really ben"))}}));
    ASSERT_TRUE(spinUntil(
        [&] { return jsonString(ana->ok(cmd("nearby_identity", {{"user_id", s(ben->userId)}})), "session_key_b64") == benKey; },
        std::chrono::seconds(20)));
    EXPECT_EQ(jsonString(ana->ok(cmd("safety_number", {{"user_id", s(ben->userId)}, {"username", s(ben->username)}})), "digits"), digits);
}

// Three hundred packets under names nobody can vouch for, and twenty under one, leave no chat behind;
// the forging program's own first message still opens, in one new chat.
TEST_F(NearbyEndToEnd, AFloodOfForgedSendersLeavesNoConversations) {
    auto ana = person("ana", air->radio());
    auto eve = person("eve", air->radio());
    meet(*ana, *eve);
    const OrderedJson before = ana->ok(cmd("counts"));
    eve->ok(cmd("forge_dm", {{"id", toStd(QUuid::createUuid().toString(QUuid::WithoutBraces))}, {"sender_user_id", "stranger"},
                             {"vary_sender", true}, {"count", 300}, {"device_id", "eve-device"}, {"to_user_id", s(ana->userId)},
                             {"ciphertext_b64", "AAECAwQF"}}));
    eve->ok(cmd("forge_dm", {{"id", toStd(QUuid::createUuid().toString(QUuid::WithoutBraces))}, {"sender_user_id", "one-stranger"},
                             {"count", 20}, {"device_id", "eve-device"}, {"to_user_id", s(ana->userId)}, {"ciphertext_b64", "AAECAwQF"}}));
    sendOwnFirstMessage(*eve, *ana, "hello, I am eve");
    ASSERT_EQ(waitRows(*ana, nearbyChat(ana->userId, eve->userId), 1).size(), 1u);
    const OrderedJson after = ana->ok(cmd("counts"));
    EXPECT_EQ(jsonInt(after, "conversations"), *jsonInt(before, "conversations") + 1);
    EXPECT_EQ(jsonInt(after, "messages"), *jsonInt(before, "messages") + 1);
}

TEST_F(NearbyEndToEnd, QuitWhileScanningIsSilentAndBluetoothWithoutAdapterEndsOff) {
    auto ana = person("ana", air->radio());
    auto ben = person("ben", air->radio());
    meet(*ana, *ben);
    const auto [bye, code] = ana->quit();
    EXPECT_TRUE(jsonBool(bye, "bye").value_or(false));
    EXPECT_EQ(jsonInt(bye, "late_events"), 0);
    EXPECT_EQ(code, 0);

    // QtBluetooth on a machine without an adapter: "start" fails, the switch ends off with its sentence.
    auto carl = person("carl");
    const OrderedJson on = carl->ok(cmd("nearby_on"));
    EXPECT_FALSE(jsonBool(on, "enabled").value_or(true));
    ASSERT_TRUE(on.contains("bars") && on["bars"].size() == 1u);
    EXPECT_EQ(fromStd(on["bars"][0].get<std::string>()), QStringLiteral("Could not start Nearby \u2014 check Bluetooth and permissions"));
    EXPECT_FALSE(jsonBool(carl->ok(cmd("nearby_state")), "radio_running").value_or(true));
}

// Three programs sign in through the sign-in screen: a new account by e-mail code, the same account on
// a second computer by a device code from the first, and on a third by a new code for the same address.
TEST_F(EndToEnd, SignInScreenAcrossPrograms) {
    const QString name = QStringLiteral("screen_%1_%2").arg(QCoreApplication::applicationPid()).arg(++counter);
    const QString email = name + QStringLiteral("@example.org");
    const auto codeFor = [&](const QString& destination) {
        const auto answer = parseJsonObject(service.devCall("GET", "/_dev/codes"));
        return answer ? jsonString((*answer)["codes"], destination.toUtf8().constData()).value_or(QString()) : QString();
    };
    const auto auth = [](Client& c, const char* action, OrderedJson set = OrderedJson::object()) {
        return c.ok(cmd("auth", {{"action", action}, {"set", set}}));
    };
    Client a(service, name + "_a", QDir(appData.path()).filePath(name + "_a"));
    OrderedJson set = OrderedJson::object();
    set["destination"] = s(email);
    EXPECT_EQ(jsonString(auth(a, "continue", set), "step"), QStringLiteral("Code"));
    set = OrderedJson::object();
    set["code"] = s(codeFor(email));
    EXPECT_EQ(jsonString(auth(a, "verify", set), "step"), QStringLiteral("Profile"));
    set = OrderedJson::object();
    set["username"] = s(name);
    set["display_name"] = "Screen";
    set["age"] = true;
    const OrderedJson created = auth(a, "create", set);
    ASSERT_TRUE(jsonBool(created, "signed_in").value_or(false)) << created.dump();
    EXPECT_EQ(jsonString(created, "navigated"), QStringLiteral("/chats"));
    const QString userId = jsonString(created, "user_id").value_or(QString());

    // Device B pastes A's QR text.
    const OrderedJson shown = a.ok(cmd("link_code"));
    const QString qr = jsonString(shown, "qr_payload").value_or(QString());
    ASSERT_TRUE(qr.startsWith(QStringLiteral("velmor:link:")));
    EXPECT_TRUE(jsonString(shown, "link_text").value_or(QString()).contains(QStringLiteral("It expires in about 5 min.")));
    Client b(service, name + "_b", QDir(appData.path()).filePath(name + "_b"));
    EXPECT_EQ(jsonString(auth(b, "show_link"), "step"), QStringLiteral("LinkCode"));
    set = OrderedJson::object();
    set["device_code"] = s(qr + QStringLiteral("\n"));
    const OrderedJson linked = auth(b, "link", set);
    ASSERT_TRUE(jsonBool(linked, "signed_in").value_or(false)) << linked.dump();
    EXPECT_EQ(jsonString(linked, "user_id"), userId);
    EXPECT_EQ(jsonInt(a.ok(cmd("devices")), "count"), 2);

    // Device C: a new code for the same address, then "I already have an account".
    Client c(service, name + "_c", QDir(appData.path()).filePath(name + "_c"));
    set = OrderedJson::object();
    set["destination"] = s(email);
    auth(c, "continue", set);
    set = OrderedJson::object();
    set["code"] = s(codeFor(email));
    EXPECT_EQ(jsonString(auth(c, "verify", set), "step"), QStringLiteral("Profile"));
    const OrderedJson existing = auth(c, "existing");
    ASSERT_TRUE(jsonBool(existing, "signed_in").value_or(false)) << existing.dump();
    EXPECT_EQ(jsonString(existing, "user_id"), userId);
    EXPECT_EQ(jsonInt(b.ok(cmd("devices")), "count"), 3);
}

// Two programs through the chat screens: a chat started from "New message", its row on the other
// side with snippet and unread mark, typing shown and timed out, reading, a group and a channel from
// their dialog on every member's list, and a block that hides the chat and refuses sends.
TEST_F(EndToEnd, ChatScreensAcrossPrograms) {
    auto a = person("list_a");
    auto b = person("list_b");
    auto c = person("list_c");
    const auto rowOf = [](const OrderedJson& list, const QString& id) -> std::optional<OrderedJson> {
        for (const auto& r : list["rows"])
            if (jsonString(r, "id") == id) return r;
        return std::nullopt;
    };

    const OrderedJson made = a->ok(cmd("screen_new", {{"kind", "message"}, {"to", s("@" + b->username)}}));
    const QString dm = jsonString(made, "id").value_or(QString());
    ASSERT_FALSE(dm.isEmpty()) << made.dump();
    a->ok(cmd("screen_open", {{"id", s(dm)}}));
    EXPECT_TRUE(jsonString(a->ok(cmd("screen_type", {{"text", "hello from a"}, {"send", true}})), "failure")->isEmpty());

    OrderedJson listed = b->ok(cmd("screen_list", {{"subtitle", "hello from a"}}));
    auto row = rowOf(listed, dm);
    ASSERT_TRUE(row) << listed.dump();
    EXPECT_TRUE(jsonBool(*row, "unread").value_or(false));
    EXPECT_FALSE(jsonString(*row, "title").value_or(QString()).isEmpty());

    // A types without sending: B sees "Typing…", and it goes 3 s after the last frame.
    b->ok(cmd("screen_typing", {{"id", s(dm)}}));
    a->ok(cmd("shift_clock", {{"seconds", 3}}));  // past the 2 s since A's last typing frame
    a->ok(cmd("screen_type", {{"text", "wait"}}));
    EXPECT_EQ(jsonString(b->ok(cmd("screen_typing", {{"id", s(dm)}, {"label", "Typing…"}})), "label"), QStringLiteral("Typing…"));
    EXPECT_EQ(jsonString(b->ok(cmd("screen_typing", {{"id", s(dm)}, {"label", ""}, {"timeout_ms", 6000}})), "label"), QString());

    // B opens the chat: its row is read.
    b->ok(cmd("screen_open", {{"id", s(dm)}}));
    listed = b->ok(cmd("screen_list"));
    EXPECT_FALSE(jsonBool(*rowOf(listed, dm), "unread").value_or(true));

    // A group and a channel made through the dialog reach every member's list.
    const QString group = jsonString(a->ok(cmd("screen_new", {{"kind", "group"}, {"title", "Climbers"},
                                                               {"members", OrderedJson::array({s(b->username), s(c->username)})}})), "id").value_or(QString());
    const QString channel = jsonString(a->ok(cmd("screen_new", {{"kind", "channel"}, {"title", "News"},
                                                                 {"members", OrderedJson::array({s(b->username)})}})), "id").value_or(QString());
    ASSERT_FALSE(group.isEmpty());
    ASSERT_FALSE(channel.isEmpty());
    EXPECT_EQ(jsonString(a->ok(cmd("screen_new", {{"kind", "group"}, {"title", "  "}, {"members", OrderedJson::array({"x"})}})), "failure"),
              QStringLiteral("Title required"));
    for (Client* member : {b.get(), c.get()}) {
        member->ok(cmd("refresh"));
        const OrderedJson l = member->ok(cmd("screen_list", {{"subtitle", "Group"}}));
        EXPECT_TRUE(rowOf(l, group)) << l.dump();
    }
    const OrderedJson bList = b->ok(cmd("screen_list", {{"subtitle", "Channel"}}));
    ASSERT_TRUE(rowOf(bList, channel)) << bList.dump();
    EXPECT_TRUE(jsonBool(*rowOf(bList, channel), "channel").value_or(false));

    // A blocks B: the chat leaves A's list and A's send is refused; B's messages are still stored, and
    // the chat returns with them when the block is lifted.
    a->ok(cmd("screen_block", {{"user_id", s(b->userId)}, {"username", s(b->username)}}));
    EXPECT_FALSE(rowOf(a->ok(cmd("screen_list", {{"count", 2}})), dm));
    EXPECT_EQ(jsonString(a->ok(cmd("screen_type", {{"text", " again"}, {"send", true}})), "failure"),
              QStringLiteral("You blocked this person on this device. Unblock them to send."));
    b->ok(cmd("screen_type", {{"text", "are you there?"}, {"send", true}}));
    waitRows(*a, dm, 2);
    a->ok(cmd("screen_unblock", {{"user_id", s(b->userId)}}));
    const OrderedJson back = a->ok(cmd("screen_list", {{"subtitle", "are you there?"}}));
    EXPECT_TRUE(rowOf(back, dm)) << back.dump();
}

// Two people through the conversation screen: a reply whose chip jumps, an edit, undo send, a
// sticker, a disappearing message gone on both sides, read marking, select mode and multi-unsend.
TEST_F(EndToEnd, MessageActionsAcrossPrograms) {
    auto a = person("acts_a");
    auto b = person("acts_b");
    const auto rowsOf = [](Client& c, std::initializer_list<std::pair<const char*, OrderedJson>> args = {}) {
        const OrderedJson r = c.ok(cmd("screen_msg_rows", args));
        return r.contains("rows") ? r["rows"] : OrderedJson::array();
    };
    const auto idOf = [](const OrderedJson& rows, const QString& text) {
        for (const auto& r : rows)
            if (jsonString(r, "text") == text) return jsonString(r, "id").value_or(QString());
        return QString();
    };
    const auto send = [](Client& c, const QString& text) {
        const OrderedJson r = c.ok(cmd("screen_type", {{"text", s(text)}, {"send", true}}));
        EXPECT_EQ(jsonString(r, "failure"), QString()) << r.dump();
    };

    const QString dm = jsonString(a->ok(cmd("screen_new", {{"kind", "message"}, {"to", s("@" + b->username)}})), "id").value_or(QString());
    ASSERT_FALSE(dm.isEmpty());
    a->ok(cmd("screen_open", {{"id", s(dm)}}));
    send(*a, "first from a");
    waitRows(*b, dm, 1);
    b->ok(cmd("screen_open", {{"id", s(dm)}}));

    // Read marking: B looks at the chat, so what arrives is read there at once.
    send(*a, "are you reading?");
    OrderedJson seen = rowsOf(*b, {{"until_text", "are you reading?"}});
    const QString reading = idOf(seen, "are you reading?");
    ASSERT_FALSE(reading.isEmpty()) << seen.dump();
    EXPECT_EQ(jsonString(b->ok(cmd("screen_msg_read")), "last_read"), reading);
    EXPECT_FALSE(jsonBool(b->ok(cmd("screen_list", {{"subtitle", "are you reading?"}}))["rows"][0], "unread").value_or(true));

    // B replies from the menu; on both sides the chip quotes A's message and jumps to its bubble.
    const QString first = idOf(seen, "first from a");
    const OrderedJson replying = b->ok(cmd("screen_msg_reply", {{"id", s(first)}}));
    EXPECT_TRUE(jsonBool(replying, "replying").value_or(false));
    EXPECT_EQ(jsonString(replying, "label"), QStringLiteral("Replying"));
    send(*b, "yes, here");
    for (Client* side : {a.get(), b.get()}) {
        const OrderedJson rows = rowsOf(*side, {{"until_text", "yes, here"}});
        const QString reply = idOf(rows, "yes, here");
        ASSERT_FALSE(reply.isEmpty()) << rows.dump();
        const OrderedJson jump = side->ok(cmd("screen_msg_quote", {{"id", s(reply)}}));
        EXPECT_GE(jsonInt(jump, "jumps_to").value_or(-1), 0) << jump.dump();
        EXPECT_EQ(jsonInt(jump, "jumps_to"), jsonInt(jump, "quoted_row"));
    }

    // A edits a message within two minutes; B's bubble changes and says so.
    const QString typo = idOf(rowsOf(*a, {{"until_text", "are you reading?"}}), "are you reading?");
    const OrderedJson menu = a->ok(cmd("screen_msg_menu", {{"id", s(typo)}}));
    EXPECT_EQ(menu["values"], OrderedJson::array({"reply", "copy", "edit", "unsend", "hide", "select"}));
    const OrderedJson edited = a->ok(cmd("screen_msg_edit", {{"id", s(typo)}, {"text", "are you reading this?"}}));
    EXPECT_EQ(jsonString(edited, "initial"), QStringLiteral("are you reading?"));
    EXPECT_EQ(jsonString(edited, "failure"), QString());
    seen = rowsOf(*b, {{"until_text", "are you reading this?"}});
    ASSERT_FALSE(idOf(seen, "are you reading this?").isEmpty()) << seen.dump();
    for (const auto& r : seen)
        if (jsonString(r, "text") == QStringLiteral("are you reading this?")) {
            EXPECT_TRUE(jsonBool(r, "edited").value_or(false));
        }

    // Undo send: B sees the tombstone in place of the message.
    send(*a, "oops, wrong chat");
    const QString oops = idOf(rowsOf(*a, {{"until_text", "oops, wrong chat"}}), "oops, wrong chat");
    rowsOf(*b, {{"until_text", "oops, wrong chat"}});
    EXPECT_EQ(jsonString(a->ok(cmd("screen_msg_unsend", {{"id", s(oops)}})), "failure"), QString());
    seen = rowsOf(*b, {{"until_text", "Unsent a message"}, {"until_absent", "oops, wrong chat"}});
    EXPECT_TRUE(idOf(seen, "oops, wrong chat").isEmpty()) << seen.dump();
    EXPECT_EQ(idOf(seen, "Unsent a message"), oops);

    // A sticker, drawn from the catalogue on both sides.
    EXPECT_EQ(jsonString(a->ok(cmd("screen_msg_sticker", {{"pack", "velmor"}, {"sticker", "wave"}})), "failure"), QString());
    seen = rowsOf(*b, {{"until_text", "👋"}});
    bool sticker = false;
    for (const auto& r : seen) sticker = sticker || (jsonString(r, "text") == QStringLiteral("👋") && jsonString(r, "kind") == QStringLiteral("sticker"));
    EXPECT_TRUE(sticker) << seen.dump();

    // A disappearing message: both sides draw it with its timer; past its time the sweep takes it on both.
    a->ok(cmd("set_timer", {{"conv", s(dm)}, {"seconds", 30}}));
    send(*a, "this will vanish");
    QString vanishing;
    for (Client* side : {a.get(), b.get()}) {
        const OrderedJson rows = rowsOf(*side, {{"until_text", "this will vanish"}});
        vanishing = idOf(rows, "this will vanish");
        ASSERT_FALSE(vanishing.isEmpty()) << rows.dump();
        for (const auto& r : rows)
            if (jsonString(r, "id") == vanishing) {
                EXPECT_TRUE(jsonBool(r, "disappearing").value_or(false));
            }
    }
    a->ok(cmd("set_timer", {{"conv", s(dm)}, {"seconds", 0}}));
    for (Client* side : {a.get(), b.get()}) {
        side->ok(cmd("shift_clock", {{"seconds", 31}}));
        side->ok(cmd("screen_msg_sweep"));
        const OrderedJson rows = rowsOf(*side, {{"until_gone", s(vanishing)}});
        EXPECT_TRUE(idOf(rows, "this will vanish").isEmpty()) << rows.dump();
    }
    for (const auto& m : rows(*a, dm)) EXPECT_NE(jsonString(m, "id"), vanishing);
    for (const auto& m : rows(*b, dm)) EXPECT_NE(jsonString(m, "id"), vanishing);

    // Select mode: three of A's recent messages offer undo send; B's message in the selection takes
    // it away; the three are unsent together and select mode ends.
    for (const char* t : {"one", "two", "three"}) send(*a, QString::fromLatin1(t));
    OrderedJson mine = rowsOf(*a, {{"until_text", "three"}});
    const QString one = idOf(mine, "one"), two = idOf(mine, "two"), three = idOf(mine, "three");
    const QString theirs = idOf(mine, "yes, here");
    OrderedJson selected = a->ok(cmd("screen_msg_select", {{"ids", OrderedJson::array({s(one), s(two), s(three), s(theirs)})}}));
    EXPECT_EQ(jsonString(selected, "title"), QStringLiteral("4 selected"));
    EXPECT_FALSE(jsonBool(selected, "can_unsend").value_or(true));
    selected = a->ok(cmd("screen_msg_select", {{"ids", OrderedJson::array({s(one), s(two), s(three)})}}));
    EXPECT_EQ(jsonString(selected, "title"), QStringLiteral("3 selected"));
    EXPECT_TRUE(jsonBool(selected, "can_unsend").value_or(false));
    EXPECT_FALSE(jsonBool(selected, "can_edit").value_or(true));
    rowsOf(*b, {{"until_text", "three"}});
    const OrderedJson unsent = a->ok(cmd("screen_msg_unsend_selected"));
    EXPECT_EQ(jsonString(unsent, "failure"), QString());
    EXPECT_FALSE(jsonBool(unsent, "selecting").value_or(true));
    const auto tombstones = [](const OrderedJson& rows, const QString& text) {
        int n = 0;
        for (const auto& r : rows) n += jsonString(r, "text") == text ? 1 : 0;
        return n;
    };
    for (const char* t : {"one", "two", "three"}) rowsOf(*b, {{"until_absent", t}});
    seen = rowsOf(*b);
    EXPECT_EQ(tombstones(seen, "Unsent a message"), 4) << seen.dump();
    EXPECT_TRUE(idOf(seen, "one").isEmpty() && idOf(seen, "two").isEmpty() && idOf(seen, "three").isEmpty());
    mine = rowsOf(*a, {{"until_absent", "three"}});
    EXPECT_EQ(tombstones(mine, "You unsent a message"), 4) << mine.dump();

    // Past the two minutes an own message offers neither edit nor undo send.
    a->ok(cmd("shift_clock", {{"seconds", 31 + 121}}));
    EXPECT_EQ(a->ok(cmd("screen_msg_menu", {{"id", s(typo)}}))["values"], OrderedJson::array({"reply", "copy", "hide", "select"}));
}

// Two people through the conversation screen's attachments: a picture picked, sent and drawn as the
// receiver's thumbnail and in the viewer; a file picked, sent and saved byte for byte on the other side.
TEST_F(EndToEnd, AttachmentsAcrossPrograms) {
    auto a = person("att_a");
    auto b = person("att_b");
    const QString dm = jsonString(a->ok(cmd("screen_new", {{"kind", "message"}, {"to", s("@" + b->username)}})), "id").value_or(QString());
    ASSERT_FALSE(dm.isEmpty());
    a->ok(cmd("screen_open", {{"id", s(dm)}}));
    a->ok(cmd("screen_type", {{"text", "files coming"}, {"send", true}}));
    waitRows(*b, dm, 1);
    b->ok(cmd("screen_open", {{"id", s(dm)}}));

    // The files the person picks: a 900×700 photo-like picture and a binary file with every byte value.
    const QString picked = QDir(appData.path()).filePath("picked");
    QDir().mkpath(picked);
    QImage image(900, 700, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) image.setPixel(x, y, qRgb(x % 256, y % 256, (x * 7 + y * 13) % 256));
    QByteArray photo;
    QBuffer buffer(&photo);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(image.save(&buffer, "png"));
    QByteArray file = secret("the climbing plan, page one").toUtf8();
    for (int i = 0; i < 4096; ++i) file.append(char(i % 256));
    secrets.push_back(file);
    const auto write = [&](const QString& name, const QByteArray& bytes) {
        QFile f(QDir(picked).filePath(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return f.fileName();
    };

    const OrderedJson sentPhoto = a->ok(cmd("screen_attach_send", {{"path", s(write("summit.png", photo))}, {"caption", "the summit"}}));
    EXPECT_TRUE(jsonBool(sentPhoto, "composing").value_or(false)) << sentPhoto.dump();
    EXPECT_EQ(jsonString(sentPhoto, "title"), QStringLiteral("Send photo"));
    EXPECT_EQ(jsonString(sentPhoto, "content_type"), QStringLiteral("image/png"));
    EXPECT_TRUE(jsonBool(sentPhoto, "compose_drawn").value_or(false)) << sentPhoto.dump();
    EXPECT_FALSE(jsonBool(sentPhoto, "composing_after").value_or(true));
    EXPECT_FALSE(jsonBool(sentPhoto, "sending").value_or(true));
    EXPECT_EQ(sentPhoto["bars"], OrderedJson::array()) << sentPhoto.dump();

    const OrderedJson sentFile = a->ok(cmd("screen_attach_send", {{"path", s(write("plan.bin", file))}, {"caption", ""}}));
    EXPECT_EQ(jsonString(sentFile, "title"), QStringLiteral("Send file"));
    EXPECT_EQ(jsonString(sentFile, "content_type"), QStringLiteral("application/octet-stream"));
    EXPECT_FALSE(sentFile.contains("compose_drawn"));
    EXPECT_FALSE(jsonBool(sentFile, "composing_after").value_or(true));
    EXPECT_EQ(sentFile["bars"], OrderedJson::array()) << sentFile.dump();

    // B's bubble of the picture: its thumbnail loads and decodes, scaled down, never the full picture.
    const OrderedJson preview = b->ok(cmd("screen_attach_preview", {{"name", "summit.png"}}));
    EXPECT_TRUE(jsonBool(preview, "is_image").value_or(false)) << preview.dump();
    EXPECT_EQ(jsonString(preview, "caption"), QStringLiteral("the summit"));
    EXPECT_TRUE(jsonBool(preview, "loaded").value_or(false)) << preview.dump();
    ASSERT_TRUE(jsonBool(preview, "thumbnail_drawn").value_or(false)) << preview.dump();
    EXPECT_EQ(jsonInt(preview, "thumbnail_width"), 560) << preview.dump();
    EXPECT_EQ(jsonInt(preview, "thumbnail_width"), jsonInt(preview, "preview_width"));
    EXPECT_EQ(jsonInt(preview, "thumbnail_height"), jsonInt(preview, "preview_height"));
    EXPECT_GT(jsonInt(preview, "thumbnail_height").value_or(0), 0);
    EXPECT_LE(jsonInt(preview, "thumbnail_height").value_or(1000), 480);

    // A tap on the picture opens the viewer with the whole picture; nothing is saved.
    const OrderedJson viewed = b->ok(cmd("screen_attach_open", {{"name", "summit.png"}}));
    EXPECT_TRUE(jsonBool(viewed, "viewing").value_or(false)) << viewed.dump();
    EXPECT_EQ(jsonString(viewed, "viewer_name"), QStringLiteral("summit.png"));
    EXPECT_TRUE(jsonBool(viewed, "viewer_drawn").value_or(false)) << viewed.dump();
    EXPECT_EQ(jsonInt(viewed, "viewer_width"), 900);
    EXPECT_EQ(jsonInt(viewed, "viewer_height"), 700);
    EXPECT_EQ(viewed["bars"], OrderedJson::array()) << viewed.dump();

    // A tap on the file saves it: "Saved to <path>", and the copy is the file A picked, byte for byte.
    const OrderedJson saved = b->ok(cmd("screen_attach_open", {{"name", "plan.bin"}}));
    EXPECT_FALSE(jsonBool(saved, "is_image").value_or(true));
    EXPECT_FALSE(jsonBool(saved, "viewing").value_or(true));
    ASSERT_EQ(saved["bars"].size(), 1u) << saved.dump();
    const QString bar = fromStd(saved["bars"][0].get<std::string>());
    ASSERT_TRUE(bar.startsWith(QStringLiteral("Saved to "))) << bar.toStdString();
    const QString path = bar.mid(QStringLiteral("Saved to ").size());
    EXPECT_TRUE(QFileInfo(path).absolutePath().startsWith(QDir(appData.path()).filePath(b->profile))) << path.toStdString();
    QFile copy(path);
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly)) << path.toStdString();
    EXPECT_TRUE(copy.readAll() == file) << "the saved copy differs from the file sent";

    expectNoPlaintextAtService();
}
