#include "velmor/mesh/mesh_packet.h"

#include "velmor/domain/errors.h"

#include <gtest/gtest.h>

using namespace velmor;

namespace {

QByteArray hex(const char* h) { return QByteArray::fromHex(h); }

MeshPacket packet(int version, const QString& id) {
    MeshPacket p;
    p.version = version;
    p.id = id;
    return p;
}

template <typename E>
std::string failureOf(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const E& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("wrong error type: ") + e.what();
    }
    return "no failure";
}

}  // namespace

TEST(MeshPacketCodec, GoldenVersion2Packet) {
    MeshPacket p = packet(2, "a");
    p.kind = 1;
    p.ttl = 8;
    p.payload = "hi";
    const QByteArray bytes = MeshPacketCodec::encode(p);
    EXPECT_EQ(bytes.toHex(), QByteArray("0201080001610000000000026869"));

    const MeshPacket back = MeshPacketCodec::decode(bytes);
    EXPECT_EQ(back.version, 2);
    EXPECT_EQ(back.id, "a");
    EXPECT_EQ(back.kind, 1);
    EXPECT_EQ(back.ttl, 8);
    EXPECT_EQ(back.payload, "hi");
    // Read back, every text is present, possibly empty.
    EXPECT_EQ(back.conversationId, QString());
    EXPECT_EQ(back.senderUserId, QString());
    EXPECT_EQ(back.senderDeviceId, QString());
    EXPECT_EQ(back.destUserId, QString());
}

TEST(MeshPacketCodec, Version1LayoutAndRoundTrip) {
    MeshPacket p = packet(1, "id1");
    p.kind = 2;
    p.ttl = 3;
    p.destUserId = "u9";
    p.payload = hex("ff00");
    const QByteArray bytes = MeshPacketCodec::encode(p);
    // version, kind, ttl, dest flag, "id1", "u9", payload length, payload
    EXPECT_EQ(bytes.toHex(), QByteArray("0102030103696431027539" "0002ff00"));
    const MeshPacket back = MeshPacketCodec::decode(bytes);
    EXPECT_EQ(back, p);
    EXPECT_EQ(MeshPacketCodec::encode(back), bytes);  // stays version 1
}

TEST(MeshPacketCodec, Version1WithoutDestinationHasFlagZeroAndNoneOnRead) {
    const QByteArray bytes = MeshPacketCodec::encode(packet(1, "x"));
    EXPECT_EQ(bytes.toHex(), QByteArray("010108000178000000"));
    const MeshPacket back = MeshPacketCodec::decode(bytes);
    EXPECT_EQ(back.destUserId, std::nullopt);
    EXPECT_EQ(back.senderDeviceId, std::nullopt);
}

TEST(MeshPacketCodec, Version2RoundTripKeepsAllTexts) {
    MeshPacket p = packet(2, "m-1");
    p.kind = 1;
    p.ttl = 5;
    p.conversationId = "c";
    p.senderUserId = "su";
    p.senderDeviceId = "sd";
    p.destUserId = "du";
    p.payload = QByteArray(300, 'z');
    const QByteArray bytes = MeshPacketCodec::encode(p);
    EXPECT_EQ(bytes.left(4).toHex(), QByteArray("02010500"));
    EXPECT_EQ(MeshPacketCodec::decode(bytes), p);
    EXPECT_EQ(MeshPacketCodec::encode(MeshPacketCodec::decode(bytes)), bytes);
}

TEST(MeshPacketCodec, VersionChoice) {
    // Asked for version 1 but carrying a version-2 text: version 2.
    MeshPacket p = packet(1, "a");
    p.senderDeviceId = "d";
    EXPECT_EQ(MeshPacketCodec::encode(p).at(0), 2);
    // Version 0 with no texts: version 1.
    EXPECT_EQ(MeshPacketCodec::encode(packet(0, "a")).at(0), 1);
    // A decoded version-2 packet with empty texts is written as version 2 again.
    const MeshPacket allEmpty = MeshPacketCodec::decode(hex("0201080001610000000000026869"));
    EXPECT_EQ(MeshPacketCodec::encode(allEmpty).at(0), 2);
}

TEST(MeshPacketCodec, TtlClampedOnWriteTakenUnchangedOnRead) {
    struct Case { int ttl; char written; };
    for (const Case c : {Case{0, 1}, Case{-5, 1}, Case{1, 1}, Case{8, 8}, Case{20, 8}}) {
        MeshPacket p = packet(2, "a");
        p.ttl = c.ttl;
        EXPECT_EQ(MeshPacketCodec::encode(p).at(2), c.written) << c.ttl;
    }
    for (const int raw : {0, 200, 255}) {
        QByteArray bytes = hex("0201080001610000000000026869");
        bytes[2] = static_cast<char>(raw);
        EXPECT_EQ(MeshPacketCodec::decode(bytes).ttl, raw);
    }
}

TEST(MeshPacketCodec, KindWrittenModulo256AndReadUnchecked) {
    MeshPacket p = packet(2, "a");
    p.kind = 258;
    EXPECT_EQ(MeshPacketCodec::encode(p).at(1), 2);
    QByteArray bytes = hex("0201080001610000000000026869");
    bytes[1] = static_cast<char>(0xEE);
    EXPECT_EQ(MeshPacketCodec::decode(bytes).kind, 0xEE);
}

TEST(MeshPacketCodec, HeaderTextLimits) {
    const QString max(255, QLatin1Char('i'));
    const QString over(256, QLatin1Char('i'));
    for (int version : {1, 2}) {
        EXPECT_NO_THROW(MeshPacketCodec::decode(MeshPacketCodec::encode(packet(version, max))));
    }
    EXPECT_EQ(failureOf<ArgumentError>([&] { MeshPacketCodec::encode(packet(1, over)); }),
              "id/dest too long for mesh header");
    MeshPacket longDest = packet(1, "a");
    longDest.destUserId = over;
    EXPECT_EQ(failureOf<ArgumentError>([&] { MeshPacketCodec::encode(longDest); }), "id/dest too long for mesh header");
    EXPECT_EQ(failureOf<ArgumentError>([&] { MeshPacketCodec::encode(packet(2, over)); }),
              "string too long for mesh header");
    MeshPacket longConversation = packet(2, "a");
    longConversation.conversationId = over;
    EXPECT_EQ(failureOf<ArgumentError>([&] { MeshPacketCodec::encode(longConversation); }),
              "string too long for mesh header");
}

TEST(MeshPacketCodec, PayloadLimits) {
    for (int version : {1, 2}) {
        MeshPacket p = packet(version, "a");
        p.payload = QByteArray(65535, 'p');
        EXPECT_EQ(MeshPacketCodec::decode(MeshPacketCodec::encode(p)).payload.size(), 65535);
        p.payload.append('p');
        EXPECT_EQ(failureOf<ArgumentError>([&] { MeshPacketCodec::encode(p); }), "payload too large");
    }
    // The header check comes first.
    MeshPacket both = packet(2, QString(256, QLatin1Char('i')));
    both.payload = QByteArray(70000, 'p');
    EXPECT_EQ(failureOf<ArgumentError>([&] { MeshPacketCodec::encode(both); }), "string too long for mesh header");
}

TEST(MeshPacketCodec, HeaderTextsAreOneBytePerUtf16Unit) {
    MeshPacket p = packet(2, QString::fromUtf8("é\u0141"));  // U+00E9, U+0141
    const QByteArray bytes = MeshPacketCodec::encode(p);
    EXPECT_EQ(bytes.mid(4, 3).toHex(), QByteArray("02e941"));
    EXPECT_EQ(MeshPacketCodec::decode(bytes).id, QString::fromLatin1("\xe9" "A"));
}

TEST(MeshPacketCodec, DecodeFailures) {
    struct Case { const char* hex; const char* message; };
    const Case cases[] = {
        {"0201080001", "mesh frame too short"},
        {"", "mesh frame too short"},
        {"030108000161", "unsupported mesh version 3"},
        {"000108000161", "unsupported mesh version 0"},
        {"ff0108000161", "unsupported mesh version 255"},
        // version 1
        {"010108000561", "bad id"},                  // id of 5 runs past the end
        {"0101080001610361", "bad dest"},            // dest of 3, one byte there
        {"01010800016100", "bad payload len"},       // no length bytes
        {"0101080001610000", "bad payload len"},     // one length byte
        {"010108000161000003aa", "truncated payload"},
        // version 2
        {"020108000161", "truncated string"},        // conversation length byte missing
        {"02010800016105", "bad string"},
        {"0201080001610000000000", "bad payload len"},
        {"020108000161000000000002aa", "truncated payload"},
    };
    for (const auto& c : cases) {
        const QByteArray bytes = QByteArray::fromHex(c.hex);
        EXPECT_EQ(failureOf<FormatError>([&] { MeshPacketCodec::decode(bytes); }), c.message) << c.hex;
    }
}

TEST(MeshPacketCodec, EmptyPayloadAndTrailingBytes) {
    MeshPacket p = packet(2, "a");
    const QByteArray bytes = MeshPacketCodec::encode(p);
    EXPECT_TRUE(bytes.endsWith(QByteArray::fromHex("0000")));
    EXPECT_TRUE(MeshPacketCodec::decode(bytes).payload.isEmpty());
    const QByteArray trailing = hex("0201080001610000000000026869") + "garbage";
    EXPECT_EQ(MeshPacketCodec::decode(trailing).payload, "hi");
    EXPECT_EQ(MeshPacketCodec::decode(hex("0101080001610000026869ffff")).payload, "hi");
}

TEST(MeshPacketCodec, FromEnvelope) {
    Envelope e;
    e.id = "env-1";
    e.senderDeviceId = "dev";
    e.senderUserId = "ignored";
    e.recipientUserIds = {"r1", "r2"};
    e.conversationId = "conv";
    e.ciphertext = "ct";
    e.ttl = 3;

    struct Case { EnvelopeType type; int kind; };
    for (const Case c : {Case{EnvelopeType::dm, 1}, Case{EnvelopeType::channel, 1}, Case{EnvelopeType::group, 2},
                         Case{EnvelopeType::meshControl, 3}}) {
        e.type = c.type;
        EXPECT_EQ(MeshPacketCodec::fromEnvelope(e, std::nullopt, std::nullopt, std::nullopt).kind, c.kind);
    }

    e.type = EnvelopeType::dm;
    MeshPacket p = MeshPacketCodec::fromEnvelope(e, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(p.version, 2);
    EXPECT_EQ(p.id, "env-1");
    EXPECT_EQ(p.ttl, 3);
    EXPECT_EQ(p.destUserId, "r1");
    EXPECT_EQ(p.senderUserId, std::nullopt);  // the envelope's own sender user is not consulted
    EXPECT_EQ(p.senderDeviceId, "dev");
    EXPECT_EQ(p.conversationId, "conv");
    EXPECT_EQ(p.payload, "ct");

    p = MeshPacketCodec::fromEnvelope(e, QString("given"), QString("me"), 20);
    EXPECT_EQ(p.destUserId, "given");
    EXPECT_EQ(p.senderUserId, "me");
    EXPECT_EQ(p.ttl, 8);
    EXPECT_EQ(MeshPacketCodec::fromEnvelope(e, std::nullopt, std::nullopt, 0).ttl, 1);

    Envelope bare;
    bare.id = "b";
    p = MeshPacketCodec::fromEnvelope(bare, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(p.ttl, 8);
    EXPECT_EQ(p.destUserId, std::nullopt);
    EXPECT_EQ(p.conversationId, std::nullopt);
    // Written as version 2 even with every optional text none (the device id is an empty text).
    EXPECT_EQ(MeshPacketCodec::encode(p).at(0), 2);
}
