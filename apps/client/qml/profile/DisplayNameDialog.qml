import QtQuick
import QtQuick.Templates as T
import Velmor

// The display-name dialog: `open(currentName)` asks for the name; a confirmed, non-empty answer is
// sent, and the transient bar says how it went. Place it in the calling view: when the view goes,
// a pending answer shows nothing.
Item {
    id: root
    objectName: "displayNameDialog"
    property var lastPrompt: null

    function open(currentName) {
        lastPrompt = prompt.createObject(T.Overlay.overlay ? T.Overlay.overlay : root, { initial: currentName })
        lastPrompt.open()
    }

    DisplayNameController { id: step }
    Component.onDestruction: step.leave()

    Component {
        id: prompt
        VelmorTextPrompt {
            objectName: "displayNamePrompt"
            title: "Display name"
            hint: "How others see you"
            confirmLabel: "Save"
            maxLength: 64
            capitalization: Qt.ImhPreferUppercase
            onFinished: (result) => { if (result !== null && result.length > 0) step.save(result) }
        }
    }
}
