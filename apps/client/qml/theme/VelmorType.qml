pragma Singleton
import QtQuick

// The two text families by role, on the standard type scale.
QtObject {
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

    function style(role) {
        return roles[role] !== undefined ? roles[role] : roles["bodyMedium"]
    }
}
