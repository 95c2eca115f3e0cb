/*
 * Checks the shell from its plain rules up to a started window: initials, breakpoints, colours and
 * splash frames first, then the welcome gate, startup, navigation, the foreground flag, the update
 * check, file picking and the bundled font. Tests that need a shell build a ShellScope over a
 * session and a store local to the test, and change those to drive it. Startup tests hand
 * startApplication a set of steps and a factory for the shell context, and observe which of them
 * ran. Where the outcome depends on the window, the test spins the event loop until it shows; the
 * update check's delay runs on a manual clock.
 */
#include "app_entry.h"
#include "velmor/test/memory_secret_store.h"
#include "conversations/conversation_prefs.h"
#include "ui/app_startup.h"
#include "ui/shell_context.h"
#include "common/error_sentences.h"
#include "ui/ui_helpers.h"
#include "ui/velmor_theme.h"
#include "ui/welcome_flight.h"
#include "velmor/domain/errors.h"
#include "velmor/test/support.h"

#include <QFontDatabase>
#include <QResource>
#include <QQuickView>
#include <QScopeGuard>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace velmor {
namespace {

// A shell over a settable session and an in-memory store, its first run already seen.
ShellScope::Options plainShell(SessionStateSource& session, VelmorSecretStore& store) {
    // The options keep plain pointers, so the caller's session and store must outlive a ShellScope
    // made from them.
    ShellScope::Options o;
    o.session = &session;
    o.secretStore = &store;
    o.welcomeKey = QStringLiteral("k");
    return o;
}

// Initials come from the words left after splitting on blanks: two or more words give the first
// letters of the first two, a single word its first two letters, a group one letter, and a blank
// name a question mark. So "  ann \t lee  moss " splits into ann, lee and moss and gives AL.
TEST(AvatarInitials, Table) {
    struct Case {
        QString name;
        bool group;
        QString initials;
    };
    const std::vector<Case> cases = {
        {QString(), false, QStringLiteral("?")},          {QStringLiteral("   "), false, QStringLiteral("?")},
        {QStringLiteral("ann"), false, QStringLiteral("AN")}, {QStringLiteral("a"), false, QStringLiteral("A")},
        {QStringLiteral("ann lee"), false, QStringLiteral("AL")},
        {QStringLiteral("  ann \t lee  moss "), false, QStringLiteral("AL")},
        {QStringLiteral("team blue"), true, QStringLiteral("T")},
    };
    for (const auto& c : cases) EXPECT_EQ(avatarInitials(c.name, c.group), c.initials) << c.name.toStdString();
}

// Both limits belong to the larger class: 900 is already wide, and 600 is no longer compact. A
// height of 599 is enough to make a window compact even at a width of 1280.
TEST(PlatformFeel, Breakpoints) {
    EXPECT_FALSE(VelmorPlatformFeel::isWide(899));
    EXPECT_TRUE(VelmorPlatformFeel::isWide(900));
    EXPECT_TRUE(VelmorPlatformFeel::isCompact(1280, 599));
    EXPECT_FALSE(VelmorPlatformFeel::isCompact(600, 600));
}

TEST(ThemeSchemes, BubblesAndContainers) {
    EXPECT_EQ(VelmorColorScheme::dark().bubbleOut, VelmorColorScheme::dark().primaryContainer);
    EXPECT_EQ(VelmorColorScheme::light().bubbleIn, QColor(Qt::white));
    EXPECT_EQ(VelmorColorScheme::light().surfaceContainerHighest, QColor(Qt::white));
    EXPECT_EQ(VelmorColorScheme::dark().surface, QColor(0xFF121821));
    // An alpha of 0 makes the light scheme's tint fully transparent, so it adds no colour to a
    // surface.
    EXPECT_EQ(VelmorColorScheme::light().surfaceTint.alpha(), 0);
}

TEST(WelcomeFlightFrame, StillAndPlaying) {
    // The second argument says whether the splash plays. Without it the frame is a fixed picture
    // at full opacity, with no tagline and no skip button, even halfway through.
    const auto still = WelcomeFlightFrame::at(0.5, false);
    EXPECT_EQ(still.opacity, 1);
    EXPECT_EQ(still.wingPhase, 0.42);
    EXPECT_EQ(still.taglineOpacity, 0);
    EXPECT_FALSE(still.skipVisible);

    const auto start = WelcomeFlightFrame::at(0, true);
    EXPECT_EQ(start.opacity, 0);  // the application shows through while the splash fades in
    EXPECT_NEAR(start.shiftAcross, -0.55, 1e-9);
    // "Skip" appears after 12 % of 3400 ms, that is 408 ms.
    EXPECT_FALSE(WelcomeFlightFrame::at(0.407 / 3.4, true).skipVisible);
    // The limit itself is still hidden: 0.12 * 3400 is exactly 408 ms, and the button needs more
    // than that. The neighbours at 407 and 409 ms pin the change to within a millisecond on each
    // side.
    EXPECT_FALSE(WelcomeFlightFrame::at(0.12, true).skipVisible);
    EXPECT_TRUE(WelcomeFlightFrame::at(0.409 / 3.4, true).skipVisible);

    const auto middle = WelcomeFlightFrame::at(0.6, true);
    EXPECT_EQ(middle.opacity, 1);
    EXPECT_NEAR(middle.shiftAcross, 0, 1e-9);  // the flight has landed at 0.52
    // The splash has to end fully transparent, or removing the layer would show as a jump.
    EXPECT_NEAR(WelcomeFlightFrame::at(1, true).opacity, 0, 1e-9);
    EXPECT_NEAR(WelcomeFlightFrame::at(0.91, true).fadeOut, 0.685, 0.01);  // ease-in: slow at first
}

// GoogleTest makes a new fixture for each test, so a flag stored or a failure switched on in one
// does not reach the next.
class WelcomeGate : public ::testing::Test {
protected:
    test::MemorySecretStore store;
    const QString key = QStringLiteral("velmor.welcome_seen_v1");
};

TEST_F(WelcomeGate, FirstRunPlaysAndStoresTheFlag) {
    WelcomeFlightGateController gate(store, key);
    // Before start() the flag has not been read, so the gate already covers the application but
    // plays nothing; otherwise the application could flash up ahead of a first-run splash.
    EXPECT_TRUE(gate.covering());
    EXPECT_FALSE(gate.playing());
    gate.start();
    ASSERT_TRUE(gate.loaded());  // the memory store answers at once
    EXPECT_TRUE(gate.playing());
    // Finishing does two things, both checked below: it stores "1" for the next run and takes the
    // layer away.
    gate.finish();
    EXPECT_EQ(store.values.value(key), QStringLiteral("1"));
    EXPECT_FALSE(gate.covering());
}

TEST_F(WelcomeGate, SeenFlagRemovesTheLayerAndOtherValuesDoNot) {
    store.values.insert(key, QStringLiteral("1"));
    WelcomeFlightGateController seen(store, key);
    seen.start();
    EXPECT_FALSE(seen.covering());

    // Only the exact text "1" counts as seen; another value, such as "true", is treated like a
    // missing flag and the splash plays.
    store.values.insert(key, QStringLiteral("true"));
    WelcomeFlightGateController other(store, key);
    other.start();
    EXPECT_TRUE(other.playing());
}

TEST_F(WelcomeGate, UnreadableFlagPlaysAndAFailedWriteStillRemovesTheLayer) {
    // Both failures lean towards a usable application: an unreadable flag counts as not seen, and
    // a failed write does not keep the layer up.
    store.failReads = true;
    store.failWrites = true;
    WelcomeFlightGateController gate(store, key);
    gate.start();
    EXPECT_TRUE(gate.playing());
    gate.finish();
    EXPECT_FALSE(gate.covering());
    EXPECT_FALSE(store.values.contains(key));  // plays again next time
}

TEST(Startup, BaseUrlThatIsNotHttpsStopsBeforeAnythingIsShown) {
    // One base has the wrong scheme, one has https but no host, and one is empty; each has to be
    // refused.
    for (const QString& base : {QStringLiteral("http://127.0.0.1:8443"), QStringLiteral("https://"), QString()}) {
        QQuickView view;
        bool contextMade = false;
        StartupSteps steps;
        steps.apiBase = base;
        bool signalInit = false;
        steps.initSignalLibrary = [&] { signalInit = true; };
        // The null result is never used: the address is checked before the factory is called, and
        // contextMade proves it.
        auto make = [&]() -> ShellContext* {
            contextMade = true;
            return nullptr;
        };
        EXPECT_THROW(startApplication(view, steps, make), StateError) << base.toStdString();
        EXPECT_FALSE(contextMade);
        EXPECT_FALSE(signalInit);
        EXPECT_EQ(view.rootObject(), nullptr);
        EXPECT_FALSE(view.isVisible());
    }
}

TEST(Startup, StepsRunInOrderAndAFailingNativeCryptoIsIgnored) {
    QQuickView view;
    std::vector<std::string> order;
    StartupSteps steps;
    steps.apiBase = QStringLiteral("https://api.example.test");
    steps.initNativeCrypto = [&] {
        order.push_back("native");
        // This exception must be swallowed by startApplication: startup goes on to the signal
        // library and the root, as the order below shows. The signal library gets no such leniency
        // in the test after this one.
        throw std::runtime_error("no library");
    };
    steps.initSignalLibrary = [&] { order.push_back("signal"); };
    test::MemorySecretStore store;
    SettableSessionStateSource session(SessionStateSource::Form::SignedOut);
    std::unique_ptr<ShellScope> scope;
    // The scope is kept outside the factory because the factory returns only a plain pointer to
    // the context inside it.
    auto make = [&]() -> ShellContext* {
        order.push_back("root");
        scope = std::make_unique<ShellScope>(plainShell(session, store));
        return scope->context();
    };
    startApplication(view, steps, make);
    EXPECT_EQ(order, (std::vector<std::string>{"native", "signal", "root"}));
    ASSERT_NE(view.rootObject(), nullptr);
    EXPECT_EQ(scope->context()->router()->location(), QStringLiteral("/auth"));
}

TEST(Startup, FailingSignalLibraryEndsStartup) {
    QQuickView view;
    StartupSteps steps;
    steps.apiBase = QStringLiteral("https://api.example.test");
    // Unlike native crypto, this step is required: its error reaches the caller unchanged in type,
    // and no root object is loaded.
    steps.initSignalLibrary = [] { throw StateError(QStringLiteral("signal library missing")); };
    EXPECT_THROW(startApplication(view, steps, [] { return static_cast<ShellContext*>(nullptr); }), StateError);
    EXPECT_EQ(view.rootObject(), nullptr);
}

// A conversation id set here is a one-time request: signed in, it moves the router and is cleared;
// signed out, it is cleared without moving. An empty id is left as it is.
TEST(PendingConversation, OpensOnlyWhileSignedInAndIsConsumed) {
    test::MemorySecretStore store;
    SettableSessionStateSource session(SessionStateSource::Form::SignedOut);
    ShellScope scope(plainShell(session, store));
    auto* router = scope.context()->router();
    auto* pending = scope.pendingConversation();

    pending->set(QString());  // empty: nothing happens, the value stays
    EXPECT_EQ(pending->value(), std::optional<QString>(QString()));
    pending->set(QStringLiteral("c-1"));  // signed out: dropped
    EXPECT_EQ(router->location(), QStringLiteral("/auth"));
    EXPECT_EQ(pending->value(), std::nullopt);

    // The router follows the session at once, with no event loop in between, so signing in leaves
    // /auth before the next request is made.
    session.setForm(SessionStateSource::Form::SignedIn);
    EXPECT_EQ(router->location(), QStringLiteral("/chats"));
    pending->set(QStringLiteral("c-2"));
    EXPECT_EQ(router->location(), QStringLiteral("/chats/c-2"));
    EXPECT_EQ(pending->value(), std::nullopt);
}

TEST(ForegroundFlag, FollowsTheApplicationStateAndTheWindow) {
    using V = QWindow::Visibility;
    // Both parts have to agree: a hidden or suspended application is in the background whatever
    // its window, and a minimised or hidden window is too, even while the application is active.
    // No window at all does not count against it.
    const struct {
        Qt::ApplicationState state;
        std::optional<V> window;
        bool foreground;
    } cases[] = {
        {Qt::ApplicationActive, V::Windowed, true},
        {Qt::ApplicationInactive, V::Maximized, true},  // merely lost the focus
        {Qt::ApplicationInactive, std::nullopt, true},
        {Qt::ApplicationHidden, V::Windowed, false},
        {Qt::ApplicationSuspended, V::FullScreen, false},
        {Qt::ApplicationActive, V::Minimized, false},
        {Qt::ApplicationActive, V::Hidden, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(inForeground(c.state, c.window), c.foreground) << int(c.state) << " " << int(c.window.value_or(V::AutomaticVisibility));

    // The window's own changes reach the flag.
    test::MemorySecretStore store;
    SettableSessionStateSource session(SessionStateSource::Form::SignedOut);
    ShellScope scope(plainShell(session, store));
    QQuickView view;
    // Watching starts before the window is first shown, so that change is seen as well.
    scope.context()->watchWindow(&view);
    view.show();
    // Visibility changes arrive through the event loop, hence the spinning. The flag is static and
    // shared by the whole process, so each step waits for its own value before the next change.
    ASSERT_TRUE(test::spinUntil([] { return ViewingConversation::foreground(); }));
    view.hide();
    ASSERT_TRUE(test::spinUntil([] { return !ViewingConversation::foreground(); }));
    view.show();
    EXPECT_TRUE(test::spinUntil([] { return ViewingConversation::foreground(); }));
}

// Outside test runs, the silent update check runs once, 3 s after the first frame, and not when the
// root view went away before then.
TEST(SilentUpdateCheck, RunsOnceThreeSecondsAfterTheFirstFrame) {
    // The variable marks a test run, in which the check is left out, so it is removed for this
    // test. The guard puts it back even when an ASSERT leaves the function early.
    const QByteArray uiTest = qgetenv("VELMOR_UI_TEST");
    qunsetenv("VELMOR_UI_TEST");
    auto restore = qScopeGuard([&] { qputenv("VELMOR_UI_TEST", uiTest); });
    for (const bool disposeEarly : {false, true}) {
        SCOPED_TRACE(disposeEarly ? "disposed after 2 s" : "kept");
        // The test and the shell share this clock, so the delay passes only when the test advances
        // it. The starting date is arbitrary; only the differences matter.
        auto clock = std::make_shared<ManualClock>(QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC));
        int checks = 0;
        test::MemorySecretStore store;
        SettableSessionStateSource session(SessionStateSource::Form::SignedOut);
        std::unique_ptr<ShellScope> scope;
        StartupSteps steps;
        steps.apiBase = QStringLiteral("https://api.example.test");
        auto view = std::make_unique<QQuickView>();
        // Made before the view is shown, so the first frame cannot slip by uncounted.
        QSignalSpy frames(view.get(), &QQuickWindow::frameSwapped);
        startApplication(*view, steps, [&]() -> ShellContext* {
            ShellScope::Options o = plainShell(session, store);
            o.clock = clock;
            o.silentUpdateCheck = [&] { ++checks; };
            scope = std::make_unique<ShellScope>(std::move(o));
            return scope->context();
        });
        view->show();
        ASSERT_TRUE(test::spinUntil([&] { return !frames.isEmpty(); }));
        // The condition never holds, so this simply runs the event loop for 100 ms. The delay can
        // then be set up on the manual clock before the clock moves; otherwise the seconds
        // advanced below would not count towards it.
        test::spinUntil([] { return false; }, std::chrono::milliseconds(100));
        clock->advance(std::chrono::milliseconds(2000));
        if (disposeEarly) {
            // The view goes before the scope, since its items use the scope's context.
            view.reset();
            scope.reset();
        }
        // 2000 + 999 = 2999 ms is one short of the delay, so nothing may run yet; the next
        // millisecond makes it 3000.
        clock->advance(std::chrono::milliseconds(999));
        EXPECT_EQ(checks, 0);
        clock->advance(std::chrono::milliseconds(1));
        EXPECT_EQ(checks, disposeEarly ? 0 : 1);
        // Later frames schedule nothing more.
        if (view) view->update();
        test::spinUntil([] { return false; }, std::chrono::milliseconds(100));
        // Thirty more seconds would expose a repeating timer or a second one started by a later
        // frame.
        clock->advance(std::chrono::seconds(30));
        EXPECT_EQ(checks, disposeEarly ? 0 : 1);
    }
}

class ScriptedPicker final : public ShellServices {
public:
    // Has to be set before pickFile is called. It runs inside the coroutine, so what it throws
    // reaches whoever awaits the task, like a real picker's failure.
    std::function<std::optional<PickedFile>()> answer;
    void copyText(const QString&) override {}
    bool openUrl(const QString&) override { return false; }
    void selectionClick() override {}
    QString standardFolder(Folder) const override { return {}; }
    QCoro::Task<std::optional<PickedFile>> pickFile(FileType, QStringList) override { co_return answer(); }
};

TEST(PickFilesIgnoringCancel, CancellationIsNoFileOtherFailuresPass) {
    ScriptedPicker picker;
    picker.answer = [] { return std::optional<PickedFile>(PickedFile{QStringLiteral("a.png"), {}, QByteArray("x")}); };
    auto picked = test::runTask(pickFilesIgnoringCancel(picker, ShellServices::FileType::Image));
    ASSERT_TRUE(picked.has_value());
    EXPECT_EQ(picked->name, QStringLiteral("a.png"));

    // A cancelled pick can show up in two ways, as an empty result or as a platform error with the
    // code user_cancelled. Both must come back as no file.
    picker.answer = [] { return std::optional<PickedFile>(); };
    EXPECT_FALSE(test::runTask(pickFilesIgnoringCancel(picker, ShellServices::FileType::Any)).has_value());

    picker.answer = []() -> std::optional<PickedFile> {
        throw PlatformChannelError(QStringLiteral("user_cancelled"), QString());
    };
    EXPECT_FALSE(test::runTask(pickFilesIgnoringCancel(picker, ShellServices::FileType::Any)).has_value());

    // An error that is not a cancellation has to reach the caller, or a real failure would look
    // like the person changing their mind.
    picker.answer = []() -> std::optional<PickedFile> { throw StateError(QStringLiteral("disk gone")); };
    EXPECT_THROW(test::runTask(pickFilesIgnoringCancel(picker, ShellServices::FileType::Any)), StateError);
}

TEST(DesktopShellServices, PickWithoutAPickerViewFails) {
    // No picker view is attached, so the failure must be an UnsupportedError rather than an empty
    // result, which would read as a cancellation.
    DesktopShellServices services;
    EXPECT_THROW(test::runTask(services.pickFile(ShellServices::FileType::Any, {})), UnsupportedError);
}

// Stickers are drawn in the colour emoji face the application carries, not whatever the system has;
// it lies uncompressed in the program, so the font is read where it lies.
TEST(BundledFonts, TheColourEmojiFaceIsCarriedUncompressed) {
    QQuickView view;
    initUiBindings(*view.engine());
    const QResource face(QStringLiteral(":/velmor/fonts/NotoColorEmoji.ttf"));
    // An ASSERT, because the lines below read the resource's bytes directly.
    ASSERT_TRUE(face.isValid());
    // For a compressed resource data() would point at the compressed bytes, which the font
    // database could not read as a font.
    EXPECT_EQ(face.compressionAlgorithm(), QResource::NoCompression);
    // fromRawData wraps the bytes without copying them. If the font is refused, the family list
    // comes back empty and the check below fails.
    const QStringList families = QFontDatabase::applicationFontFamilies(QFontDatabase::addApplicationFontFromData(
        QByteArray::fromRawData(reinterpret_cast<const char*>(face.data()), face.size())));
    EXPECT_TRUE(families.contains(QStringLiteral("Noto Color Emoji"))) << families.join(QStringLiteral(",")).toStdString();
}

}  // namespace
}  // namespace velmor
