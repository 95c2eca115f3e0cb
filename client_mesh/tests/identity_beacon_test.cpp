#include "velmor/mesh/identity_beacon.h"

#include <gtest/gtest.h>

using namespace velmor;

TEST(IdentityBeacon, EncodesCompactJsonInKeyOrder) {
    IdentityBeacon b{"u1", "d1", "alice", "Alice A.", QString("AAEC")};
    EXPECT_EQ(b.encode(), QByteArray(R"({"u":"u1","d":"d1","un":"alice","n":"Alice A.","ik":"AAEC"})"));
    b.identityPublicKeyB64 = QString();
    EXPECT_EQ(b.encode(), QByteArray(R"({"u":"u1","d":"d1","un":"alice","n":"Alice A."})"));
    b.identityPublicKeyB64.reset();
    EXPECT_EQ(b.encode(), QByteArray(R"({"u":"u1","d":"d1","un":"alice","n":"Alice A."})"));
    // Non-ASCII names are UTF-8, not escaped.
    b.displayName = QString::fromUtf8("Zoë ✓");
    EXPECT_EQ(b.encode(), QByteArray(R"({"u":"u1","d":"d1","un":"alice","n":"Zoë ✓"})"));
    EXPECT_EQ(IdentityBeacon::tryParse(b.encode()), b);
}

TEST(IdentityBeacon, ParseRules) {
    struct Case {
        const char* json;
        bool parses;
        const char* displayName;
    };
    const Case cases[] = {
        {R"({"u":"u","d":"d","un":"bob","n":"Bob","ik":"AA=="})", true, "Bob"},
        {R"({"u":"u","d":"d","un":"bob"})", true, "bob"},
        {R"({"u":"u","d":"d","un":"bob","n":""})", true, "bob"},
        {R"({"ik":"","n":"N","un":"bob","d":"d","u":"u","extra":5})", true, "N"},
        {R"({"u":"","d":"d","un":"bob"})", false, ""},
        {R"({"u":7,"d":"d","un":"bob"})", false, ""},
        {R"({"d":"d","un":"bob"})", false, ""},
        {R"({"u":"u","un":"bob"})", false, ""},
        {R"({"u":"u","d":"d","un":""})", false, ""},
        {R"({"u":"u","d":"d","un":"bob","n":null})", false, ""},
        {R"({"u":"u","d":"d","un":"bob","n":3})", false, ""},
        {R"({"u":"u","d":"d","un":"bob","ik":false})", false, ""},
        {R"(["u","d"])", false, ""},
        {R"("text")", false, ""},
        {R"({"u":"u","d":"d","un":"bob")", false, ""},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        const auto parsed = IdentityBeacon::tryParse(QByteArray(c.json));
        ASSERT_EQ(parsed.has_value(), c.parses) << c.json;
        if (parsed) {
            EXPECT_EQ(parsed->displayName, QString::fromUtf8(c.displayName)) << c.json;
        }
    }
    // Ill-formed UTF-8 is rejected.
    EXPECT_FALSE(IdentityBeacon::tryParse(QByteArray("{\"u\":\"u\xff\",\"d\":\"d\",\"un\":\"b\"}")));
}

TEST(IdentityBeacon, EmptyKeyParsesAndIsLeftOutWhenWrittenAgain) {
    const auto b = IdentityBeacon::tryParse(QByteArray(R"({"u":"u","d":"d","un":"bob","n":"Bob","ik":""})"));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->identityPublicKeyB64, QString());
    EXPECT_EQ(b->encode(), QByteArray(R"({"u":"u","d":"d","un":"bob","n":"Bob"})"));
}

TEST(NearbyConversationId, SortedPairAndPrefix) {
    EXPECT_EQ(nearbyConversationId("b", "a"), "nearby:a:b");
    EXPECT_EQ(nearbyConversationId("a", "b"), "nearby:a:b");
    EXPECT_TRUE(isNearbyConversationId("nearby:a:b"));
    EXPECT_FALSE(isNearbyConversationId("a:b"));
    EXPECT_FALSE(isNearbyConversationId("Nearby:a:b"));
}

TEST(IdentityBeacon, OverlongBeaconsAreDropped) {
    auto json = [](const QByteArray& name, const QByteArray& user = "u1") {
        return "{\"u\":\"" + user + "\",\"d\":\"d1\",\"un\":\"alice\",\"n\":\"" + name + "\"}";
    };
    const QByteArray longest(IdentityBeacon::maxDisplayNameLength, 'n');
    ASSERT_TRUE(IdentityBeacon::tryParse(json(longest)));
    EXPECT_EQ(IdentityBeacon::tryParse(json(longest))->displayName.size(), IdentityBeacon::maxDisplayNameLength);
    EXPECT_FALSE(IdentityBeacon::tryParse(json(longest + "n")));
    EXPECT_FALSE(IdentityBeacon::tryParse(json(QByteArray(60000, 'n'))));  // 60 KB names
    EXPECT_FALSE(IdentityBeacon::tryParse(json("N", QByteArray(IdentityBeacon::maxIdLength + 1, 'u'))));
    // Escapes count as the characters they stand for, and the whole text is bounded too.
    QByteArray escaped;
    for (int i = 0; i < 100; ++i) escaped += "\\u00e9";
    EXPECT_TRUE(IdentityBeacon::tryParse(json(escaped)));
    EXPECT_FALSE(IdentityBeacon::tryParse(json("N") + QByteArray(IdentityBeacon::maxEncodedSize, ' ')));
    const QByteArray key = "\"ik\":\"" + QByteArray(IdentityBeacon::maxIdentityKeyLength + 1, 'A') + "\"}";
    QByteArray withKey = json("N");
    withKey.chop(1);
    EXPECT_FALSE(IdentityBeacon::tryParse(withKey + "," + key));
}
