// Not built: the icon cutter reads it in its test. One misspelt icon among well-spelt ones, and
// literals that only look like icon positions.
import QtQuick

Item {
    property var segments: [{ label: "Email", icon: "mail" }, { label: "Phone", icon: "call" }]
    VelmorIcon { name: mode === "darkish" ? "dark_mode" : "light_mode"; size: 16 }
    VelmorIcon {
        size: 18
        name: "push_pni"
    }
    Text { property string name: "not an icon"; textFormat: Text.PlainText }
}
