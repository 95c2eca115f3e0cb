#include "velmor/domain/text.h"

#include <gtest/gtest.h>

using namespace velmor;

TEST(Json, KeepsKeyOrderAndIsCompact) {
    OrderedJson j;
    j["t"] = "txt";
    j["v"] = 1;
    j["b"] = "h\xC3\xA9";
    EXPECT_EQ(toJsonBytes(j), QByteArray("{\"t\":\"txt\",\"v\":1,\"b\":\"h\xC3\xA9\"}"));
}

TEST(Json, ParseNeverThrows) {
    const char* bad[] = {"", "{", "{\"a\":1}x", "\xFF\xFE", "{\"a\":\"\xC3\"}", "[1,]", "nul"};
    for (const char* b : bad) EXPECT_FALSE(parseJson(QByteArray(b)).has_value()) << b;
    EXPECT_FALSE(parseJsonObject(QByteArray("[1]")).has_value());
    EXPECT_TRUE(parseJsonObject(QByteArray("{\"a\":[1]}")).has_value());
}

TEST(Json, TypedMembers) {
    const auto j = *parseJson(QByteArray(R"({"s":"x","n":5,"big":18446744073709551615,"f":1.5,"b":true})"));
    EXPECT_EQ(jsonString(j, "s"), QStringLiteral("x"));
    EXPECT_FALSE(jsonString(j, "n"));
    EXPECT_EQ(jsonInt(j, "n"), 5);
    EXPECT_FALSE(jsonInt(j, "big"));
    EXPECT_FALSE(jsonInt(j, "f"));
    EXPECT_EQ(jsonBool(j, "b"), true);
    EXPECT_FALSE(jsonBool(j, "missing"));
}

TEST(Base64, Strict) {
    EXPECT_EQ(decodeBase64Strict("aGk="), QByteArray("hi"));
    EXPECT_FALSE(decodeBase64Strict("aGk"));      // missing padding
    EXPECT_FALSE(decodeBase64Strict("aG k="));    // blank
    EXPECT_FALSE(decodeBase64Strict("aGk=aGk=")); // data after padding
    EXPECT_FALSE(decodeBase64Strict("a_k="));     // url alphabet in a standard text
    EXPECT_EQ(decodeBase64Strict("", Base64Alphabet::standard), QByteArray());
    EXPECT_EQ(decodeBase64Strict("-_8", Base64Alphabet::url), QByteArray("\xFB\xFF", 2));
}

TEST(Utf8, Strict) {
    EXPECT_EQ(decodeUtf8Strict("h\xC3\xA9"), QStringLiteral("h\u00E9"));
    EXPECT_FALSE(decodeUtf8Strict("\xC3"));
    EXPECT_FALSE(decodeUtf8Strict("\xED\xA0\x80"));  // an encoded surrogate
    EXPECT_FALSE(decodeUtf8Strict("\xC0\xAF"));      // overlong
    EXPECT_EQ(decodeUtf8Strict("\xEF\xBB\xBFx")->size(), 2);  // a BOM is kept as a character
}
