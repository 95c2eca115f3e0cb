import QtQuick
import QtQuick.Templates as T
import Velmor

// "Stickers": every pack of the catalogue with its stickers as 52 × 52 tiles; a tap closes the
// sheet and answers `chosen(pack, sticker)`.
VelmorBottomSheet {
    id: sheet
    objectName: "stickerSheet"
    signal chosen(string packId, string stickerId)

    onOpened: {
        const first = repeater.itemAt(0)
        if (first) first.focusFirst()
    }

    Column {
        width: parent ? parent.width : 0
        leftPadding: 20
        rightPadding: 20
        spacing: 4
        VelmorText {
            role: "titleLarge"
            text: "Stickers"
            textFormat: Text.PlainText
        }
        VelmorText {
            bottomPadding: 8
            width: parent.width - 40
            role: "bodyMedium"
            text: "Stickers are sent privately in this chat."
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: VelmorTheme.onSurfaceVariant
        }
        Repeater {
            id: repeater
            model: StickerPacks.packs
            delegate: Column {
                id: pack
                required property var modelData
                width: sheet.width - 40
                spacing: 4
                function focusFirst() { const t = tiles.itemAt(0); if (t) t.forceActiveFocus() }
                VelmorText {
                    topPadding: 8
                    role: "titleSmall"
                    text: pack.modelData.name
                    textFormat: Text.PlainText
                    color: VelmorTheme.onSurfaceVariant
                }
                Flow {
                    objectName: "stickerPack_" + pack.modelData.id
                    width: parent.width
                    spacing: 4
                    Repeater {
                        id: tiles
                        model: pack.modelData.stickers
                        delegate: T.AbstractButton {
                            id: tile
                            required property var modelData
                            objectName: "sticker_" + pack.modelData.id + "_" + modelData.id
                            width: 52
                            height: 52
                            focusPolicy: Qt.StrongFocus
                            Accessible.name: modelData.label
                            Keys.onReturnPressed: clicked()
                            Keys.onEnterPressed: clicked()
                            background: Rectangle {
                                radius: 12
                                color: VelmorTheme.alpha(VelmorTheme.onSurface, tile.down ? 12 : tile.hovered ? 8 : 0)
                                VelmorFocusRing { target: tile; cornerRadius: 12 }
                            }
                            contentItem: Text {
                                text: tile.modelData.emoji
                                textFormat: Text.PlainText
                                font.family: VelmorType.emoji
                                font.pixelSize: 28
                                horizontalAlignment: Text.AlignHCenter
                                verticalAlignment: Text.AlignVCenter
                            }
                            VelmorToolTip {
                                visible: tile.hovered
                                text: tile.modelData.label
                            }
                            onClicked: {
                                const packId = pack.modelData.id
                                const stickerId = tile.modelData.id
                                sheet.close()
                                sheet.chosen(packId, stickerId)
                            }
                        }
                    }
                }
            }
        }
    }
}
