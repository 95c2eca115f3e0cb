#pragma once

#include <QObject>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace velmor {

// The sticker catalogue for the sticker sheet: [{id, name, stickers: [{id, emoji, label}]}] in order.
class StickerPacks : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QVariantList packs READ packs CONSTANT)
public:
    using QObject::QObject;
    static QVariantList packs();
};

}  // namespace velmor
