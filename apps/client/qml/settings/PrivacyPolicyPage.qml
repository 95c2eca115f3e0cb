import QtQuick
import Velmor

// /settings/privacy.
LegalPage {
    objectName: "privacyPolicyPage"
    pageName: "PrivacyPolicyPage"
    kind: "privacy"
}
