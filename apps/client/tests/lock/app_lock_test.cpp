// The app lock without QML: the controller's state table over a fake verification and an
// in-memory secret store, the lock layer's rules, and the account-password gate over a fake check.
#include "fake_biometric_gate.h"
#include "lock/app_lock_controller.h"
#include "lock/password_gate.h"
#include "ui/app_lock_gate.h"
#include "velmor/test/memory_secret_store.h"
#include "velmor/test/support.h"

#include <QSemaphore>

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <atomic>

namespace velmor {
namespace {

using test::FakeBiometricGate;
using test::MemorySecretStore;
using test::runTask;
using test::spinUntil;

const QString kKey = QStringLiteral("velmor_app_lock_enabled");

struct Lock : ::testing::Test {
    MemorySecretStore store;
    FakeBiometricGate gate;
    std::unique_ptr<AppLockController> lock = std::make_unique<AppLockController>(store, gate);

    AppLockState load(std::optional<QString> stored) {
        if (stored) store.values.insert(kKey, *stored);
        runTask(lock->load());
        return lock->state();
    }
};

struct LoadCase {
    const char* name;
    std::optional<QString> stored;
    bool failReads;
    bool available;
    AppLockState expected;
};

TEST_F(Lock, LoadReadsTheSwitchAndFailsClosed) {
    const LoadCase cases[] = {
        {"missing", std::nullopt, false, true, {false, false, true, false}},
        {"off", QStringLiteral("0"), false, true, {false, false, true, false}},
        {"on starts locked", QStringLiteral("1"), false, true, {true, true, true, false}},
        {"other text is off", QStringLiteral("yes"), false, false, {false, false, false, false}},
        // The switch cannot be read: locked, never open.
        {"unreadable", std::nullopt, true, true, {true, true, true, false}},
        {"unreadable, no verification", std::nullopt, true, false, {true, true, false, false}},
    };
    for (const LoadCase& c : cases) {
        MemorySecretStore s;
        FakeBiometricGate g;
        g.available = c.available;
        s.failReads = c.failReads;
        if (c.stored) s.values.insert(kKey, *c.stored);
        AppLockController controller(s, g);
        EXPECT_FALSE(controller.loaded()) << c.name;
        runTask(controller.load());
        EXPECT_TRUE(controller.loaded()) << c.name;
        EXPECT_EQ(controller.state(), c.expected) << c.name;
    }
}

TEST_F(Lock, LockIfEnabledLocksOnlyAnEnabledLock) {
    load(QStringLiteral("0"));
    lock->lockIfEnabled();
    EXPECT_FALSE(lock->locked());
    gate.answers = {true};
    load(QStringLiteral("1"));
    ASSERT_TRUE(runTask(lock->unlock()));
    EXPECT_EQ(lock->state(), (AppLockState{true, false, true, false}));
    lock->lockIfEnabled();
    EXPECT_EQ(lock->state(), (AppLockState{true, true, true, false}));
}

TEST_F(Lock, UnlockFollowsTheVerification) {
    load(QStringLiteral("1"));
    gate.answers = {false};
    EXPECT_FALSE(runTask(lock->unlock()));
    EXPECT_EQ(lock->state(), (AppLockState{true, true, true, false})) << "refused: still locked, ready for a new try";
    gate.throwOnAuthenticate = true;
    EXPECT_FALSE(runTask(lock->unlock()));
    EXPECT_EQ(lock->state(), (AppLockState{true, true, true, false}));
    gate.throwOnAuthenticate = false;
    gate.answers = {true};
    EXPECT_TRUE(runTask(lock->unlock()));
    EXPECT_EQ(lock->state(), (AppLockState{true, false, true, false}));
    EXPECT_EQ(gate.reasons, QStringList({"Unlock Velmor", "Unlock Velmor", "Unlock Velmor"}));
}

TEST_F(Lock, UnlockWithoutTheLockOpensWithoutAPrompt) {
    load(std::nullopt);
    EXPECT_TRUE(runTask(lock->unlock()));
    EXPECT_TRUE(gate.reasons.isEmpty());
}

TEST_F(Lock, ASecondUnlockWhileThePromptIsOpenOpensNoOther) {
    load(QStringLiteral("1"));
    std::optional<bool> first;
    QCoro::connect(lock->unlock(), lock.get(), [&](bool r) { first = r; });
    ASSERT_TRUE(lock->busy());
    EXPECT_FALSE(runTask(lock->unlock())) << "still locked while the prompt is open";
    EXPECT_EQ(gate.reasons.size(), 1);
    gate.answer(true);
    ASSERT_TRUE(spinUntil([&] { return first.has_value(); }));
    EXPECT_TRUE(*first);
    EXPECT_FALSE(lock->busy());
    EXPECT_FALSE(lock->locked());
}

TEST_F(Lock, TurningOnNeedsAvailabilityAVerificationAndAWrite) {
    load(std::nullopt);
    gate.available = false;
    EXPECT_FALSE(runTask(lock->setEnabled(true)));
    EXPECT_EQ(lock->state(), (AppLockState{false, false, false, false}));
    EXPECT_TRUE(gate.reasons.isEmpty());
    EXPECT_FALSE(store.values.contains(kKey));

    gate.available = true;
    gate.answers = {false};
    EXPECT_FALSE(runTask(lock->setEnabled(true)));
    EXPECT_FALSE(lock->enabled());
    EXPECT_FALSE(store.values.contains(kKey));

    store.failWrites = true;
    gate.answers = {true};
    EXPECT_FALSE(runTask(lock->setEnabled(true)));
    EXPECT_FALSE(lock->enabled());
    store.failWrites = false;

    gate.answers = {true};
    EXPECT_TRUE(runTask(lock->setEnabled(true)));
    EXPECT_EQ(lock->state(), (AppLockState{true, false, true, false}));
    EXPECT_EQ(store.values.value(kKey), "1");
    EXPECT_EQ(gate.reasons.last(), "Turn on Face ID lock for Velmor");
}

TEST_F(Lock, TurningOffAsksNothingAndOpensTheApplication) {
    load(QStringLiteral("1"));
    ASSERT_TRUE(lock->locked());
    EXPECT_TRUE(runTask(lock->setEnabled(false)));
    EXPECT_EQ(lock->state(), (AppLockState{false, false, true, false}));
    EXPECT_EQ(store.values.value(kKey), "0");
    EXPECT_TRUE(gate.reasons.isEmpty());
}

TEST_F(Lock, NothingChangesAfterTheControllerWent) {
    load(QStringLiteral("1"));
    std::optional<bool> result;
    QCoro::connect(lock->unlock(), &gate, [&](bool r) { result = r; });
    lock.reset();
    gate.answer(true);
    ASSERT_TRUE(spinUntil([&] { return result.has_value(); }));
    EXPECT_FALSE(*result);
}

// The lock layer over a settable session.
struct Layer : Lock {
    SettableSessionStateSource session{SessionStateSource::Form::SignedOut};
    std::unique_ptr<AppLockGateController> layer = std::make_unique<AppLockGateController>(*lock, session);
};

TEST_F(Layer, SignedOutNothingCoversEvenWhenLocked) {
    load(QStringLiteral("1"));
    ASSERT_TRUE(lock->locked());
    EXPECT_FALSE(layer->covering());
    layer->lifecycleChanged(AppLockGateController::Lifecycle::hidden);
    layer->lifecycleChanged(AppLockGateController::Lifecycle::resumed);
    EXPECT_TRUE(gate.reasons.isEmpty());
}

TEST_F(Layer, SignedInThePagesStayCoveredUntilTheSwitchIsRead) {
    session.setForm(SessionStateSource::Form::SignedIn);
    EXPECT_TRUE(layer->covering());
    EXPECT_TRUE(layer->loading());
    load(QStringLiteral("0"));
    EXPECT_FALSE(layer->covering());
}

TEST_F(Layer, SigningInWithTheLockOnOpensThePromptAtOnce) {
    load(QStringLiteral("1"));
    session.setForm(SessionStateSource::Form::SignedIn);
    EXPECT_TRUE(layer->covering());
    EXPECT_EQ(gate.reasons.size(), 1);
    EXPECT_TRUE(lock->busy());
    gate.answer(true);
    ASSERT_TRUE(spinUntil([&] { return !lock->busy(); }));
    EXPECT_FALSE(layer->covering());
}

TEST_F(Layer, HidingLocksAndOpensThePromptReturningOpensNoSecond) {
    session.setForm(SessionStateSource::Form::SignedIn);
    load(QStringLiteral("0"));
    gate.answers = {true};
    ASSERT_TRUE(runTask(lock->setEnabled(true)));
    layer->lifecycleChanged(AppLockGateController::Lifecycle::inactive);
    EXPECT_FALSE(layer->covering()) << "losing the focus is not hiding";
    layer->lifecycleChanged(AppLockGateController::Lifecycle::hidden);
    EXPECT_TRUE(layer->covering());
    EXPECT_EQ(gate.reasons.size(), 2) << "the prompt opens as soon as the application is locked";
    layer->lifecycleChanged(AppLockGateController::Lifecycle::resumed);
    EXPECT_EQ(gate.reasons.size(), 2) << "the open prompt is found, no second one";
    gate.answer(false);
    ASSERT_TRUE(spinUntil([&] { return !lock->busy(); }));
    EXPECT_TRUE(layer->covering());
    layer->lifecycleChanged(AppLockGateController::Lifecycle::paused);
    layer->lifecycleChanged(AppLockGateController::Lifecycle::resumed);
    EXPECT_EQ(gate.reasons.size(), 3) << "coming back to a locked window asks again";
}

TEST_F(Layer, AnUnreadableSwitchKeepsASignedInApplicationLocked) {
    store.failReads = true;
    session.setForm(SessionStateSource::Form::SignedIn);
    gate.answers = {false};
    load(std::nullopt);
    EXPECT_TRUE(layer->covering());
    ASSERT_TRUE(spinUntil([&] { return !lock->busy(); }));
    EXPECT_TRUE(layer->covering()) << "a refused verification leaves it locked";
}

// A device with no way to verify the person (no PAM service, no Windows Hello): the lock screen
// opens no prompt that cannot be answered and offers signing out, which only then is run.
TEST_F(Layer, ALockThatCannotCheckOffersSigningOutInstead) {
    int signOuts = 0;
    layer->setSignOut([&] { ++signOuts; });
    gate.available = false;
    layer->signOut();
    session.setForm(SessionStateSource::Form::SignedIn);
    load(QStringLiteral("1"));
    EXPECT_TRUE(layer->covering());
    EXPECT_TRUE(layer->cannotCheck());
    EXPECT_TRUE(gate.reasons.isEmpty());
    layer->unlock();
    layer->lifecycleChanged(AppLockGateController::Lifecycle::hidden);
    layer->lifecycleChanged(AppLockGateController::Lifecycle::resumed);
    EXPECT_TRUE(gate.reasons.isEmpty());
    EXPECT_EQ(signOuts, 0);
    layer->signOut();
    EXPECT_EQ(signOuts, 1);

    // Where the check is there, nothing of it: the lock opens as before.
    gate.available = true;
    load(QStringLiteral("1"));
    EXPECT_FALSE(layer->cannotCheck());
    layer->signOut();
    EXPECT_EQ(signOuts, 1);
}

// The account-password gate over a fake check of its own.
struct PasswordGate : ::testing::Test {
    std::atomic<int> checks{0};
    QString checkedAccount;
    // While holding, a check waits for a release: the "checking" state can be seen, whatever the
    // speed of the worker.
    std::atomic<bool> holding{false};
    QSemaphore release;
    AccountPasswordGate gate{[this](const QString& account, const char* password) {
                                 if (holding) release.acquire();
                                 ++checks;
                                 checkedAccount = account;
                                 return QByteArray(password) == "right one" ? AccountPasswordGate::Check::passed
                                                                            : AccountPasswordGate::Check::refused;
                             },
                             [] { return true; }, QStringLiteral("ada")};
};

TEST_F(PasswordGate, AWrongPasswordKeepsTheDialogOpenTheRightOnePasses) {
    EXPECT_TRUE(runTask(gate.isAvailable()));
    std::optional<bool> result;
    QCoro::connect(gate.authenticate(QStringLiteral("Unlock Velmor")), &gate, [&](bool r) { result = r; });
    ASSERT_TRUE(gate.open());
    EXPECT_EQ(gate.reason(), "Unlock Velmor");
    holding = true;
    gate.submit(QStringLiteral("wrong"));
    EXPECT_TRUE(gate.checking());
    holding = false;
    release.release();
    ASSERT_TRUE(spinUntil([&] { return !gate.checking(); }));
    EXPECT_TRUE(gate.refused());
    EXPECT_TRUE(gate.open());
    EXPECT_FALSE(result.has_value());
    gate.submit(QString());  // an empty field checks nothing
    EXPECT_FALSE(gate.checking());
    gate.submit(QStringLiteral("right one"));
    ASSERT_TRUE(spinUntil([&] { return result.has_value(); }));
    EXPECT_TRUE(*result);
    EXPECT_FALSE(gate.open());
    EXPECT_EQ(checks.load(), 2);
    EXPECT_EQ(checkedAccount, "ada");
}

TEST_F(PasswordGate, CancellingAnswersNoAndASecondPromptIsRefused) {
    std::optional<bool> result;
    QCoro::connect(gate.authenticate(QStringLiteral("Unlock Velmor")), &gate, [&](bool r) { result = r; });
    EXPECT_FALSE(runTask(gate.authenticate(QStringLiteral("again")))) << "one dialog at a time";
    gate.cancel();
    ASSERT_TRUE(spinUntil([&] { return result.has_value(); }));
    EXPECT_FALSE(*result);
    EXPECT_EQ(checks.load(), 0);
}

// A check still running when its dialog is cancelled answers nothing to the next dialog.
TEST(PasswordGateStaleCheck, AnAnswerForACancelledDialogDoesNotReachTheNextOne) {
    QSemaphore release;
    AccountPasswordGate gate{[&release](const QString&, const char*) {
                                 release.acquire();
                                 return AccountPasswordGate::Check::passed;
                             },
                             [] { return true; }, QStringLiteral("ada")};
    std::optional<bool> first, second;
    QCoro::connect(gate.authenticate(QStringLiteral("Unlock Velmor")), &gate, [&](bool r) { first = r; });
    gate.submit(QStringLiteral("typed before cancel"));
    ASSERT_TRUE(gate.checking());
    gate.cancel();
    ASSERT_TRUE(spinUntil([&] { return first.has_value(); }));
    EXPECT_FALSE(*first);
    QCoro::connect(gate.authenticate(QStringLiteral("Unlock Velmor")), &gate, [&](bool r) { second = r; });
    ASSERT_TRUE(gate.open());
    release.release();  // the old check passes now
    spinUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_FALSE(second.has_value()) << "nothing was typed into this dialog";
    EXPECT_TRUE(gate.open());
    EXPECT_FALSE(gate.checking());
    gate.cancel();
    ASSERT_TRUE(spinUntil([&] { return second.has_value(); }));
}

TEST(PasswordGateAvailability, NoAccountOrNoStackIsUnavailable) {
    AccountPasswordGate broken({}, [] { return false; }, QStringLiteral("ada"));
    EXPECT_FALSE(runTask(broken.isAvailable()));
    AccountPasswordGate throwing({}, []() -> bool { throw std::runtime_error("no pam"); }, QStringLiteral("ada"));
    EXPECT_FALSE(runTask(throwing.isAvailable()));
}

}  // namespace
}  // namespace velmor
