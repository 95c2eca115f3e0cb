/*
 * Declares the fixed sticker catalogue and the payload that refers to it by ids. A payload stores
 * no emoji or label; it resolves them through the catalogue when asked.
 */
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace velmor {

// A forward declaration is enough, as the class is used here only by reference.
class PayloadView;

struct StickerItem {
    QString id;
    QString emoji;
    QString label;
};

struct StickerPack {
    QString id;
    QString displayName;
    QList<StickerItem> items;

    std::optional<StickerItem> find(const QString& stickerId) const;
};

class StickerCatalog {
public:
    // There is no state per object; everything is reached through static methods.
    StickerCatalog() = delete;
    static const QList<StickerPack>& packs();
    static std::optional<StickerPack> packById(const QString& packId);
    static std::optional<StickerItem> lookup(const QString& packId, const QString& stickerId);
};

struct StickerPayload {
    QString pack;
    QString id;

    bool operator==(const StickerPayload&) const = default;

    QByteArray encode() const;
    // A sticker of the catalogue.
    static std::optional<StickerPayload> tryParse(const QByteArray& payload);
    static std::optional<StickerPayload> tryParse(const PayloadView& payload);
    // The shape of a sticker payload, whether or not the catalogue has it.
    static std::optional<StickerPayload> recognise(const QByteArray& payload);
    static std::optional<StickerPayload> recognise(const PayloadView& payload);
    // Looks the sticker up anew on each call, and is empty for a payload that recognise accepted
    // but the catalogue lacks.
    std::optional<StickerItem> item() const { return StickerCatalog::lookup(pack, id); }
};

}  // namespace velmor
