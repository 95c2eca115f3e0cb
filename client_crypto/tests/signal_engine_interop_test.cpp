// The engine against the reference Signal peer, both ways, through bundles in the form the service
// hands out and the packed one-to-one ciphertexts.

#include "signal_device.h"
#include "test_util.h"

#include "reference_peer.h"

using namespace velmor;
using namespace velmor::crypto;
using velmor::signal::interop::ReferencePeer;
using velmor::test::runTask;
using velmor::test::SignalDevice;
using nlohmann::json;

namespace {

QByteArray b64(const json& v) { return *decodeBase64Strict(QByteArray::fromStdString(v.get<std::string>())); }
std::string b64(const QByteArray& b) { return toStd(encodeBase64(b)); }

PeerPrekeyBundle fromReference(const json& j) {
    PeerPrekeyBundle b;
    b.userId = "u-ref";
    b.username = "ref";
    b.deviceId = "ref-device";
    b.registrationId = j.at("registrationId").get<qint64>();
    b.identityKey = b64(j.at("identityKey"));
    b.signedPrekeyId = j.at("signedPreKeyId").get<qint64>();
    b.signedPrekeyPublicKey = b64(j.at("signedPreKey"));
    b.signedPrekeySignature = b64(j.at("signedPreKeySignature"));
    b.kyberPrekeyId = j.at("kyberPreKeyId").get<qint64>();
    b.kyberPrekeyPublicKey = b64(j.at("kyberPreKey"));
    b.kyberPrekeySignature = b64(j.at("kyberPreKeySignature"));
    if (j.contains("preKeyId")) {
        b.oneTimePrekeyId = j.at("preKeyId").get<qint64>();
        b.oneTimePrekeyPublicKey = b64(j.at("preKey"));
    }
    return b;
}

json toReference(const PeerPrekeyBundle& b) {
    json j = {{"registrationId", b.registrationId},
              {"deviceId", 1},
              {"identityKey", b64(b.identityKey)},
              {"signedPreKeyId", *b.signedPrekeyId},
              {"signedPreKey", b64(*b.signedPrekeyPublicKey)},
              {"signedPreKeySignature", b64(*b.signedPrekeySignature)},
              {"kyberPreKeyId", *b.kyberPrekeyId},
              {"kyberPreKey", b64(*b.kyberPrekeyPublicKey)},
              {"kyberPreKeySignature", b64(*b.kyberPrekeySignature)}};
    if (b.oneTimePrekeyId) {
        j["preKeyId"] = *b.oneTimePrekeyId;
        j["preKey"] = b64(*b.oneTimePrekeyPublicKey);
    }
    return j;
}

class EngineInterop : public ::testing::Test {
protected:
    static void SetUpTestSuite() { initSignalProtocol(); }
    void SetUp() override {
        if (std::string why = ReferencePeer::missingPrerequisite(); !why.empty()) GTEST_FAIL() << why;
        peer = std::make_unique<ReferencePeer>();
        peer->must("setup", {{"registrationId", 5151}});
    }
    // What the reference sends us, packed as our envelopes carry it.
    QByteArray fromRef(const std::string& text) {
        json m = peer->must("encrypt", {{"address", toStd(us.user)}, {"plaintext", b64(QByteArray::fromStdString(text))}});
        return QByteArray(1, char(m.at("type").get<int>())) + b64(m.at("body"));
    }
    std::string toRef(const QByteArray& packed) {
        json r = peer->must("decrypt", {{"address", toStd(us.user)}, {"type", int(uchar(packed[0]))}, {"body", b64(packed.sliced(1))}});
        return b64(r.at("plaintext")).toStdString();
    }
    QByteArray open(const QByteArray& packed) {
        Envelope e;
        e.ciphertext = packed;
        return runTask(us.engine->decryptDm(e, "u-ref"));
    }

    std::unique_ptr<ReferencePeer> peer;
    SignalDevice us{"u-ours"};
};

}  // namespace

TEST_F(EngineInterop, WeStartFromTheReferenceBundle) {
    const json bundle = peer->must("bundle", {{"preKeyId", 31}, {"signedPreKeyId", 32}, {"kyberPreKeyId", 33}, {"oneTime", true}})["bundle"];
    runTask(us.engine->ensureSessionFromBundle(fromReference(bundle)));
    const QByteArray first = runTask(us.engine->encryptDm("hello reference", "u-ref"));
    EXPECT_EQ(first[0], char(3));
    EXPECT_EQ(toRef(first), "hello reference");

    const QByteArray reply = fromRef("hello engine");
    EXPECT_EQ(reply[0], char(2));
    EXPECT_EQ(open(reply), "hello engine");
    const QByteArray next = runTask(us.engine->encryptDm("after reply", "u-ref"));
    EXPECT_EQ(next[0], char(2));
    EXPECT_EQ(toRef(next), "after reply");
}

TEST_F(EngineInterop, ReferenceStartsFromOurBundleAndTheSessionSurvivesARestart) {
    peer->must("processBundle", {{"address", toStd(us.user)}, {"bundle", toReference(us.bundle(3))}});
    const QByteArray first = fromRef("first from reference");
    EXPECT_EQ(first[0], char(3));
    EXPECT_EQ(open(first), "first from reference");

    us.activate();
    EXPECT_TRUE(runTask(us.engine->hasSession("u-ref")));
    const QByteArray answer = runTask(us.engine->encryptDm("answer after restart", "u-ref"));
    EXPECT_EQ(answer[0], char(2));
    EXPECT_EQ(toRef(answer), "answer after restart");
    EXPECT_EQ(open(fromRef("and back")), "and back");
}
