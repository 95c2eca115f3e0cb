import QtQuick
import QtQuick.Dialogs
import Velmor

// The root view: the theme, the place the router shows, the transient bar, the file picker, and
// above everything the app lock and the first-run splash.
Item {
    id: app
    objectName: "velmorApp"
    property var pageComponents: null  // tests put their own pages in
    readonly property int place: Shell.router.place
    readonly property bool inShell: place === VelmorRouter.Place.Shell
    property bool shellVisited: inShell
    onInShellChanged: if (inShell) shellVisited = true

    Binding { target: VelmorTheme; property: "dark"; value: Shell.themeMode.effectiveDark }
    Component.onCompleted: VelmorTheme.snapTo(Shell.themeMode.effectiveDark)

    Rectangle { anchors.fill: parent; color: VelmorTheme.surface }

    Loader {
        id: shellLoader
        objectName: "shellLoader"
        anchors.fill: parent
        active: app.shellVisited
        visible: app.inShell
        sourceComponent: HomeShell { pageComponents: app.pageComponents }
    }

    // A top-level place: a new page for each place, so that going from one to another (sign-in
    // to the privacy policy) never keeps the earlier page or its name.
    Loader {
        id: topLevel
        objectName: "topLevel"
        anchors.fill: parent
        active: !app.inShell
        readonly property string pageName: app.place === VelmorRouter.Place.Auth ? "AuthPage"
            : app.place === VelmorRouter.Place.PrivacyPolicy ? "PrivacyPolicyPage"
            : app.place === VelmorRouter.Place.TermsOfUse ? "TermsOfUsePage" : "NotFoundPage"
        readonly property Component pageComponent: app.pageComponents && app.pageComponents[pageName] !== undefined
            ? app.pageComponents[pageName]
            : (Routes.component(pageName) !== null ? Routes.component(pageName) : placeholder)
        function reload() {
            sourceComponent = null
            sourceComponent = pageComponent
        }
        onPageNameChanged: reload()
        onPageComponentChanged: reload()
        Component.onCompleted: reload()
        onLoaded: {
            if (item.pageName !== undefined) item.pageName = topLevel.pageName
        }
    }

    Component {
        id: placeholder
        PlaceholderPage {}
    }

    VelmorSnackBar {
        id: snackBar
        objectName: "snackBar"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 24
        z: 10
    }

    FileDialog {
        id: filePicker
        property int requestId: 0
        onAccepted: Shell.services.completeFilePick(requestId, selectedFile)
        onRejected: Shell.services.completeFilePick(requestId, "")
    }

    Connections {
        target: Shell.services
        ignoreUnknownSignals: true
        function onTransientMessage(text) { snackBar.show(text) }
        function onFilePickRequested(requestId, nameFilters) {
            filePicker.requestId = requestId
            filePicker.nameFilters = nameFilters
            filePicker.open()
        }
    }

    // Beneath the lock and the splash, above every page.
    UpdateConsentDialog {}

    AppLockGate {}
    WelcomeFlightGate {}
}
