#include "conversations/message_payload.h"
#include "conversations/sticker_catalog.h"

#include <gtest/gtest.h>

using namespace velmor;
using namespace std::chrono_literals;

namespace {
QByteArray b(const char* s) { return QByteArray(s); }
QString u(const char* s) { return QString::fromUtf8(s); }
const QByteArray kKey32 = QByteArray(32, '\x01').toBase64();
const QByteArray kNonce12 = QByteArray(12, '\x02').toBase64();
}  // namespace

TEST(TextPayload, BuildThenReadBack) {
    const MessageQuote quote{u("m1"), u("hi \"there\""), true};
    struct Case {
        const char* name;
        QString text;
        std::optional<qint64> exp;
        std::optional<MessageQuote> quote;
        QByteArray expected;
    };
    const Case cases[] = {
        {"plain stays bare", u("hello"), {}, {}, b("hello")},
        {"non-ASCII stays bare", u("h\xC3\xA9 \xF0\x9F\x91\x8B"), {}, {}, b("h\xC3\xA9 \xF0\x9F\x91\x8B")},
        {"brace goes in txt", u("{not json"), {}, {}, b(R"({"t":"txt","v":1,"b":"{not json"})")},
        {"spaced brace goes in txt", u("  \n{\"t\":\"unsent\",\"v\":1}"), {}, {},
         b(R"({"t":"txt","v":1,"b":"  \n{\"t\":\"unsent\",\"v\":1}"})")},
        {"expiry", u("x"), 1700000000, {}, b(R"({"t":"txt","v":1,"b":"x","exp":1700000000})")},
        {"quote", u("y"), {}, quote, b(R"({"t":"txt","v":1,"b":"y","q":{"id":"m1","b":"hi \"there\"","you":true}})")},
        {"both", u("z\x01"), 5, MessageQuote{u("m2"), u("q"), false},
         b(R"({"t":"txt","v":1,"b":"z\u0001","exp":5,"q":{"id":"m2","b":"q"}})")},
    };
    for (const auto& c : cases) {
        const QByteArray p = DisappearingPayload::buildText(c.text, c.exp, c.quote);
        EXPECT_EQ(p, c.expected) << c.name;
        EXPECT_EQ(messageBubbleText(p, false), c.text) << c.name;
        EXPECT_EQ(DisappearingPayload::expireUnixSeconds(p), c.exp) << c.name;
        EXPECT_EQ(MessageQuote::tryParse(p), c.quote) << c.name;
        EXPECT_FALSE(MessageActions::isControl(p)) << c.name;
        EXPECT_FALSE(MessageActions::isUnsent(p)) << c.name;
        EXPECT_FALSE(StickerPayload::tryParse(p)) << c.name;
        EXPECT_FALSE(MediaDescriptor::tryParse(p)) << c.name;
    }
}

TEST(PayloadReaders, Table) {
    struct Case {
        const char* payload;
        const char* display;
        std::optional<qint64> exp;
        bool control, unsent, edited;
    };
    const Case cases[] = {
        {R"(  {"t":"txt","v":1,"b":" x "})", " x ", {}, false, false, false},
        {R"({"t":"txt","v":1,"b":"x","exp":12.9})", "x", 12, false, false, false},
        {R"({"t":"txt","v":1,"b":"x","exp":-3.7})", "x", -3, false, false, false},
        {R"({"t":"txt","v":1,"b":"x","exp":"12"})", "x", {}, false, false, false},
        // Out of the number range: the reader gives no map at all, so the raw text shows.
        // A number past a double's range is no expiry; the body still shows.
        {R"({"t":"txt","v":1,"b":"x","exp":1e400})", "x", {}, false, false, false},
        {R"({"t":"txt","v":1,"b":"1e400 \"x\"","exp":-1E+999})", R"(1e400 "x")", {}, false, false, false},
        {R"({"t":"txt","v":1,"b":"x","exp":99999999999999999999999})", "x", std::numeric_limits<qint64>::max(), false, false, false},
        {R"({"t":"txt","v":1,"b":"x","ed":1})", "x", {}, false, false, true},
        {R"({"t":"txt","v":1,"b":"x","ed":true})", "x", {}, false, false, true},
        {R"({"t":"txt","v":1,"b":"x","ed":0})", "x", {}, false, false, false},
        {R"({"t":"edit","v":1,"id":" m1 ","b":"new"})", R"({"t":"edit","v":1,"id":" m1 ","b":"new"})", {}, true, false, false},
        {R"({"t":"edit","v":1,"id":"  ","b":"new"})", R"({"t":"edit","v":1,"id":"  ","b":"new"})", {}, false, false, false},
        {R"({"t":"unsend","v":1,"id":"m1"})", R"({"t":"unsend","v":1,"id":"m1"})", {}, true, false, false},
        {R"({"t":"unsent","v":1})", "Unsent a message", {}, false, true, false},
        {R"({"t":"poll","v":1})", R"({"t":"poll","v":1})", {}, false, false, false},
        {R"({"t":"media","v":1,"id":"x","k":"short","n":"AA=="})", "[attachment]", {}, false, false, false},
        {R"({ "t":"media","v":1})", R"({ "t":"media","v":1})", {}, false, false, false},
        {R"({"t":"sticker","v":1,"pack":"velmor","id":"nope"})", "[sticker]", {}, false, false, false},
        {R"({"t":"sticker","v":1,"pack":"velmor","id":"wave"})", "\xF0\x9F\x91\x8B", {}, false, false, false},
        {"[1,2]", "[1,2]", {}, false, false, false},
        {"{\"t\":\"txt\",\"b\":\"\xFF\"}", "\xEF\xBF\xBD", {}, false, false, false},
        {"\xFF\xFE", "\xEF\xBF\xBD\xEF\xBF\xBD", {}, false, false, false},
    };
    for (const auto& c : cases) {
        const QByteArray p(c.payload);
        EXPECT_EQ(messageBubbleText(p, false), u(c.display)) << c.payload;
        EXPECT_EQ(DisappearingPayload::expireUnixSeconds(p), c.exp) << c.payload;
        EXPECT_EQ(MessageActions::isControl(p), c.control) << c.payload;
        EXPECT_EQ(MessageActions::isUnsent(p), c.unsent) << c.payload;
        EXPECT_EQ(MessageActions::isEdited(p), c.edited) << c.payload;
    }
    EXPECT_EQ(messageBubbleText(b(R"({"t":"unsent","v":1})"), false, true), u("You unsent a message"));
    EXPECT_EQ(messageBubbleText(b("anything"), true), u("\u2026"));
    EXPECT_EQ(MessageActions::controlTargetId(b(R"({"t":"edit","v":1,"id":" m1 ","b":"new"})")), u("m1"));
}

TEST(Controls, EncodeAndEditedBody) {
    EXPECT_EQ(MessageActions::encodeEditControl(u("n"), u("id1")), b(R"({"t":"edit","v":1,"id":"id1","b":"n"})"));
    EXPECT_EQ(MessageActions::encodeUnsendControl(u("id1")), b(R"({"t":"unsend","v":1,"id":"id1"})"));
    EXPECT_EQ(MessageActions::encodeUnsentTombstone(), b(R"({"t":"unsent","v":1})"));
    EXPECT_EQ(MessageActions::encodeEditedBody(b("bare old"), u("new")), b(R"({"t":"txt","v":1,"b":"new","ed":1})"));
    EXPECT_EQ(MessageActions::encodeEditedBody(b(R"({"t":"txt","v":1,"b":"o","exp":9,"q":{"id":"a","b":"c","x":1},"z":1})"), u("new")),
              b(R"({"t":"txt","v":1,"b":"new","exp":9,"q":{"id":"a","b":"c","x":1},"ed":1})"));
}

TEST(Expiry, ShownUntilTheExpirySecond) {
    const QByteArray p = DisappearingPayload::encodeText(u("x"), 1000, std::nullopt);
    EXPECT_FALSE(DisappearingPayload::isExpired(p, QDateTime::fromSecsSinceEpoch(999, Qt::UTC)));
    EXPECT_TRUE(DisappearingPayload::isExpired(p, QDateTime::fromSecsSinceEpoch(1000, Qt::UTC)));
    EXPECT_EQ(DisappearingPayload::expireUnixAfter(3600s, QDateTime::fromMSecsSinceEpoch(1000999, Qt::UTC)), 1000 + 3600);
}

TEST(MutateWindow, EditAndUnsendRules) {
    const QDateTime created = QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC);
    const QByteArray media = b(R"({"t":"media","v":1,"id":"m","k":")") + kKey32 + "\",\"n\":\"" + kNonce12 + "\"}";
    const QByteArray sticker = StickerPayload{u("velmor"), u("wave")}.encode();
    struct Case {
        const char* name;
        qint64 afterMs;
        bool failed, outgoing;
        QByteArray payload;
        bool edit, unsend;
    };
    const Case cases[] = {
        {"at 120 s", 120'000, false, true, b("hi"), true, true},
        {"just after", 120'001, false, true, b("hi"), false, false},
        {"120 s in the future", -120'000, false, true, b("hi"), true, true},
        {"incoming", 0, false, false, b("hi"), false, false},
        {"failed", 0, true, true, b("hi"), false, true},
        {"tombstone", 0, false, true, MessageActions::encodeUnsentTombstone(), false, false},
        {"media", 0, false, true, media, false, true},
        {"sticker", 0, false, true, sticker, false, true},
        {"control", 0, false, true, MessageActions::encodeUnsendControl(u("x")), false, false},
        {"txt", 0, false, true, DisappearingPayload::encodeText(u("x"), 5, {}), true, true},
    };
    for (const auto& c : cases) {
        const QDateTime now = created.addMSecs(c.afterMs);
        EXPECT_EQ(MessageActions::canEdit(created, c.failed, c.outgoing, c.payload, now), c.edit) << c.name;
        EXPECT_EQ(MessageActions::canUnsend(created, c.outgoing, c.payload, now), c.unsend) << c.name;
    }
}

TEST(Quotes, ClipAndFromMessage) {
    EXPECT_EQ(MessageQuote::clip(QString(140, u'a')), QString(140, u'a'));
    EXPECT_EQ(MessageQuote::clip(QString(141, u'a')), QString(139, u'a') + u("\u2026"));
    EXPECT_EQ(MessageQuote::clip(u("  x  ")), u("x"));
    // A surrogate pair across the cut is kept whole or dropped whole, never halved.
    const QString emoji = u("\xF0\x9F\x91\x8B");
    const QString clipped = MessageQuote::clip(QString(138, u'a') + emoji + emoji);
    EXPECT_EQ(clipped, QString(138, u'a') + u("\u2026"));
    // A combining sequence likewise.
    const QString combined = QString(138, u'a') + u("e\xCC\x81") + QString(5, u'b');
    EXPECT_EQ(MessageQuote::clip(combined), QString(138, u'a') + u("\u2026"));

    EXPECT_FALSE(MessageQuote::fromMessage(true, u("m"), false, b("x")));
    EXPECT_FALSE(MessageQuote::fromMessage(false, u("m"), false, MessageActions::encodeUnsentTombstone()));
    EXPECT_FALSE(MessageQuote::fromMessage(false, u("m"), false, MessageActions::encodeEditControl(u("a"), u("b"))));
    EXPECT_FALSE(MessageQuote::fromMessage(false, u("m"), false, b("   ")));
    EXPECT_EQ(MessageQuote::fromMessage(false, u("m"), true, b(" hi ")), (MessageQuote{u("m"), u("hi"), true}));
    EXPECT_EQ(MessageQuote::tryParse(b(R"({"t":"txt","v":1,"b":"x","q":{"id":" a ","b":" t ","you":1}})")),
              (MessageQuote{u("a"), u(" t "), true}));
    EXPECT_FALSE(MessageQuote::tryParse(b(R"({"t":"txt","v":1,"b":"x","q":{"id":"a","b":" "}})")));
    EXPECT_FALSE(MessageQuote::tryParse(b(R"({"t":"txt","v":1,"b":"x","q":"a"})")));
}

TEST(Media, DescriptorAndDisplay) {
    MediaDescriptor d{u("mid"), u("application/octet-stream"), u("CAT.GIF"), QByteArray(32, 'k'), QByteArray(12, 'n'), std::nullopt};
    const QByteArray p = d.encode(77);
    EXPECT_TRUE(p.startsWith(R"({"t":"media","v":1,"id":"mid","ct":"application/octet-stream","name":"CAT.GIF","k":")"));
    EXPECT_EQ(MediaDescriptor::tryParse(p), d);
    EXPECT_TRUE(d.isGif());
    EXPECT_EQ(messageBubbleText(p, false), u("[GIF]"));
    EXPECT_EQ(DisappearingPayload::expireUnixSeconds(p), 77);
    d.fileName = u("report.pdf");
    d.caption = u("Q3");
    EXPECT_EQ(messageBubbleText(d.encode(), false), u("[attachment: report.pdf] Q3"));

    const QByteArray defaults = b(R"({"t":"media","v":1,"id":" m ","k":")") + kKey32 + "\",\"n\":\"" + kNonce12 + R"(","cap":"  "})";
    const auto parsed = MediaDescriptor::tryParse(defaults);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->mediaId, u("m"));
    EXPECT_EQ(parsed->contentType, u("application/octet-stream"));
    EXPECT_EQ(parsed->fileName, u("attachment.bin"));
    EXPECT_FALSE(parsed->caption);
    const QByteArray shortKey = b(R"({"t":"media","v":1,"id":"m","k":")") + QByteArray(31, 'k').toBase64() + "\",\"n\":\"" + kNonce12 + "\"}";
    EXPECT_FALSE(MediaDescriptor::tryParse(shortKey));
    EXPECT_EQ(messageBubbleText(shortKey, false), u("[attachment]"));
    const QByteArray numberName = b(R"({"t":"media","v":1,"id":"m","name":5,"k":")") + kKey32 + "\",\"n\":\"" + kNonce12 + "\"}";
    EXPECT_FALSE(MediaDescriptor::tryParse(numberName));
}

TEST(TimerLabels, Table) {
    const std::pair<qint64, const char*> cases[] = {{0, "Off"},     {-5, "Off"},   {60, "60s"},       {59, "59s"},
                                                    {3599, "3599s"}, {3600, "1 hour"}, {3601, "1h"},   {5400, "1h"},
                                                    {86399, "23h"},  {86400, "24 hours"}, {90000, "1d"}, {172800, "2d"},
                                                    {604800, "7 days"}};
    for (const auto& [s, label] : cases) EXPECT_EQ(DisappearingPayload::labelFor(s), u(label)) << s;
}

namespace {

// A peer's "txt" payload of about 1 MB whose object holds 70,000 junk keys besides its body.
QByteArray hostileTextPayload(int junkKeys = 70000) {
    QByteArray p = R"({"t":"txt","v":1,"b":"hello","exp":4102444800)";
    for (int i = 0; i < junkKeys; ++i) p += ",\"junk" + QByteArray::number(i) + "\":\"xxxx\"";
    return p + "}";
}

}  // namespace

TEST(HostilePayload, EveryReaderOfOneMessageReadsItsJsonOnce) {
    const QByteArray payload = hostileTextPayload();
    ASSERT_GT(payload.size(), 1'000'000);

    std::uint64_t before = jsonReadCount();
    EXPECT_EQ(messageBubbleText(payload, false), QStringLiteral("hello"));
    EXPECT_EQ(jsonReadCount() - before, 1u) << "display text";

    before = jsonReadCount();
    const PayloadView view(payload);
    EXPECT_EQ(messageBubbleText(view, false), QStringLiteral("hello"));
    EXPECT_FALSE(MessageActions::isControl(view));
    EXPECT_FALSE(MessageActions::isUnsent(view));
    EXPECT_FALSE(MessageActions::isEdited(view));
    EXPECT_EQ(DisappearingPayload::expireUnixSeconds(view), 4102444800);
    EXPECT_FALSE(MessageQuote::tryParse(view));
    EXPECT_FALSE(MediaDescriptor::tryParse(view));
    EXPECT_FALSE(StickerPayload::recognise(view));
    EXPECT_TRUE(MessageActions::canEdit(QDateTime::currentDateTimeUtc(), false, true, view));
    EXPECT_EQ(MessageActions::encodeEditedBody(view, u("new")), b(R"({"t":"txt","v":1,"b":"new","exp":4102444800,"ed":1})"));
    EXPECT_TRUE(MessageQuote::fromMessage(false, u("m1"), false, view));
    EXPECT_EQ(jsonReadCount() - before, 1u) << "one view, every reader";

    // A bare text that only looks like JSON further in is never read as JSON.
    before = jsonReadCount();
    EXPECT_EQ(messageBubbleText(b("hi {\"t\":\"unsent\",\"v\":1}"), false, true), u("hi {\"t\":\"unsent\",\"v\":1}"));
    EXPECT_EQ(jsonReadCount() - before, 0u);
}

TEST(HostilePayload, ExpirySweepsReadOnlyNewAndChangedPayloads) {
    PayloadExpiryMemo memo;
    const QByteArray hostile = hostileTextPayload(2000);
    const QByteArray soon = b(R"({"t":"txt","v":1,"b":"x","exp":100})");
    const QByteArray bare = b("plain");
    auto pass = [&](const QString& conversation, const QList<QPair<QString, QByteArray>>& rows) {
        const std::uint64_t before = jsonReadCount();
        QList<std::optional<qint64>> out;
        memo.begin(conversation);
        for (const auto& [id, payload] : rows) out << memo.expiry(id, payload);
        memo.end();
        return QPair<QList<std::optional<qint64>>, std::uint64_t>{out, jsonReadCount() - before};
    };

    auto [first, reads] = pass(u("c1"), {{u("a"), hostile}, {u("b"), soon}, {u("c"), bare}});
    EXPECT_EQ(first, (QList<std::optional<qint64>>{4102444800, 100, std::nullopt}));
    EXPECT_EQ(reads, 2u);
    // Unchanged rows are not read again, also after a sweep of another conversation in between.
    EXPECT_EQ(pass(u("c2"), {{u("z"), soon}}).second, 1u);
    auto [second, again] = pass(u("c1"), {{u("a"), hostile}, {u("b"), soon}, {u("c"), bare}});
    EXPECT_EQ(second, first);
    EXPECT_EQ(again, 0u);
    // An edit or an unsend changes the payload under the same id: read again.
    auto [third, changed] = pass(u("c1"), {{u("a"), hostile}, {u("b"), MessageActions::encodeUnsentTombstone()}});
    EXPECT_EQ(third, (QList<std::optional<qint64>>{4102444800, std::nullopt}));
    EXPECT_EQ(changed, 1u);
    // A row that left the conversation is forgotten: seen again, it is read again.
    EXPECT_EQ(pass(u("c1"), {{u("c"), b(R"({"t":"txt","v":1,"b":"y"})")}}).second, 1u);
}
