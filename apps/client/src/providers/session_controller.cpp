/*
 * Drives the device between loading, signed out, signed in and error, and brings the other
 * services along. Restore, sign-in, sign-out, deletion and profile changes are coroutines that can
 * overlap at every wait, so two counters decide who may still write: m_restoreGeneration outdates
 * restore attempts, m_signOutEpoch outdates whatever began before a sign-out or deletion. After a
 * wait, code checks that the controller still exists before it reads a member. On the way in,
 * SignedIn is published first, then the crypto engine is activated, then messaging starts. Restore
 * and an unfinished wipe share one retry timer with a doubling delay.
 */
#include "providers/session_controller.h"
#include "common/size_label.h"

#include "auth/native_oauth.h"
#include "data/local/app_database.h"
#include "network/api_client.h"
#include "network/api_exception.h"
#include "providers/crypto_engine_controller.h"
#include "providers/messaging_controller.h"
#include "providers/provider_scope.h"
#include "velmor/crypto/sender_keys.h"
#include "velmor/crypto/signal_material.h"
#include "velmor/domain/errors.h"

#include <QCoroFuture>
#include <QFuture>
#include <QPointer>
#include <QNetworkInformation>
#include <QTimer>

#include <algorithm>

#include <cmath>

namespace velmor {

namespace {

// An exception_ptr cannot be inspected directly, so it is rethrown here to reach its type.
// Anything that is not an ApiException, such as a local storage failure, counts as not
// unauthorized and so never costs the saved session.
bool isUnauthorized(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const ApiException& e) {
        return e.statusCode() == 401;
    } catch (...) {
        return false;
    }
}

LocalUsersCompanion userRow(const Session& s) { return LocalUsersCompanion::insert(s.userId, s.username, s.displayName); }

// The confirmation of an account deletion that may have reached the service, kept until the device
// is wiped (it goes with the other secrets).
const QString kDeletionKey = QStringLiteral("velmor.account_deletion");

// Tries within one run of wipeAfterDeletion, made back to back. When all of them fail,
// retryWipeLater starts a new run later on the back-off.
constexpr int kWipeAttempts = 3;

// Decides what happens to the deletion record: accepted wipes the device and the record with it,
// refused drops the record alone, unknown keeps it so that the question is asked again.
enum class DeletionAnswer { accepted, refused, unknown };

// A null error means the call succeeded. For example, 401 gives accepted, 403 gives refused, 503
// gives unknown, and a failure without a status code is unknown too. Unknown must not be merged
// with refused, because the service may already have deleted the account.
DeletionAnswer deletionAnswer(std::exception_ptr error) {
    if (!error) return DeletionAnswer::accepted;
    try {
        std::rethrow_exception(error);
    } catch (const ApiException& e) {
        // The device's token opens no account any more: it is gone already.
        if (e.statusCode() == 401) return DeletionAnswer::accepted;
        if (e.statusCode() >= 400 && e.statusCode() < 500) return DeletionAnswer::refused;
        return DeletionAnswer::unknown;
    } catch (...) {
        return DeletionAnswer::unknown;
    }
}

}  // namespace

// Only SignedIn yields a session. During a retrying restore the state is Error, so callers see no
// session although the saved one is still kept.
std::optional<Session> currentSessionOf(const SessionState& state) {
    if (const auto* in = std::get_if<session_state::SignedIn>(&state)) return in->session;
    return std::nullopt;
}

// Touches no service of the scope: the state stays Loading until startRestore is called. The
// promise is shared because the restore coroutine may outlive the controller.
SessionController::SessionController(ProviderScope& scope, QObject* parent)
    : QObject(parent), m_scope(scope), m_restored(std::make_shared<QPromise<void>>()) {
    m_restored->start();
}

// The promise is finished here when no attempt got that far; otherwise a coroutine waiting in
// whenRestored would never resume.
SessionController::~SessionController() {
    if (m_retryTimer) m_scope.clock()->cancel(m_retryTimer);
    if (!m_restored->future().isFinished()) m_restored->finish();
}

QString SessionController::errorText() const {
    if (const auto* e = std::get_if<session_state::Error>(&m_state)) return e->message;
    return {};
}

// Emits even when the new state equals the old one. Directly connected listeners run before this
// returns, so flags they may read, such as m_retrying, have to be set before the call.
void SessionController::setState(SessionState state) {
    m_state = std::move(state);
    emit stateChanged();
}

void SessionController::setError(std::exception_ptr error) {
    setState(session_state::Error{error, failureText(error)});
}

// Throws in Loading and Error as well as in SignedOut. It returns a copy, so the caller keeps its
// session when the state changes during a later wait.
Session SessionController::requireSession() const {
    if (auto s = currentSession()) return *s;
    throw StateError(QStringLiteral("not signed in"));
}

// The work is put off to the event loop, so it runs after the current step and its direct
// listeners are done. The user id is passed in because the state may no longer hold a session by
// then. With this controller as context, the call is dropped if the controller goes first. Without
// a user id only the own profile is invalidated.
void SessionController::invalidateProfileProviders(std::optional<QString> userId) {
    ProviderScope* scope = &m_scope;
    QTimer::singleShot(0, this, [scope, userId] {
        scope->me().invalidate();
        if (userId) scope->avatarBytes(*userId).invalidate();
    });
}

void SessionController::startRestore() {
    if (m_restoreStarted) return;
    m_restoreStarted = true;
    restore();
}

// Holds its own future, so nothing of the controller is read after the wait. Later retries do not
// hold up callers: the promise stays finished after the first attempt, even if that one ended in
// Error.
QCoro::Task<void> SessionController::whenRestored() {
    QFuture<void> done = m_restored->future();
    co_await done;
}

QCoro::Task<void> SessionController::restore() {
    QPointer<SessionController> self(this);
    // This copy keeps the promise alive when the controller is destroyed during the attempt. The
    // destructor has then finished it already, hence the check before finishing it below.
    std::shared_ptr<QPromise<void>> restored = m_restored;
    auto attempt = attemptRestore();
    co_await attempt;
    if (!restored->future().isFinished()) restored->finish();
}

// One pass: settle a recorded deletion, load the saved session, ask the service for the profile,
// then sign in. A 401 signs the device out, another failure of the profile request schedules a
// retry, and failures elsewhere end in Error without one.
QCoro::Task<void> SessionController::attemptRestore() {
    QPointer<SessionController> self(this);
    ProviderScope& scope = m_scope;
    const quint64 generation = m_restoreGeneration;
    // A sign-in, a sign-out or the controller's end while this attempt waited: it writes nothing.
    const auto stale = [&self, generation] { return !self || self->m_restoreGeneration != generation; };
    // Makes retryRestoreNow do nothing while this attempt runs, so the timer and the network
    // signal cannot start a second one beside it.
    m_attemptRunning = true;
    try {
        ApiClient& api = scope.apiClient();
        // An interrupted deletion is finished before anything of the account is opened.
        auto readingDeletion = scope.secretStore().read(scope.scopedKey(kDeletionKey));
        const std::optional<QString> deletion = co_await readingDeletion;
        if (stale()) co_return;
        // Turns false when resumeDeletion has already published the outcome. Only a refused
        // deletion lets the saved session be opened.
        bool goOn = true;
        if (deletion) {
            auto resuming = resumeDeletion(*deletion);
            goOn = co_await resuming;
            if (stale()) co_return;
        }
        std::optional<Session> saved;
        if (goOn) {
            auto loading = api.loadSession();
            saved = co_await loading;
            if (stale()) co_return;
        }
        if (!goOn) {
            // The deletion has set the state.
        } else if (!saved) {
            m_retrying = false;
            setState(session_state::SignedOut{});
        } else {
            std::exception_ptr failure;
            std::optional<MeProfile> me;
            // The failure is carried out of the handler because C++ allows no co_await inside a
            // catch block, and clearing the session needs one. The same pattern recurs wherever
            // cleanup after a failure has to wait.
            try {
                auto fetching = api.fetchMe(*saved);
                me.emplace(co_await fetching);
            } catch (...) {
                failure = std::current_exception();
            }
            if (stale()) co_return;
            // The service no longer knows this device, so retrying cannot help and the saved
            // session is cleared.
            if (failure && isUnauthorized(failure)) {
                m_retrying = false;
                auto clearing = api.clearSession();
                co_await clearing;
                if (stale()) co_return;
                setState(session_state::SignedOut{});
            } else if (failure) {
                // The saved session stays; the service may be back in a moment.
                m_retrying = true;
                // Both flags change before setError emits: a listener then reads restoreRetrying
                // as true, and a retryRestoreNow it calls is not turned away as already running.
                m_attemptRunning = false;
                setError(failure);
                scheduleRetry();
            } else {
                m_retrying = false;
                m_retryDelay = kFirstRetryDelay;
                const Session refreshed = saved->copyWith(me->displayName, me->hasAvatar);
                // Storage is written only when the service's profile differs from the saved one,
                // for example after the name was changed on another device.
                if (refreshed.displayName != saved->displayName || refreshed.hasAvatar != saved->hasAvatar) {
                    auto saving = api.saveSession(refreshed);
                    co_await saving;
                    if (stale()) co_return;
                }
                // From here the session is visible to the rest of the program, while the engine
                // and messaging still start. A sign-out can arrive in either wait, so each is
                // followed by a stale check before the next service is started.
                setState(session_state::SignedIn{refreshed});
                auto activating = scope.cryptoEngine().activate(refreshed);
                co_await activating;
                if (stale()) co_return;
                auto starting = scope.messaging().start(refreshed);
                co_await starting;
                if (stale()) co_return;
                invalidateProfileProviders(refreshed.userId);
            }
        }
    } catch (...) {
        // Reached by failures outside the profile request, such as reading the secret store or
        // starting messaging. An outdated attempt keeps its failure to itself, since a newer
        // operation owns the state.
        if (!stale()) {
            m_retrying = false;
            setError(std::current_exception());
        }
    }
    // An attempt outdated by stopRetrying must not clear the flag, which may by then belong to a
    // newer attempt.
    if (self && self->m_restoreGeneration == generation) m_attemptRunning = false;
}

// The delay is read before it is doubled, so successive waits are 2, 4, 8, 16, 32 and then 60
// seconds, as 64 is capped. A timer still pending is replaced, so at most one is armed.
void SessionController::scheduleRetry() {
    watchNetwork();
    const std::shared_ptr<Clock> clock = m_scope.clock();
    if (m_retryTimer) clock->cancel(m_retryTimer);
    const std::chrono::milliseconds delay = m_retryDelay;
    m_retryDelay = std::min(m_retryDelay * 2, kMaxRetryDelay);
    QPointer<SessionController> self(this);
    m_retryTimer = clock->schedule(delay, [self] {
        if (!self) return;
        // Zero means that no timer is pending. The one that just fired is cleared first, so
        // retryRestoreNow does not try to cancel it.
        self->m_retryTimer = 0;
        self->retryRestoreNow();
    });
}

// Called by the timer, by the network signal and from the interface. Pending timers are cancelled
// so that the same wait does not end in a second attempt. The generation stays as it is, because
// the retry continues the same restore.
void SessionController::retryRestoreNow() {
    if (!m_retrying || m_attemptRunning) return;
    if (m_retryTimer) {
        m_scope.clock()->cancel(m_retryTimer);
        m_retryTimer = 0;
    }
    attemptRestore();
}

// Raising the generation makes an attempt in flight stale at its next check. Such an attempt no
// longer clears m_attemptRunning, so it is cleared here. The signal is emitted only if
// restoreRetrying really changes.
void SessionController::stopRetrying() {
    ++m_restoreGeneration;
    m_attemptRunning = false;
    m_retryDelay = kFirstRetryDelay;
    if (m_retryTimer) {
        m_scope.clock()->cancel(m_retryTimer);
        m_retryTimer = 0;
    }
    if (m_retrying) {
        m_retrying = false;
        emit stateChanged();
    }
}

// The flag is set before the platform is asked, so this runs once even when no backend loads;
// retries then depend on the timer alone. It also keeps repeated failures from connecting the
// signal several times.
void SessionController::watchNetwork() {
    if (m_networkWatched) return;
    m_networkWatched = true;
    // Where the platform reports reachability, a waiting restore runs as soon as the network is back.
    if (!QNetworkInformation::instance() && !QNetworkInformation::loadDefaultBackend()) return;
    QNetworkInformation* info = QNetworkInformation::instance();
    if (!info || !info->supports(QNetworkInformation::Feature::Reachability)) return;
    connect(info, &QNetworkInformation::reachabilityChanged, this, [this](QNetworkInformation::Reachability r) {
        if (r == QNetworkInformation::Reachability::Online) retryRestoreNow();
    });
}

QCoro::Task<void> SessionController::registerAccount(QString displayName, QString username,
                                                     std::optional<QString> accountProof) {
    auto task = signIn(SignIn::registerAccount, displayName, username, accountProof);
    co_await task;
}

QCoro::Task<void> SessionController::linkDevice(QString accountProof) {
    auto task = signIn(SignIn::linkByProof, accountProof, QString(), std::nullopt);
    co_await task;
}

QCoro::Task<void> SessionController::linkDeviceByCode(QString linkCode) {
    auto task = signIn(SignIn::linkByCode, linkCode, QString(), std::nullopt);
    co_await task;
}

// The meaning of the strings depends on the kind: registering passes the display name as first and
// the username as second, while linking passes the proof or the code as first and leaves second
// empty.
QCoro::Task<void> SessionController::signIn(SignIn kind, QString first, QString second, std::optional<QString> proof) {
    QPointer<SessionController> self(this);
    ProviderScope& scope = m_scope;
    // Outdates a running restore before Loading is set, so that its late result cannot replace the
    // state of this sign-in.
    stopRetrying();
    const quint64 epoch = m_signOutEpoch;
    setState(session_state::Loading{});
    std::exception_ptr failure;
    try {
        // Identity and generated keys are stored before the service is called. If storing fails,
        // no device has been created there, and a device the service does create has its keys
        // here.
        auto ensuring = scope.identityKeystore().ensure();
        co_await ensuring;
        const crypto::GeneratedSignalPrekeySet material = crypto::SignalMaterial::generate();
        auto persisting = scope.signalKeystore().persistGenerated(material);
        co_await persisting;
        ApiClient& api = scope.apiClient();
        std::optional<Session> session;
        if (kind == SignIn::registerAccount) {
            auto call = api.registerAccount(proof.value_or(QString()), first, material.identityPublicKey,
                                            material.registrationId, second);
            session.emplace(co_await call);
        } else if (kind == SignIn::linkByProof) {
            auto call = api.linkDevice(first, material.identityPublicKey, material.registrationId);
            session.emplace(co_await call);
        } else {
            auto call = api.linkDeviceByCode(material.identityPublicKey, first, material.registrationId);
            session.emplace(co_await call);
        }
        if (!self) co_return;
        if (m_signOutEpoch != epoch) {
            // A sign-out came while the service made this device: it wins, and the device goes again.
            auto leaving = leaveQuietly(*session);
            co_await leaving;
            throw StateError(QStringLiteral("not signed in"));
        }
        auto finishing = finishAuthSession(*session, material, epoch);
        co_await finishing;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // After a sign-out the state belongs to that sign-out, so the failure is not shown there.
        // The caller still receives it through the rethrow below.
        if (self && m_signOutEpoch == epoch) setError(failure);
        std::rethrow_exception(failure);
    }
}

// The two steps have separate handlers, so the saved session is cleared even when the service
// cannot be reached.
QCoro::Task<void> SessionController::leaveQuietly(Session session) {
    ApiClient& api = m_scope.apiClient();
    try {
        auto leaving = api.logout(session);
        co_await leaving;
    } catch (...) {
    }
    try {
        auto clearing = api.clearSession();
        co_await clearing;
    } catch (...) {
    }
}

// Until SignedIn is set, a sign-out finds no session in the state and cannot log this device out,
// so the checks up to there do it themselves and throw. After that, signOut sees the session and
// handles it, and this coroutine just returns.
QCoro::Task<void> SessionController::finishAuthSession(Session session, crypto::GeneratedSignalPrekeySet material,
                                                       quint64 epoch) {
    QPointer<SessionController> self(this);
    ProviderScope& scope = m_scope;
    ApiClient& api = scope.apiClient();

    // The service saved the session already. Without its pre-keys nobody can open a chat with this
    // device, so a failed upload takes the sign-in back: the service drops the device and nothing
    // is left for a restart to restore.
    std::exception_ptr uploadFailure;
    try {
        auto uploading = api.uploadPrekeys(session, material.oneTimePrekeyUploadForms, material.kyberPrekeyUploadForm,
                                           material.signedPrekeyUploadForm);
        co_await uploading;
    } catch (...) {
        uploadFailure = std::current_exception();
    }
    if (uploadFailure) {
        auto leaving = leaveQuietly(session);
        co_await leaving;
        rethrowMapped(uploadFailure);
    }
    if (!self) co_return;
    if (m_signOutEpoch != epoch) {
        auto leaving = leaveQuietly(session);
        co_await leaving;
        throw StateError(QStringLiteral("not signed in"));
    }

    // An upsert, so signing in again as a user already known on this device updates the row
    // instead of failing on a duplicate.
    auto writing = scope.database().localUsers.insertOnConflictUpdate(userRow(session));
    co_await writing;
    if (!self) co_return;
    if (m_signOutEpoch != epoch) {
        auto leaving = leaveQuietly(session);
        co_await leaving;
        throw StateError(QStringLiteral("not signed in"));
    }
    setState(session_state::SignedIn{session});
    auto activating = scope.cryptoEngine().activate(session);
    co_await activating;
    if (!self || m_signOutEpoch != epoch) co_return;
    auto starting = scope.messaging().start(session);
    co_await starting;
    if (!self || m_signOutEpoch != epoch) co_return;
    invalidateProfileProviders(session.userId);
}

// Steps that may fail have their own handlers, so the device ends signed out even when offline.
// Unlike an account deletion, this does not call wipeDevice.
QCoro::Task<void> SessionController::signOut() {
    QPointer<SessionController> self(this);
    ProviderScope& scope = m_scope;
    // Raised before the first wait, so a sign-in or profile change already in flight finds a
    // different epoch when it resumes.
    ++m_signOutEpoch;
    stopRetrying();
    // Taken before the waits below, during which the state may change. It is empty when sign-out
    // comes during Loading or Error; the logout call is then skipped.
    const std::optional<Session> remembered = currentSession();
    // No beacon or packet may carry this account after it has signed out.
    auto nearbyOff = scope.switchNearbyOff();
    co_await nearbyOff;
    if (!self) co_return;
    try {
        auto stopping = scope.messaging().stop();
        co_await stopping;
    } catch (...) {
    }
    if (!self) co_return;
    if (remembered) {
        try {
            auto leaving = scope.apiClient().logout(*remembered);
            co_await leaving;
        } catch (...) {
        }
        if (!self) co_return;
    }
    scope.cryptoEngine().reset();
    try {
        auto clearing = scope.apiClient().clearSession();
        co_await clearing;
    } catch (...) {
    }
    if (!self) co_return;
    setState(session_state::SignedOut{});
    invalidateProfileProviders(remembered ? std::optional<QString>(remembered->userId) : std::nullopt);
}

// The username is recorded, the service is asked, and only an acceptance touches local data. On a
// refusal or an unknown answer the state stays as it was and the failure goes to the caller.
QCoro::Task<void> SessionController::deleteAccount(QString typedUsername) {
    QPointer<SessionController> self(this);
    ProviderScope& scope = m_scope;
    const Session session = requireSession();
    const QString deletionKey = scope.scopedKey(kDeletionKey);
    // Recorded before the service is asked: an acceptance the program does not live to hear still
    // ends in a wiped device at the next start.
    auto recording = scope.secretStore().write(deletionKey, typedUsername);
    co_await recording;
    if (!self) co_return;
    std::exception_ptr failure;
    try {
        auto deleting = scope.apiClient().deleteAccount(session, typedUsername);
        co_await deleting;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return;
    const DeletionAnswer answer = deletionAnswer(failure);
    if (answer == DeletionAnswer::refused) {
        // Nothing was deleted. Should the record stay, the next start asks, hears the same refusal
        // and drops it then.
        try {
            auto forgetting = scope.secretStore().remove(deletionKey);
            co_await forgetting;
        } catch (...) {
        }
    }
    // An answer that never came keeps the record: the next start asks again.
    if (answer != DeletionAnswer::accepted) std::rethrow_exception(failure);
    if (!self) co_return;
    // Raised only after the acceptance, so a refused deletion does not cut off other operations
    // that are under way.
    ++m_signOutEpoch;
    stopRetrying();
    auto nearbyOff = scope.switchNearbyOff();
    co_await nearbyOff;
    if (!self) co_return;
    std::exception_ptr wipeFailure;
    try {
        auto wiping = wipeAfterDeletion();
        co_await wiping;
    } catch (...) {
        wipeFailure = std::current_exception();
    }
    if (!self) co_return;
    if (wipeFailure) {
        // The record normally goes in the last step of the wipe, so the scheduled restore attempt
        // finds it and continues through resumeDeletion.
        retryWipeLater(wipeFailure);
        std::rethrow_exception(wipeFailure);
    }
    setState(session_state::SignedOut{});
    invalidateProfileProviders(session.userId);
}

// Returns true only for a refusal. In the other cases the state has been set here, or the
// controller is gone, and the caller must not open the saved session.
QCoro::Task<bool> SessionController::resumeDeletion(QString typedUsername) {
    QPointer<SessionController> self(this);
    ProviderScope& scope = m_scope;
    ApiClient& api = scope.apiClient();
    auto loading = api.loadSession();
    const std::optional<Session> saved = co_await loading;
    if (!self) co_return false;
    if (saved) {
        std::exception_ptr failure;
        try {
            auto deleting = api.deleteAccount(*saved, typedUsername);
            co_await deleting;
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self) co_return false;
        const DeletionAnswer answer = deletionAnswer(failure);
        if (answer == DeletionAnswer::refused) {
            auto forgetting = scope.secretStore().remove(scope.scopedKey(kDeletionKey));
            co_await forgetting;
            co_return true;
        }
        if (answer == DeletionAnswer::unknown) {
            // Whether the account is gone is not known yet: nothing of it opens until the service says.
            m_retrying = true;
            // Shows the failure and arms the timer; the next attempt reads the same record and
            // asks again.
            setError(failure);
            scheduleRetry();
            co_return false;
        }
    }
    // Accepted now or before (without a saved session nobody can ask any more): the device is wiped.
    std::exception_ptr failure;
    try {
        auto wiping = wipeAfterDeletion();
        co_await wiping;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return false;
    if (failure) {
        retryWipeLater(failure);
        co_return false;
    }
    m_retrying = false;
    setState(session_state::SignedOut{});
    invalidateProfileProviders(saved ? std::optional<QString>(saved->userId) : std::nullopt);
    co_return false;
}

// Messaging is stopped first so that the wipe does not run underneath it. A failed wipe is held
// back until the sender keys in memory, the browser sign-in and the crypto engine have been dealt
// with, then thrown.
QCoro::Task<void> SessionController::wipeAfterDeletion() {
    QPointer<SessionController> self(this);
    ProviderScope& scope = m_scope;
    try {
        auto stopping = scope.messaging().stop();
        co_await stopping;
    } catch (...) {
    }
    if (!self) co_return;
    std::exception_ptr failure;
    for (int attempt = 0; attempt < kWipeAttempts; ++attempt) {
        // Reset on each pass so that only the last try counts: two failures followed by a success
        // leave no failure to throw.
        failure = nullptr;
        try {
            auto wiping = wipeDevice();
            co_await wiping;
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self) co_return;
        if (!failure) break;
    }
    if (!self) co_return;
    // The sender keys are held in memory too: drop them with the wiped store.
    auto forgetting = scope.senderKeyStore().forget();
    co_await forgetting;
    try {
        auto disconnecting = scope.nativeOAuth().disconnectQuietly();
        co_await disconnecting;
    } catch (...) {
    }
    if (!self) co_return;
    scope.cryptoEngine().reset();
    if (failure) std::rethrow_exception(failure);
}

// The order is rows, checkpoint, secrets. If the program ends before the secrets are erased, the
// deletion record is still there and the next start wipes again.
QCoro::Task<void> SessionController::wipeDevice() {
    ProviderScope& scope = m_scope;
    AppDatabase& db = scope.database();
    auto wiping = db.wipeLocalAccountData();
    co_await wiping;
    // A commit of this connection becomes durable at a checkpoint, and the record of the deletion
    // goes with the secrets below: the rows must be gone for good before it.
    auto syncing = db.customSelect(QStringLiteral("PRAGMA wal_checkpoint(FULL)"));
    const SqlResult synced = co_await syncing;
    // A blocked checkpoint can report itself in the result row instead of as an error: a first
    // column of 0 means it was not blocked, 1 that it was. Throwing here keeps the secrets, and
    // with them the record, for the next try.
    if (synced.empty() || !(synced.row(0).at(0) == SqlValue(0)))
        throw StateError(QStringLiteral("the wiped database could not be written through"));
    auto erasing = scope.secretStore().deleteAll();
    co_await erasing;
}

void SessionController::retryWipeLater(std::exception_ptr failure) {
    // The account is gone at the service while this device still holds some of it.
    m_retrying = true;
    // Cleared before setError emits, since this may run inside a restore attempt and a listener
    // may ask for a retry at once.
    m_attemptRunning = false;
    setError(failure);
    scheduleRetry();
}

QCoro::Task<void> SessionController::updateDisplayName(QString name) {
    QPointer<SessionController> self(this);
    ProviderScope& scope = m_scope;
    const Session session = requireSession();
    // Taken together with the session, before any wait, so publishProfile can tell whether a
    // sign-out came in between.
    const quint64 epoch = m_signOutEpoch;
    const QString trimmed = name.trimmed();
    // The check is on the trimmed text, so a name of spaces only is rejected. The size counts
    // UTF-16 units: 64 pass, 65 do not, and a character outside the basic plane counts as two.
    if (trimmed.isEmpty() || trimmed.size() > kMaxDisplayNameLength)
        throw ArgumentError(QStringLiteral("display name must be 1\u201364 characters"));
    auto updating = scope.apiClient().updateDisplayName(session, trimmed);
    const QString confirmed = co_await updating;
    if (!self) co_return;
    // The name that the service returned is published, not the one typed.
    auto publishing = publishProfile(session.copyWith(confirmed), epoch);
    co_await publishing;
}

QCoro::Task<void> SessionController::uploadProfilePhoto(QByteArray bytes, QString contentType) {
    QPointer<SessionController> self(this);
    ProviderScope& scope = m_scope;
    const Session session = requireSession();
    // Checked before anything is sent. Exactly 2097152 bytes pass; one more is rejected.
    if (bytes.size() > kMaxProfilePhotoBytes)
        throw StateError(QStringLiteral("Profile photo must be under ") + formatMb(kMaxProfilePhotoBytes));
    const quint64 epoch = m_signOutEpoch;
    auto uploading = scope.apiClient().uploadAvatar(session, bytes, contentType);
    co_await uploading;
    if (!self) co_return;
    auto publishing = publishProfile(session.copyWith(std::nullopt, true), epoch);
    co_await publishing;
}

QCoro::Task<void> SessionController::removeProfilePhoto() {
    QPointer<SessionController> self(this);
    ProviderScope& scope = m_scope;
    const Session session = requireSession();
    const quint64 epoch = m_signOutEpoch;
    auto removing = scope.apiClient().deleteAvatar(session);
    co_await removing;
    if (!self) co_return;
    auto publishing = publishProfile(session.copyWith(std::nullopt, false), epoch);
    co_await publishing;
}

// Stores the session, then the database row, and only then publishes the state. The epoch is
// compared again after each wait so that a profile change does not set SignedIn over a sign-out.
QCoro::Task<void> SessionController::publishProfile(Session session, quint64 epoch) {
    QPointer<SessionController> self(this);
    ProviderScope& scope = m_scope;
    // Signed out while the service answered: the change is not this device's any more.
    if (m_signOutEpoch != epoch) throw StateError(QStringLiteral("not signed in"));
    auto saving = scope.apiClient().saveSession(session);
    co_await saving;
    if (!self) co_return;
    if (m_signOutEpoch != epoch) throw StateError(QStringLiteral("not signed in"));
    auto writing = scope.database().localUsers.insertOnConflictUpdate(userRow(session));
    co_await writing;
    if (!self) co_return;
    if (m_signOutEpoch != epoch) throw StateError(QStringLiteral("not signed in"));
    setState(session_state::SignedIn{session});
    // Replacing one photo with another leaves the session equal to the old one, so this
    // invalidation is what marks the cached image as outdated.
    invalidateProfileProviders(session.userId);
}

}  // namespace velmor
