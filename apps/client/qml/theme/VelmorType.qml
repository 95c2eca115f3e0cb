pragma Singleton
import QtQuick

// The two text families by role, on the standard type scale.
QtObject {
    id: type
    readonly property string heading: "Outfit"
    readonly property string body: "Source Sans 3"
    readonly property string icons: "Material Symbols Rounded"
    readonly property string iconsFilled: "Material Symbols Rounded Filled"
    readonly property string emoji: "Noto Color Emoji"

    // family, pixel size, weight, letter spacing, line height (a multiple of the size), secondary colour
    readonly property var roles: ({
        "displayLarge": { family: heading, size: 57, weight: 400, spacing: -0.25, line: 1.12, secondary: false },
        "displayMedium": { family: heading, size: 45, weight: 400, spacing: 0, line: 1.16, secondary: false },
        "displaySmall": { family: heading, size: 36, weight: 400, spacing: 0, line: 1.22, secondary: false },
        "headlineLarge": { family: heading, size: 32, weight: 600, spacing: 0, line: 1.25, secondary: false },
        "headlineMedium": { family: heading, size: 28, weight: 600, spacing: 0, line: 1.29, secondary: false },
        "headlineSmall": { family: heading, size: 24, weight: 400, spacing: 0, line: 1.33, secondary: false },
        "titleLarge": { family: heading, size: 22, weight: 600, spacing: 0, line: 1.27, secondary: false },
        "titleMedium": { family: heading, size: 16, weight: 600, spacing: 0.15, line: 1.5, secondary: false },
        "titleSmall": { family: heading, size: 14, weight: 500, spacing: 0.1, line: 1.43, secondary: false },
        "bodyLarge": { family: body, size: 16, weight: 400, spacing: 0.5, line: 1.45, secondary: false },
        "bodyMedium": { family: body, size: 14, weight: 400, spacing: 0.25, line: 1.45, secondary: false },
        "bodySmall": { family: body, size: 12, weight: 400, spacing: 0.4, line: 1.4, secondary: true },
        "labelLarge": { family: body, size: 14, weight: 500, spacing: 0.1, line: 1.43, secondary: false },
        "labelMedium": { family: body, size: 12, weight: 500, spacing: 0.5, line: 1.33, secondary: true },
        "labelSmall": { family: body, size: 11, weight: 500, spacing: 0.5, line: 1.45, secondary: true }
    })

    // The whole-pixel line pitch of a face of `size` pixels at `multiple` of its size.
    function pitch(size, multiple) {
        return Math.round(size * multiple)
    }

    // The height of one line of a face as the text layout counts it (from the face's own metrics,
    // which FontMetrics rounds otherwise), measured on a one-line text once per face and size; the
    // faces of the roles are measured up front, so no text's binding has to make a probe.
    property var _faceLines: ({})
    function _measure(family, size) {
        const probe = Qt.createQmlObject('import QtQuick; Text { text: "Hg"; textFormat: Text.PlainText }', type)
        probe.font.family = family
        probe.font.pixelSize = size
        const h = Math.max(1, probe.contentHeight)
        probe.destroy()
        return h
    }
    // A face or size no role has (a screen's own size) is measured right after the binding that
    // asks, which meanwhile gets an estimate; the new value then reaches every text at once.
    property var _queue: []
    function faceLine(family, size) {
        const key = family + "/" + size
        const known = _faceLines[key]
        if (known !== undefined) return known
        if (_queue.indexOf(key) < 0) {
            _queue.push(key)
            Qt.callLater(_learnQueued)
        }
        return Math.ceil(size * 1.4)
    }
    function _learnQueued() {
        const next = Object.assign({}, _faceLines)
        for (const key of _queue) {
            const cut = key.lastIndexOf("/")
            next[key] = _measure(key.slice(0, cut), Number(key.slice(cut + 1)))
        }
        _queue = []
        _faceLines = next
    }
    Component.onCompleted: {
        const first = {}
        for (const role in roles) first[roles[role].family + "/" + roles[role].size] = _measure(roles[role].family, roles[role].size)
        _faceLines = first
    }

    function style(role) {
        return roles[role] !== undefined ? roles[role] : roles["bodyMedium"]
    }
}
