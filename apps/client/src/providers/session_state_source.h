#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace velmor {

// The four forms of the session state, as the shell reads them. The provider graph's session
// controller stands behind it; `changed` is emitted on every change of the state, whatever its form.
class SessionStateSource : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("provided by the application")
    Q_PROPERTY(Form form READ form NOTIFY changed)
    Q_PROPERTY(bool signedIn READ signedIn NOTIFY changed)

public:
    enum class Form { Loading, SignedOut, SignedIn, Error };
    Q_ENUM(Form)

    using QObject::QObject;
    virtual Form form() const = 0;
    bool signedIn() const { return form() == Form::SignedIn; }

signals:
    void changed();
};

// A session state that is set from outside: the stand-in until the session controller is wired, and
// the tests' source.
class SettableSessionStateSource : public SessionStateSource {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("provided by the application")

public:
    explicit SettableSessionStateSource(Form initial = Form::SignedOut, QObject* parent = nullptr)
        : SessionStateSource(parent), m_form(initial) {}
    Form form() const override { return m_form; }
    // Emits `changed` even when the form stays (a reload that ends where it began still refreshes).
    Q_INVOKABLE void setForm(velmor::SessionStateSource::Form form) {
        m_form = form;
        emit changed();
    }

private:
    Form m_form;
};

}  // namespace velmor
