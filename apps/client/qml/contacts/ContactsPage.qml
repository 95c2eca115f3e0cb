import QtQuick
import QtQuick.Layouts
import Velmor

// The contacts screen (/contacts): saved people in letter sections, filtered as the person types;
// adding through the picker; a sheet per contact.
Rectangle {
    id: page
    objectName: "contactsPage"
    property string pageName: "ContactsPage"
    property var params: ({})
    readonly property alias controller: screen
    // The dialog and sheet opened last (tests reach them here).
    property var lastDialog: null
    property var lastSheet: null
    color: VelmorTheme.surface

    ContactsScreenController {
        id: screen
        query: search.text
        onAddRequested: page.openAddDialog()
        onSheetRequested: (userId) => page.openSheet(userId)
    }
    Component.onDestruction: screen.leave()

    function openAddDialog() {
        lastDialog = addDialog.createObject(page)
        lastDialog.open()
        return lastDialog
    }
    function openSheet(userId) {
        lastSheet = sheetComponent.createObject(page, { userId: userId, screen: screen })
        lastSheet.open()
        return lastSheet
    }

    Component {
        id: addDialog
        PersonPickerDialog {
            title: "Add contact"
            showSaveAction: false
            onChosen: (person) => screen.addPicked(person)
        }
    }
    Component {
        id: sheetComponent
        ContactSheet {}
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        VelmorTopBar {
            Layout.fillWidth: true
            title: "Contacts"
            scrolledUnder: list.contentY > list.originY
        }
        VelmorContentWidth {
            Layout.fillWidth: true
            Layout.preferredHeight: search.implicitHeight + 8
            VelmorSearchField {
                id: search
                objectName: "contactsSearch"
                x: 16
                width: parent.width - 32
                hint: "Search contacts"
                onCleared: text = ""
            }
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            VelmorCircularProgress {
                objectName: "contactsLoading"
                anchors.centerIn: parent
                visible: screen.body === ContactsScreenController.Loading
            }
            VelmorEmptyState {
                objectName: "contactsFailed"
                anchors.centerIn: parent
                width: Math.min(parent.width, 424)
                visible: screen.body === ContactsScreenController.LoadFailed
                icon: "error"
                title: "Couldn’t load contacts"
                message: screen.errorText
            }
            VelmorEmptyState {
                objectName: "contactsEmpty"
                anchors.centerIn: parent
                width: Math.min(parent.width, 424)
                visible: screen.body === ContactsScreenController.NoContacts
                icon: "contacts"
                title: "No contacts yet"
                message: "Save people by @username so you can message them later or add them to a group without searching again. Nicknames and notes stay on this device."
                action: Component {
                    VelmorTonalButton {
                        objectName: "emptyAddButton"
                        iconName: "person_add"
                        text: "Add contact"
                        onClicked: screen.add()
                    }
                }
            }
            VelmorEmptyState {
                objectName: "contactsNoMatches"
                anchors.centerIn: parent
                width: Math.min(parent.width, 424)
                visible: screen.body === ContactsScreenController.NoMatches
                icon: "search_off"
                title: "No matches"
                message: "Try a different name, nickname, or @username."
            }

            ListView {
                id: list
                objectName: "contactsList"
                width: Math.min(parent.width, 840)
                height: parent.height
                anchors.horizontalCenter: parent.horizontalCenter
                visible: screen.body === ContactsScreenController.List
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                keyNavigationEnabled: true
                activeFocusOnTab: true
                // Rows come and go one at a time: keep a current row whenever there is one.
                onCountChanged: if (currentIndex < 0 && count > 0) currentIndex = 0
                Keys.onReturnPressed: if (currentItem) screen.rowTapped(currentItem.userId)
                Keys.onEnterPressed: if (currentItem) screen.rowTapped(currentItem.userId)
                Keys.onSpacePressed: if (currentItem) screen.rowTapped(currentItem.userId)
                model: screen.model
                section.property: "sectionLetter"
                section.delegate: VelmorSectionLabel {
                    required property string section
                    width: list.width
                    text: section
                }
                footer: Item { width: list.width; height: 88 }
                // A row after another of its letter begins with one pixel of space holding its thin
                // divider, so rows and dividers sit on the same pixel grid and all dividers draw alike.
                delegate: Item {
                    id: entry
                    required property int index
                    required property string userId
                    required property string label
                    required property string listSubtitle
                    required property string note
                    required property string sectionLetter
                    readonly property bool divided: index > 0 && ListView.previousSection === sectionLetter
                    width: list.width
                    height: contactRow.height + (divided ? 1 : 0)
                    ContactRow {
                        id: contactRow
                        y: entry.divided ? 1 : 0
                        objectName: "contactRow_" + entry.userId
                        width: parent.width
                        userId: entry.userId
                        label: entry.label
                        listSubtitle: entry.listSubtitle
                        note: entry.note
                        opening: screen.openingUserId === entry.userId
                        current: list.activeFocus && entry.ListView.isCurrentItem
                        onClicked: screen.rowTapped(entry.userId)
                    }
                    VelmorDivider { width: parent.width; visible: entry.divided }
                }
            }
        }
    }

    VelmorFab {
        objectName: "addContactFab"
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 16
        iconName: "person_add"
        tip: "Add contact"
        onClicked: screen.add()
    }
}
