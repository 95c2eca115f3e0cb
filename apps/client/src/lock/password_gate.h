#pragma once

#include "common/screen_lifetime.h"
#include "lock/biometric_gate.h"

#include <QByteArray>
#include <QObject>
#include <QPromise>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

namespace velmor {

// The verification on Linux: the person types their own account password into our dialog and the
// system's authentication stack checks it. The password is never logged, kept or shown: the dialog
// hands it over once, it is checked off the UI thread, and every buffer that held it is cleared.
// While a verification runs, the dialog stays open until the password passes or the person
// cancels; a wrong one says so and lets them try again.
class AccountPasswordGate : public QObject, public BiometricGate {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("provided by the application")
    Q_PROPERTY(bool open READ open NOTIFY changed)
    Q_PROPERTY(bool checking READ checking NOTIFY changed)
    Q_PROPERTY(bool refused READ refused NOTIFY changed)
    Q_PROPERTY(QString reason READ reason NOTIFY changed)
    Q_PROPERTY(QString account READ account CONSTANT)

public:
    enum class Check { passed, refused, unavailable };
    // Checks the password (UTF-8, NUL-terminated) for the account; runs on a worker thread.
    using Checker = std::function<Check(const QString& account, const char* password)>;
    using Availability = std::function<bool()>;

    // The defaults check the account that runs the program through PAM.
    explicit AccountPasswordGate(Checker checker = {}, Availability availability = {}, QString account = {},
                                 QObject* parent = nullptr);
    ~AccountPasswordGate() override;

    QCoro::Task<bool> isAvailable() override;
    QCoro::Task<bool> authenticate(QString reason) override;

    bool open() const { return m_open; }
    bool checking() const { return m_checking; }
    bool refused() const { return m_refused; }
    QString reason() const { return m_reason; }
    QString account() const { return m_account; }

    // From the dialog: the password typed into `field` (a text field), taken out of it into the
    // one buffer the check uses; the field's own storage is overwritten and emptied.
    Q_INVOKABLE void submitFrom(QObject* field);
    // Overwrites and empties the field without checking anything (the dialog is going away).
    Q_INVOKABLE void wipeField(QObject* field);
    // A password given as text (cleared here after use), or cancel.
    Q_INVOKABLE void submit(QString password);
    Q_INVOKABLE void cancel();

signals:
    void changed();

private:
    QCoro::Task<void> check(QByteArray password);
    void submitBytes(QByteArray password);
    void finish(bool passed);

    Checker m_checker;
    Availability m_availability;
    QString m_account;
    bool m_open = false;
    bool m_checking = false;
    bool m_refused = false;
    QString m_reason;
    std::shared_ptr<QPromise<bool>> m_answer;
    // A check answers only the dialog it was typed into.
    RequestGeneration m_checks;
    // Whether the check can run at all, asked once (it loads the platform's modules).
    std::optional<bool> m_available;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// Overwrites the bytes or characters of a buffer that held a secret, then empties it.
void wipeSecret(QByteArray& bytes);
void wipeSecret(QString& text);

}  // namespace velmor
