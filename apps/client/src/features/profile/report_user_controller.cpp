#include "features/profile/report_user_controller.h"

#include "features/profile/report_mail.h"
#include "common/error_sentences.h"
#include "common/shell_services.h"

namespace velmor {

ReportUserController::ReportUserController(QObject* parent) : QObject(parent) {}

ReportUserController::ReportUserController(ProfileServices services, QObject* parent)
    : QObject(parent), m_services(std::move(services)), m_attached(true) {}

ReportUserController::~ReportUserController() { m_lifetime.end(); }

void ReportUserController::componentComplete() {
    if (m_attached) return;
    m_services = profileServicesFor(this);
    m_attached = true;
}

void ReportUserController::setInputs(const QString& conversationId, const QString& userId, const QString& username) {
    m_conversationId = conversationId;
    m_userId = userId;
    m_username = username;
    emit inputsChanged();
}

void ReportUserController::setReason(const QString& reason) {
    const QString next = reason.left(kMaxReason);
    if (next == m_reason) return;
    m_reason = next;
    emit stateChanged();
}

void ReportUserController::submit() { send(); }

QCoro::Task<void> ReportUserController::send() {
    if (!canSend() || !m_services.launcher) co_return;
    const auto alive = m_lifetime.ticket();
    m_sending = true;
    emit stateChanged();
    const ReportMail mail = buildReportMail(m_services.supportAddress, m_conversationId, m_userId, m_username, m_reason);
    bool opened = false;
    try {
        auto launching = m_services.launcher->launch(mail.link);
        opened = co_await launching;
    } catch (...) {
        opened = false;
    }
    if (!alive) co_return;
    if (opened) {
        emit closeRequested();
        co_return;
    }
    // No mail program took it: the dialog stays with the reason, so the person can try again.
    m_sending = false;
    emit stateChanged();
    if (m_services.shell) m_services.shell->showMessage(QStringLiteral("Couldn’t open email. Write ") + m_services.supportAddress);
}

// --- The display-name dialog ---------------------------------------------------------------------

DisplayNameController::DisplayNameController(QObject* parent) : QObject(parent) {}

DisplayNameController::DisplayNameController(ProfileServices services, QObject* parent)
    : QObject(parent), m_services(std::move(services)), m_attached(true) {}

DisplayNameController::~DisplayNameController() { m_lifetime.end(); }

void DisplayNameController::componentComplete() {
    if (m_attached) return;
    m_services = profileServicesFor(this);
    m_attached = true;
}

void DisplayNameController::save(const QString& name) { send(name); }

QCoro::Task<void> DisplayNameController::send(QString name) {
    if (name.trimmed().isEmpty() || !m_services.updateDisplayName) co_return;
    const auto alive = m_lifetime.ticket();
    ShellServices* shell = m_services.shell;
    QString outcome = QStringLiteral("Display name updated");
    try {
        auto updating = m_services.updateDisplayName(name);
        co_await updating;
    } catch (...) {
        outcome = friendlyError(std::current_exception());
    }
    if (alive && shell) shell->showMessage(outcome);
}

}  // namespace velmor
