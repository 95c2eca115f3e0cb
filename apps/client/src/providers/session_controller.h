#pragma once

#include "network/session.h"
#include "velmor/crypto/signal_material.h"

#include <QByteArray>
#include <QCoroTask>
#include <QObject>
#include <QPromise>
#include <QString>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <variant>

namespace velmor {

class ProviderScope;

namespace session_state {
struct Loading {
    bool operator==(const Loading&) const = default;
};
struct SignedOut {
    bool operator==(const SignedOut&) const = default;
};
struct SignedIn {
    Session session;
    bool operator==(const SignedIn&) const = default;
};
struct Error {
    std::exception_ptr error;
    QString message;  // the failure's text
};
}  // namespace session_state

// The sign-in state of the device; the current session is the one of SignedIn.
using SessionState =
    std::variant<session_state::Loading, session_state::SignedOut, session_state::SignedIn, session_state::Error>;

std::optional<Session> currentSessionOf(const SessionState& state);

// Owns the signed-in state: restore at creation, sign-in in three ways, sign-out, account deletion
// and the own display name and photo.
class SessionController : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool loading READ isLoading NOTIFY stateChanged)
    Q_PROPERTY(bool signedIn READ isSignedIn NOTIFY stateChanged)
    Q_PROPERTY(QString errorText READ errorText NOTIFY stateChanged)
    Q_PROPERTY(bool restoreRetrying READ restoreRetrying NOTIFY stateChanged)
public:
    static constexpr qsizetype kMaxDisplayNameLength = 64;
    static constexpr qint64 kMaxProfilePhotoBytes = 2097152;
    // A restore that could not reach the service tries again after these delays, doubling.
    static constexpr std::chrono::milliseconds kFirstRetryDelay{2000};
    static constexpr std::chrono::milliseconds kMaxRetryDelay{60000};

    // State loading; the scope starts the restore right after creating the controller.
    explicit SessionController(ProviderScope& scope, QObject* parent = nullptr);
    ~SessionController() override;

    const SessionState& state() const { return m_state; }
    std::optional<Session> currentSession() const { return currentSessionOf(m_state); }
    bool isLoading() const { return std::holds_alternative<session_state::Loading>(m_state); }
    bool isSignedIn() const { return std::holds_alternative<session_state::SignedIn>(m_state); }
    QString errorText() const;

    // Begins the restore of the saved session, not awaited (once; later calls do nothing).
    void startRestore();
    // Completes when the first attempt of the restore has ended.
    QCoro::Task<void> whenRestored();
    // The saved session is kept while the service could not be reached (or refused the connection's
    // pin): the restore tries again on a back-off, and at once when the network returns, until it
    // succeeds or the service refuses the device. A sign-in or sign-out ends the retries.
    bool restoreRetrying() const { return m_retrying; }
    // Tries the waiting restore now (the network came back, or the person asked); nothing otherwise.
    Q_INVOKABLE void retryRestoreNow();

    // `register` of the service. Every sign-in fails with its failure after putting it into the state.
    QCoro::Task<void> registerAccount(QString displayName, QString username,
                                      std::optional<QString> accountProof = std::nullopt);
    QCoro::Task<void> linkDevice(QString accountProof);
    QCoro::Task<void> linkDeviceByCode(QString linkCode);
    // Never fails.
    QCoro::Task<void> signOut();
    QCoro::Task<void> deleteAccount(QString typedUsername);
    QCoro::Task<void> updateDisplayName(QString name);
    QCoro::Task<void> uploadProfilePhoto(QByteArray bytes, QString contentType);
    QCoro::Task<void> removeProfilePhoto();

signals:
    void stateChanged();

private:
    enum class SignIn { registerAccount, linkByProof, linkByCode };
    QCoro::Task<void> restore();
    QCoro::Task<void> attemptRestore();
    void scheduleRetry();
    void stopRetrying();
    void watchNetwork();
    QCoro::Task<void> signIn(SignIn kind, QString first, QString second, std::optional<QString> proof);
    QCoro::Task<void> finishAuthSession(Session session, crypto::GeneratedSignalPrekeySet material, quint64 epoch);
    // Tells the service this device is gone and clears the saved session; failures ignored.
    QCoro::Task<void> leaveQuietly(Session session);
    QCoro::Task<void> publishProfile(Session session, quint64 epoch);
    // A deletion recorded before the program ended: asks the service again and wipes once it is
    // gone there. True when the service refused it and the restore goes on as usual.
    QCoro::Task<bool> resumeDeletion(QString typedUsername);
    // The local part of a deletion the service accepted; fails with the wipe's failure (after
    // retries) once the rest is done.
    QCoro::Task<void> wipeAfterDeletion();
    QCoro::Task<void> wipeDevice();
    // A wipe that failed: reported in the state, and tried again on the restore's back-off.
    void retryWipeLater(std::exception_ptr failure);
    void setState(SessionState state);
    void setError(std::exception_ptr error);
    Session requireSession() const;
    void invalidateProfileProviders(std::optional<QString> userId);

    ProviderScope& m_scope;
    SessionState m_state = session_state::Loading{};
    bool m_restoreStarted = false;
    bool m_retrying = false;
    bool m_attemptRunning = false;
    std::chrono::milliseconds m_retryDelay = kFirstRetryDelay;
    quint64 m_retryTimer = 0;
    // Moves on when the retries end: an attempt still in flight then writes nothing.
    quint64 m_restoreGeneration = 0;
    bool m_networkWatched = false;
    // Moves on at every sign-out and account deletion: an operation that began before and finishes
    // after one writes nothing, so the sign-out wins whatever finishes last.
    quint64 m_signOutEpoch = 0;
    std::shared_ptr<QPromise<void>> m_restored;
};

}  // namespace velmor
