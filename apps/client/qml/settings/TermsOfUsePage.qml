import QtQuick
import Velmor

// /settings/terms.
LegalPage {
    objectName: "termsOfUsePage"
    pageName: "TermsOfUsePage"
    kind: "terms"
}
