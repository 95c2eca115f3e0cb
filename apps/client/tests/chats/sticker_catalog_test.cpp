#include "conversations/message_payload.h"
#include "conversations/sticker_catalog.h"

#include <gtest/gtest.h>

using namespace velmor;

TEST(StickerCatalog, TwoPacksOfTwelve) {
    ASSERT_EQ(StickerCatalog::packs().size(), 2);
    EXPECT_EQ(StickerCatalog::packs()[0].id, QStringLiteral("velmor"));
    EXPECT_EQ(StickerCatalog::packs()[1].displayName, QStringLiteral("Plus"));
    for (const auto& pack : StickerCatalog::packs()) EXPECT_EQ(pack.items.size(), 12);
    EXPECT_EQ(StickerCatalog::lookup(QStringLiteral("velmor"), QStringLiteral("heart"))->emoji, QStringLiteral("\u2764\uFE0F"));
    EXPECT_EQ(StickerCatalog::lookup(QStringLiteral("plus"), QStringLiteral("rocket"))->label, QStringLiteral("Ship it"));
    EXPECT_FALSE(StickerCatalog::lookup(QStringLiteral("velmor"), QStringLiteral("Wave")));
}

TEST(StickerPayload, EncodeAndParse) {
    const StickerPayload wave{QStringLiteral("velmor"), QStringLiteral("wave")};
    EXPECT_EQ(wave.encode(), QByteArray(R"({"t":"sticker","v":1,"pack":"velmor","id":"wave"})"));
    EXPECT_EQ(StickerPayload::tryParse(wave.encode()), wave);
    EXPECT_EQ(StickerPayload::tryParse(QByteArray(" \n{\"t\":\"sticker\",\"v\":1,\"pack\":\" velmor \",\"id\":\" wave\"}")), wave);
    EXPECT_FALSE(StickerPayload::tryParse(QByteArray(R"({"t":"sticker","v":1,"pack":"velmor","id":"Wave"})")));
    EXPECT_FALSE(StickerPayload::tryParse(QByteArray(R"({"t":"sticker","v":1,"pack":1,"id":"wave"})")));
    EXPECT_FALSE(StickerPayload::tryParse(QByteArray(R"({ "t":"sticker","v":1,"pack":"velmor","id":"wave"})")));
    const QByteArray unknown(R"({"t":"sticker","v":1,"pack":"other","id":"wave"})");
    EXPECT_FALSE(StickerPayload::tryParse(unknown));
    EXPECT_EQ(messageBubbleText(unknown, false), QStringLiteral("[sticker]"));
    // Not a sticker for the edit rules either: an outgoing unknown sticker is editable text-wise.
    EXPECT_TRUE(MessageActions::canEdit(QDateTime::currentDateTimeUtc(), false, true, unknown));
}
