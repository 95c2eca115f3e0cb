import QtQuick
import QtQuick.Layouts
import Velmor

// The Nearby screen: the switch card, while on the info box and the people around, and the
// first-meeting sheet. Everything it shows and does comes from NearbyPageController.
Rectangle {
    id: page
    objectName: "nearbyPage"
    property string pageName: ""
    property var params: ({})
    color: VelmorTheme.surface

    NearbyPageController {
        id: nearby
        onTransientMessage: (text, ms) => Shell.services.showMessage(text)
        onNavigate: (path) => Shell.router.go(path)
        onSheetChanged: {
            if (sheet === NearbyPageController.Number || sheet === NearbyPageController.NoNumber) Qt.callLater(firstMeeting.open)
            else if (sheet === NearbyPageController.Closed) firstMeeting.close()
        }
    }
    Component.onDestruction: nearby.leave()

    NearbyFirstMeetingSheet {
        id: firstMeeting
        controller: nearby
    }

    VelmorTopBar {
        id: topBar
        objectName: "nearbyTopBar"
        width: parent.width
        title: "Nearby"
        scrolledUnder: list.contentY > list.originY
    }

    ListView {
        id: list
        objectName: "nearbyPeerList"
        anchors.top: topBar.bottom
        anchors.bottom: parent.bottom
        width: parent.width
        clip: true
        model: nearby.enabled ? nearby.peers : null
        keyNavigationEnabled: true
        activeFocusOnTab: false
        boundsBehavior: Flickable.StopAtBounds

        header: VelmorContentWidth {
            width: list.width
            height: headerColumn.implicitHeight
            // The header settles its height after the list has placed it (and changes it when the
            // switch turns); a list at rest keeps its top, the switch card, in view.
            onHeightChanged: if (!list.moving) list.positionViewAtBeginning()
            ColumnLayout {
                id: headerColumn
                width: parent.width
                spacing: 0

                VelmorGroupCard {
                    Layout.fillWidth: true
                    Layout.topMargin: 8
                    implicitHeight: switchRow.implicitHeight
                    VelmorListTile {
                        id: switchRow
                        objectName: "nearbySwitchRow"
                        width: parent.width
                        enabled: nearby.signedIn && !nearby.busy
                        title: "Find people nearby"
                        subtitle: nearby.switchSubtitle
                        subtitleLines: 2
                        focusPolicy: Qt.NoFocus
                        onClicked: nearby.toggle(!nearby.enabled)
                        trailing: Component {
                            VelmorSwitch {
                                id: nearbySwitch
                                objectName: "nearbySwitch"
                                checked: nearby.enabled
                                enabled: nearby.signedIn && !nearby.busy
                                onToggled: nearby.toggle(checked)
                            }
                        }
                    }
                }

                Rectangle {
                    objectName: "nearbyInfoBox"
                    visible: nearby.enabled
                    Layout.fillWidth: true
                    Layout.leftMargin: 12
                    Layout.rightMargin: 12
                    Layout.topMargin: 16
                    implicitHeight: infoRow.implicitHeight + 28
                    radius: 14
                    color: VelmorTheme.primaryContainer
                    RowLayout {
                        id: infoRow
                        x: 14
                        y: 14
                        width: parent.width - 28
                        spacing: 12
                        VelmorIcon {
                            Layout.alignment: Qt.AlignTop
                            name: "bluetooth_searching"
                            size: 22
                            color: VelmorTheme.onPrimaryContainer
                        }
                        VelmorText {
                            Layout.fillWidth: true
                            role: "bodyMedium"
                            wrapMode: Text.Wrap
                            elide: Text.ElideNone
                            color: VelmorTheme.onPrimaryContainer
                            text: "This PC can find phones and Macs, but they can’t find this PC. Turn Nearby on on a phone or Mac first."
                        }
                    }
                }
                VelmorText {
                    visible: nearby.enabled
                    Layout.fillWidth: true
                    Layout.leftMargin: 16
                    Layout.rightMargin: 16
                    Layout.topMargin: 12
                    role: "bodySmall"
                    wrapMode: Text.Wrap
                    elide: Text.ElideNone
                    text: "Nearby chats are end-to-end encrypted. They also appear in Chats and sync when you’re back online."
                }
                VelmorSectionLabel {
                    visible: nearby.enabled
                    Layout.fillWidth: true
                    text: "People nearby"
                }
            }
        }

        delegate: VelmorContentWidth {
            id: rowBox
            required property int index
            required property string displayName
            required property string username
            required property string userId
            required property bool identified
            readonly property bool last: index === list.count - 1
            width: list.width
            // A divider's pixel of space follows every row but the last, which has 16 below it.
            height: row.implicitHeight + (last ? 16 : divider.height)
            NearbyPeerRow {
                id: row
                width: parent.width
                displayName: rowBox.displayName
                username: rowBox.username
                userId: rowBox.userId
                identified: rowBox.identified
                onClicked: nearby.tapPeer(rowBox.index)
            }
            // Rows are separated by dividers indented 84.
            VelmorDivider {
                id: divider
                objectName: "nearbyDivider"
                visible: !rowBox.last
                y: row.height
                x: 84
                width: parent.width - 84
            }
        }

        footer: Item {
            width: list.width
            height: Math.max(emptyState.implicitHeight + 32, list.height - (list.headerItem ? list.headerItem.height : 0))
            visible: !nearby.enabled || nearby.peerCount === 0
            VelmorEmptyState {
                id: emptyState
                objectName: nearby.enabled ? "nearbyLooking" : "nearbyOff"
                anchors.centerIn: parent
                width: Math.min(parent.width, 424)
                brandMark: !nearby.enabled
                icon: nearby.enabled ? "radar" : "inbox"
                title: nearby.enabled ? "Looking around…" : "Nearby is off"
                message: nearby.enabled ? "Ask a friend to open Velmor → Nearby and turn it on too."
                                        : "Turn it on to find people around you. Cloud chats still work."
                action: !nearby.enabled && nearby.signedIn ? turnOnButton : null
            }
            Component {
                id: turnOnButton
                VelmorTonalButton {
                    objectName: "nearbyTurnOn"
                    iconName: "radar"
                    text: "Turn on Nearby"
                    enabled: !nearby.busy
                    onClicked: nearby.turnOn()
                }
            }
        }
    }
}
