import QtQuick
import QtQuick.Templates as T
import Velmor

// A linear progress bar in the primary colour on a primary-container track, 4 high; a moving
// bar while `indeterminate`.
T.ProgressBar {
    id: control
    implicitWidth: 200
    implicitHeight: 4
    from: 0
    to: 1

    background: Rectangle {
        objectName: "track"
        radius: 2
        color: VelmorTheme.primaryContainer
    }
    contentItem: Item {
        clip: true
        Rectangle {
            objectName: "bar"
            visible: !control.indeterminate
            width: control.visualPosition * parent.width
            height: parent.height
            radius: 2
            color: VelmorTheme.primary
        }
        Rectangle {
            id: runner
            visible: control.indeterminate
            width: parent.width * 0.4
            height: parent.height
            radius: 2
            color: VelmorTheme.primary
            XAnimator on x {
                from: -runner.width
                to: control.width
                duration: 1400
                loops: Animation.Infinite
                running: control.indeterminate && control.visible
            }
        }
    }
}
