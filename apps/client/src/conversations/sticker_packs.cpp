/*
 * Converts the sticker catalogue into nested variant lists and maps that QML can read, keeping the
 * order of packs and stickers.
 */
#include "conversations/sticker_packs.h"

#include "conversations/sticker_catalog.h"

#include <QVariantMap>

namespace velmor {

QVariantList StickerPacks::packs() {
    QVariantList out;
    for (const StickerPack& pack : StickerCatalog::packs()) {
        QVariantList stickers;
        for (const StickerItem& item : pack.items)
            stickers << QVariantMap{{QStringLiteral("id"), item.id},
                                    {QStringLiteral("emoji"), item.emoji},
                                    {QStringLiteral("label"), item.label}};
        // The key names are what QML reads, so renaming one here breaks its readers without a
        // compile error.
        out << QVariantMap{{QStringLiteral("id"), pack.id},
                           {QStringLiteral("name"), pack.displayName},
                           {QStringLiteral("stickers"), stickers}};
    }
    return out;
}

}  // namespace velmor
