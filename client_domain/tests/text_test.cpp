#include "velmor/domain/text.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <limits>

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

namespace {

QByteArray manyKeys(int n) {
    QByteArray text = "{";
    for (int i = 0; i < n; ++i) {
        if (i) text += ',';
        text += "\"k" + QByteArray::number(i) + "\":" + QByteArray::number(i);
    }
    return text + "}";
}

QByteArray nested(int depth, char open = '[', char close = ']') {
    return QByteArray(depth, open) + QByteArray(depth, close);
}

// The quickest of a few runs, in nanoseconds.
qint64 fastestParse(const QByteArray& text) {
    qint64 best = std::numeric_limits<qint64>::max();
    for (int run = 0; run < 5; ++run) {
        QElapsedTimer t;
        t.start();
        const auto value = parseJsonObject(text);
        best = std::min(best, t.nsecsElapsed());
        EXPECT_TRUE(value.has_value());
    }
    return best;
}

}  // namespace

TEST(Json, KeepsTheTextsKeyOrderAndTakesTheLastOfARepeatedKey) {
    const auto small = parseJsonObject(QByteArray(R"({"z":1,"a":2,"z":3})"));
    ASSERT_TRUE(small);
    EXPECT_EQ(toJsonBytes(*small), QByteArray(R"({"z":3,"a":2})"));
    // The same in an object large enough to be indexed while read.
    QByteArray text = manyKeys(50);
    text.chop(1);
    text += R"(,"k7":"last","k49":null})";
    const auto large = parseJsonObject(text);
    ASSERT_TRUE(large);
    EXPECT_EQ(large->size(), 50u);
    EXPECT_EQ(large->begin().key(), "k0");
    EXPECT_EQ(jsonString(*large, "k7"), QStringLiteral("last"));
    EXPECT_TRUE((*large)["k49"].is_null());
    EXPECT_EQ(std::next(large->begin(), 7).key(), "k7");

    // One key sent 20,000 times among others: read once, in its first place, with its last value.
    QByteArray flood = R"({"a":0,"x":[1])";
    for (int i = 0; i < 20000; ++i) flood += ",\"x\":{\"n\":" + QByteArray::number(i) + "}";
    flood += R"(,"b":2})";
    const auto once = parseJsonObject(flood);
    ASSERT_TRUE(once);
    EXPECT_EQ(toJsonBytes(*once), QByteArray(R"({"a":0,"x":{"n":19999},"b":2})"));
}

TEST(Json, HostileObjectOfManyKeysIsReadInLinearTime) {
    // 5,000 and 50,000 distinct keys: a reader that searches the keys read so far for each new one
    // takes about a hundred times longer for ten times the keys; a linear one about ten.
    const qint64 small = fastestParse(manyKeys(5000));
    const qint64 large = fastestParse(manyKeys(50000));
    EXPECT_LT(large, small * 30) << "5,000 keys: " << small / 1000 << " us, 50,000 keys: " << large / 1000 << " us";
}

TEST(Json, NestingBeyondTheLimitIsAFormatFaultNotACrash) {
    JsonReadError error = JsonReadError::syntax;
    EXPECT_TRUE(parseJson(nested(kMaxJsonDepth), &error));
    EXPECT_EQ(error, JsonReadError::none);

    for (const QByteArray& deep : {nested(kMaxJsonDepth + 1), nested(12000), nested(500000),
                                   QByteArray(200000, '[')}) {
        error = JsonReadError::none;
        EXPECT_FALSE(parseJson(deep, &error)) << deep.size();
        EXPECT_EQ(error, JsonReadError::tooDeep) << deep.size();
    }
    // Objects count as levels too.
    QByteArray objects;
    for (int i = 0; i <= kMaxJsonDepth; ++i) objects += "{\"a\":";
    objects += "1" + QByteArray(kMaxJsonDepth + 1, '}');
    EXPECT_FALSE(parseJsonObject(objects, &error));
    EXPECT_EQ(error, JsonReadError::tooDeep);
    EXPECT_EQ(jsonReadErrorText(error), QStringLiteral("JSON nested more than 64 levels deep"));

    error = JsonReadError::none;
    EXPECT_FALSE(parseJson(QByteArray("{\"a\":"), &error));
    EXPECT_EQ(error, JsonReadError::syntax);
}
