#include "features/settings/delete_account_controller.h"

#include "features/common/screen_scope.h"
#include "providers/provider_scope.h"
#include "providers/session_controller.h"
#include "common/error_sentences.h"
#include "common/shell_services.h"

#include <QQmlEngine>

namespace velmor {

DeleteAccountController::DeleteAccountController(QObject* parent) : QObject(parent) {}

DeleteAccountController::DeleteAccountController(ProviderScope& scope, SettingsShell shell, QObject* parent)
    : QObject(parent), m_shell(std::move(shell)) {
    attach(scope);
}

DeleteAccountController::~DeleteAccountController() { m_lifetime.end(); }

void DeleteAccountController::componentComplete() {
    if (m_scope) return;
    ProviderScope* scope = screenScopeOf(this);
    if (!scope) return;
    takeShellOf(this, m_shell);
    attach(*scope);
}

void DeleteAccountController::attach(ProviderScope& scope) {
    m_scope = &scope;
    connect(&scope.session(), &SessionController::stateChanged, this, [this] {
        emit sessionChanged();
        emit stateChanged();
    });
    emit sessionChanged();
    emit stateChanged();
}

QString DeleteAccountController::username() const {
    const auto session = m_scope ? m_scope->currentSession() : std::nullopt;
    return session ? session->username : QString();
}

QString DeleteAccountController::withoutWhiteSpace(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (QChar c : text)
        if (!c.isSpace() && c != QChar(0xFEFF)) out.append(c);
    return out;
}

void DeleteAccountController::setTyped(const QString& text) {
    const QString kept = withoutWhiteSpace(text);
    // Told even when the text stays: the field shows what was kept, not what was typed.
    m_typed = kept;
    emit typedChanged();
    emit stateChanged();
}

QString DeleteAccountController::typedForm(const QString& text) {
    QString form = text.trimmed().toLower();
    if (form.startsWith(QLatin1Char('@'))) form = form.mid(1);
    return form;
}

bool DeleteAccountController::canDelete() const {
    const QString name = username();
    return !m_busy && !name.isEmpty() && typedForm(m_typed) == name.toLower();
}

void DeleteAccountController::setBusy(bool busy) {
    if (busy == m_busy) return;
    m_busy = busy;
    emit busyChanged();
    emit stateChanged();
}

void DeleteAccountController::submit() {
    if (!canDelete()) return;
    QCoro::connect(deleteNow(), this, [] {});
}

QCoro::Task<void> DeleteAccountController::deleteNow() {
    const auto alive = m_lifetime.ticket();
    ProviderScope* scope = m_scope;
    if (!scope || !scope->currentSession() || m_busy) co_return;
    setBusy(true);
    const QString confirmation = m_typed.trimmed();
    std::exception_ptr failure;
    try {
        // The session controller wipes the tables and the secrets only after the service said yes.
        auto deleting = scope->session().deleteAccount(confirmation);
        co_await deleting;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive) co_return;
    if (!failure) {
        if (m_shell.navigate) m_shell.navigate(QStringLiteral("/auth"));
    } else if (m_shell.services) {
        m_shell.services->showMessage(friendlyError(failure));
    }
    if (!alive) co_return;
    setBusy(false);
}

}  // namespace velmor
