#include "lock/password_gate.h"

#include "velmor/platform/user_verification.h"

#include <QCoroFuture>
#include <QtConcurrent>

#include <openssl/crypto.h>

namespace velmor {

void wipeSecret(QByteArray& bytes) {
    // Only a buffer of our own is overwritten; a shared one would detach into a fresh copy.
    if (!bytes.isEmpty() && bytes.isDetached()) OPENSSL_cleanse(bytes.data(), static_cast<size_t>(bytes.size()));
    bytes.clear();
}

// The length is counted in bytes: a QChar takes two, so 8 of them overwrite 16 bytes.
void wipeSecret(QString& text) {
    if (!text.isEmpty() && text.isDetached())
        OPENSSL_cleanse(text.data(), static_cast<size_t>(text.size()) * sizeof(QChar));
    text.clear();
}

namespace {

AccountPasswordGate::Check viaPam(const QString& account, const char* password) {
    switch (platform::checkAccountPassword(account.toStdString(), password)) {
    case platform::PasswordCheck::passed: return AccountPasswordGate::Check::passed;
    case platform::PasswordCheck::refused: return AccountPasswordGate::Check::refused;
    case platform::PasswordCheck::unavailable: break;
    }
    return AccountPasswordGate::Check::unavailable;
}

}  // namespace

// An empty checker, availability or account is replaced by the platform's own. If the account name
// is still empty, isAvailable() and authenticate() answer false.
AccountPasswordGate::AccountPasswordGate(Checker checker, Availability availability, QString account, QObject* parent)
    : QObject(parent),
      m_checker(checker ? std::move(checker) : Checker(&viaPam)),
      m_availability(availability ? std::move(availability) : Availability([] {
          return platform::accountPasswordCheckAvailable();
      })),
      m_account(account.isEmpty() ? QString::fromStdString(platform::currentAccountName()) : std::move(account)) {}

AccountPasswordGate::~AccountPasswordGate() {
    *m_alive = false;
    // A verification still waiting ends refused.
    if (m_answer) {
        // m_alive is already false here, so the resumed authenticate() returns without reading
        // members.
        m_answer->addResult(false);
        m_answer->finish();
    }
}

QCoro::Task<bool> AccountPasswordGate::isAvailable() {
    if (m_account.isEmpty()) co_return false;
    if (m_available) {
        const bool known = *m_available;
        co_return known;
    }
    const auto alive = m_alive;
    // The worker gets a copy because the gate may be destroyed while it runs.
    const Availability availability = m_availability;
    // Off the UI thread: asking loads the platform's modules and reads their configuration.
    QFuture<bool> asking = QtConcurrent::run([availability] {
        try {
            return availability();
        } catch (...) {
            return false;
        }
    });
    const bool available = co_await asking;
    // A false answer is kept as well, so a failed query is not repeated during this gate's life.
    if (*alive) m_available = available;
    co_return available;
}

QCoro::Task<bool> AccountPasswordGate::authenticate(QString reason) {
    // One verification at a time: a second caller gets false at once and the open dialog is
    // untouched.
    if (m_open || m_account.isEmpty()) co_return false;
    m_open = true;
    m_checking = false;
    m_refused = false;
    m_reason = std::move(reason);
    auto promise = std::make_shared<QPromise<bool>>();
    promise->start();
    QFuture<bool> answering = promise->future();
    // Stored before changed() is emitted, so a handler that cancels straight away finds a promise
    // to resolve.
    m_answer = promise;
    emit changed();
    const auto alive = m_alive;
    co_await answering;
    if (!*alive || answering.resultCount() == 0) co_return false;
    co_return answering.result();
}

namespace {

// A text field's text, read through its property, shares the field's own buffer (Qt strings are
// shared on copy, and so are the script engine's strings of it), so overwriting that buffer in
// place clears the field's copy and every string made of it; then the field is emptied.
QByteArray takeText(QObject* field) {
    if (!field) return {};
    QString shared = field->property("text").toString();
    QByteArray bytes = shared.toUtf8();
    if (!shared.isEmpty() && shared.data_ptr()->isMutable())
        OPENSSL_cleanse(shared.data_ptr().data(), static_cast<size_t>(shared.size()) * sizeof(QChar));
    shared = QString();
    QMetaObject::invokeMethod(field, "clear");
    return bytes;
}

}  // namespace

void AccountPasswordGate::submitFrom(QObject* field) {
    // Nothing is taken while a check runs: the field is disabled then and keeps what it has.
    if (m_checking) return;
    submitBytes(takeText(field));
}

void AccountPasswordGate::wipeField(QObject* field) {
    QByteArray bytes = takeText(field);
    wipeSecret(bytes);
}

void AccountPasswordGate::submit(QString password) {
    QByteArray bytes = password.toUtf8();
    wipeSecret(password);
    submitBytes(std::move(bytes));
}

void AccountPasswordGate::submitBytes(QByteArray bytes) {
    if (!m_open || m_checking || bytes.isEmpty()) {
        wipeSecret(bytes);
        return;
    }
    m_checking = true;
    m_refused = false;
    emit changed();
    QCoro::connect(check(std::move(bytes)), this, [] {});
}

QCoro::Task<void> AccountPasswordGate::check(QByteArray password) {
    const auto alive = m_alive;
    // finish() invalidates this number. If the person cancels during a check and a new dialog
    // opens, m_open is true again, but the old result no longer matches and is dropped.
    const std::uint64_t generation = m_checks.next();
    const Checker checker = m_checker;
    const QString account = m_account;
    // One buffer, shared with the worker, which clears it when the check is done.
    auto secret = std::make_shared<QByteArray>(std::move(password));
    QFuture<Check> running = QtConcurrent::run([checker, account, secret] {
        Check result = Check::unavailable;
        try {
            result = checker(account, secret->constData());
        } catch (...) {
        }
        // Reached after a throwing checker too, which leaves the result unavailable.
        wipeSecret(*secret);
        return result;
    });
    const Check result = co_await running;
    // The alive flag must be tested first, since the other two conditions read members.
    if (!*alive || !m_open || !m_checks.isCurrent(generation)) co_return;
    m_checking = false;
    if (result == Check::passed) {
        finish(true);
        co_return;
    }
    // Unavailable ends the verification with false rather than inviting another try.
    if (result == Check::unavailable) {
        finish(false);
        co_return;
    }
    m_refused = true;
    emit changed();
}

void AccountPasswordGate::cancel() {
    if (!m_open) return;
    finish(false);
}

void AccountPasswordGate::finish(bool passed) {
    m_checks.invalidate();
    m_open = false;
    m_checking = false;
    m_refused = false;
    m_reason.clear();
    emit changed();
    // The waiting verification goes on from the event loop, never inside the dialog's call.
    if (auto promise = std::move(m_answer)) {
        promise->addResult(passed);
        promise->finish();
    }
}

}  // namespace velmor
