/*
 * Holds the built-in sticker packs and turns a sticker choice into message bytes and back.
 * Encoding writes only a pack id and a sticker id; the emoji and label are looked up again in the
 * catalogue on the receiving side. Reading has two levels: recognise checks the form of the
 * payload, and tryParse also requires the catalogue to hold the sticker. The byte-array overloads
 * wrap their input in a PayloadView and pass it on, so the rules exist once.
 */
#include "conversations/sticker_catalog.h"

#include "conversations/message_payload.h"
#include "velmor/domain/text.h"

namespace velmor {

// Compares ids exactly, letter case included, and hands back a copy, so the result does not depend
// on the pack staying alive.
std::optional<StickerItem> StickerPack::find(const QString& stickerId) const {
    for (const StickerItem& item : items)
        if (item.id == stickerId) return item;
    return std::nullopt;
}

// The list is built on the first call and shared by later ones, so the returned reference stays
// good while the program runs. Ids are what payloads carry: changing one makes tryParse turn down
// messages already encoded with the old id, whereas a label can change freely.
const QList<StickerPack>& StickerCatalog::packs() {
    static const QList<StickerPack> catalog = {
        {QStringLiteral("velmor"), QStringLiteral("Velmor"),
         {
             {QStringLiteral("wave"), QStringLiteral("\U0001F44B"), QStringLiteral("Wave")},
             {QStringLiteral("heart"), QStringLiteral("\u2764\uFE0F"), QStringLiteral("Heart")},
             {QStringLiteral("laugh"), QStringLiteral("\U0001F602"), QStringLiteral("Laugh")},
             {QStringLiteral("fire"), QStringLiteral("\U0001F525"), QStringLiteral("Fire")},
             {QStringLiteral("thumbsup"), QStringLiteral("\U0001F44D"), QStringLiteral("Yes")},
             {QStringLiteral("thumbsdown"), QStringLiteral("\U0001F44E"), QStringLiteral("No")},
             {QStringLiteral("party"), QStringLiteral("\U0001F389"), QStringLiteral("Party")},
             {QStringLiteral("think"), QStringLiteral("\U0001F914"), QStringLiteral("Hmm")},
             {QStringLiteral("cool"), QStringLiteral("\U0001F60E"), QStringLiteral("Cool")},
             {QStringLiteral("pray"), QStringLiteral("\U0001F64F"), QStringLiteral("Thanks")},
             {QStringLiteral("hundred"), QStringLiteral("\U0001F4AF"), QStringLiteral("100")},
             {QStringLiteral("sparkle"), QStringLiteral("\u2728"), QStringLiteral("Sparkle")},
         }},
        {QStringLiteral("plus"), QStringLiteral("Plus"),
         {
             {QStringLiteral("salute"), QStringLiteral("\U0001FAE1"), QStringLiteral("On it")},
             {QStringLiteral("hearts"), QStringLiteral("\U0001FAF6"), QStringLiteral("Care")},
             {QStringLiteral("skull"), QStringLiteral("\U0001F480"), QStringLiteral("Dead")},
             {QStringLiteral("sob"), QStringLiteral("\U0001F62D"), QStringLiteral("Sob")},
             {QStringLiteral("mindblown"), QStringLiteral("\U0001F92F"), QStringLiteral("Wow")},
             {QStringLiteral("cat"), QStringLiteral("\U0001F431"), QStringLiteral("Cat")},
             {QStringLiteral("dog"), QStringLiteral("\U0001F436"), QStringLiteral("Dog")},
             {QStringLiteral("fox"), QStringLiteral("\U0001F98A"), QStringLiteral("Fox")},
             {QStringLiteral("frog"), QStringLiteral("\U0001F438"), QStringLiteral("Frog")},
             {QStringLiteral("rocket"), QStringLiteral("\U0001F680"), QStringLiteral("Ship it")},
             {QStringLiteral("eyes"), QStringLiteral("\U0001F440"), QStringLiteral("Eyes")},
             {QStringLiteral("clap"), QStringLiteral("\U0001F44F"), QStringLiteral("Clap")},
         }},
    };
    return catalog;
}

std::optional<StickerPack> StickerCatalog::packById(const QString& packId) {
    for (const StickerPack& pack : packs())
        if (pack.id == packId) return pack;
    return std::nullopt;
}

// The pack is chosen first, so a sticker id needs to be unique only within its pack. "plus" with
// "wave" gives nothing, since "wave" belongs to "velmor".
std::optional<StickerItem> StickerCatalog::lookup(const QString& packId, const QString& stickerId) {
    const auto pack = packById(packId);
    return pack ? pack->find(stickerId) : std::nullopt;
}

QByteArray StickerPayload::encode() const {
    OrderedJson j;
    // The type has to be the first key, because recognise tests the start of the text for it.
    j["t"] = "sticker";
    j["v"] = 1;
    j["pack"] = pack.toStdString();
    j["id"] = id.toStdString();
    return toJsonBytes(j);
}

std::optional<StickerPayload> StickerPayload::recognise(const QByteArray& payload) {
    return recognise(PayloadView(payload));
}

std::optional<StickerPayload> StickerPayload::recognise(const PayloadView& payload) {
    // A cheap test on the raw text that spares other payloads the JSON parsing. It is strict: a
    // space after the colon or another key in front of "t" is enough to be turned down.
    if (!payload.textTrimmedStart().startsWith(QLatin1String("{\"t\":\"sticker\""))) return std::nullopt;
    const auto& map = payload.map();
    // The prefix proves nothing about the rest: text cut off after it has no map, and a repeated
    // "t" could hold another value.
    if (!map || jsonString(*map, "t") != QStringLiteral("sticker")) return std::nullopt;
    // A wrong type, such as a number for "id", is refused here; a missing key passes and ends up
    // as an empty string, refused below.
    for (const char* key : {"pack", "id"}) {
        auto it = map->find(key);
        if (it != map->end() && !it->is_string()) return std::nullopt;
    }
    StickerPayload p{jsonString(*map, "pack").value_or(QString()).trimmed(),
                     jsonString(*map, "id").value_or(QString()).trimmed()};
    if (p.pack.isEmpty() || p.id.isEmpty()) return std::nullopt;
    return p;
}

std::optional<StickerPayload> StickerPayload::tryParse(const QByteArray& payload) { return tryParse(PayloadView(payload)); }

std::optional<StickerPayload> StickerPayload::tryParse(const PayloadView& payload) {
    auto p = recognise(payload);
    // The form is checked first, so the lookup sees only trimmed, non-empty ids.
    if (!p || !StickerCatalog::lookup(p->pack, p->id)) return std::nullopt;
    return p;
}

}  // namespace velmor
