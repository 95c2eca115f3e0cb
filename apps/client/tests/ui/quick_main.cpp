// Qt Quick tests of the shell: each test file gets its own engine and its own shell over a
// settable session, recording services and an in-memory secret store.
#include "velmor/test/memory_secret_store.h"
#include "shell_support.h"
#include "data/local/app_database.h"
#include "conversations/blocked_users.h"
#include "features/common/screen_scope.h"
#include "providers/provider_scope.h"
#include "ui/app_startup.h"
#include "velmor/domain/errors.h"
#include "velmor/test/support.h"

#include <QBuffer>
#include <QImage>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QTemporaryDir>
#include <QtQuickTest>

#include <memory>
#include <vector>

namespace velmor::test {

QByteArray pngOf(QColor color) {
    QImage image(64, 64, QImage::Format_RGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Pictures by key: "photo" is red for people and blue for conversations, "broken" is not a
// picture, "throws" fails, anything else has none.
QCoro::Task<std::optional<QByteArray>> testPicture(QString key, QColor color) {
    if (key == QLatin1String("photo")) co_return pngOf(color);
    if (key == QLatin1String("broken")) co_return QByteArrayLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
    if (key == QLatin1String("throws")) throw StateError(QStringLiteral("not signed in"));
    co_return std::nullopt;
}

// What a test file steers: the session form, the system's colour scheme, the first-run flag.
class TestShell : public QObject {
    Q_OBJECT
    Q_PROPERTY(int clicks READ clicks CONSTANT)
public:
    explicit TestShell(QQmlEngine* engine) : m_engine(engine) {
        store.values.insert(QStringLiteral("velmor.welcome_seen_v1"), QStringLiteral("1"));
        ShellScope::Options o = shellOptions(session, services, store, QStringLiteral("velmor.welcome_seen_v1"));
        o.imageSources[QStringLiteral("avatar-user")] = [](const QString& key) { return testPicture(key, Qt::red); };
        o.imageSources[QStringLiteral("avatar-conversation")] = [](const QString& key) {
            return testPicture(key, Qt::blue);
        };
        scope = std::make_unique<ShellScope>(std::move(o));
        scope->context()->attach(engine);
        scope->context()->welcomeGate()->start();
    }
    int clicks() const { return services.clicks; }
    Q_INVOKABLE int clickCount() const { return services.clicks; }
    Q_INVOKABLE void setSession(int form) { session.setForm(static_cast<SessionStateSource::Form>(form)); }
    Q_INVOKABLE void setSystemDark(bool dark) { scope->systemScheme()->setDark(dark); }
    Q_INVOKABLE QString stored(const QString& key) const { return store.values.value(key); }
    // A first-run gate over this file's store; `seen` puts the flag in first.
    Q_INVOKABLE QObject* newGate(const QString& key, bool seen) {
        if (seen) store.values.insert(key, QStringLiteral("1"));
        else store.values.remove(key);
        gates.push_back(std::make_unique<WelcomeFlightGateController>(store, key));
        QJSEngine::setObjectOwnership(gates.back().get(), QJSEngine::CppOwnership);
        return gates.back().get();
    }
    Q_INVOKABLE void startGate(QObject* gate) {
        if (auto* g = qobject_cast<WelcomeFlightGateController*>(gate)) g->start();
    }

    // The screens' provider scope over a private folder, made when a test first asks for data.
    ProviderScope& providers() {
        if (!m_providers) {
            ProviderScopeConfig config;
            config.appDataFolder = m_data.path();
            config.secrets = &providerSecrets;
            config.apiBase = QStringLiteral("https://127.0.0.1:9");
            m_providers = std::make_unique<ProviderScope>(config);
        }
        return *m_providers;
    }
    Q_INVOKABLE void provideScreens() { provideScreenScope(m_engine, &providers()); }
    Q_INVOKABLE void addConversation(const QString& id, const QString& type, const QString& title,
                                     const QString& peerId, const QString& peerName, int secondsAgo) {
        LocalConversationsCompanion c;
        c.id = id;
        c.type = type;
        if (!title.isEmpty()) c.title = title;
        if (!peerId.isEmpty()) c.peerUserId = peerId;
        if (!peerName.isEmpty()) c.peerUsername = peerName;
        c.transportHint = QStringLiteral("cloud");
        c.updatedAt = QDateTime::currentDateTimeUtc().addSecs(-secondsAgo);
        runTask(providers().database().localConversations.insert(std::move(c)));
    }
    Q_INVOKABLE void addMessage(const QString& id, const QString& conversationId, const QString& text, int secondsAgo) {
        runTask(providers().database().localMessages.insert(LocalMessagesCompanion::insert(
            id, conversationId, QStringLiteral("d"), text.toUtf8(), QDateTime::currentDateTimeUtc().addSecs(-secondsAgo))));
    }
    Q_INVOKABLE void addOwnMessage(const QString& id, const QString& conversationId, const QString& text, int secondsAgo) {
        auto row = LocalMessagesCompanion::insert(id, conversationId, QStringLiteral("d"), text.toUtf8(),
                                                  QDateTime::currentDateTimeUtc().addSecs(-secondsAgo));
        row.isOutgoing = true;
        runTask(providers().database().localMessages.insert(std::move(row)));
    }
    Q_INVOKABLE bool isHidden(const QString& id) {
        const auto row = runTask(providers().database().localMessages.selectByKey(id));
        return row && row->hiddenLocally;
    }
    // The transient bar's sentences and the clipboard's texts so far.
    Q_INVOKABLE QStringList transientMessages() const { return services.messages; }
    Q_INVOKABLE QStringList copiedTexts() const { return services.copied; }
    // The allowed extensions of the last file picker opened; its count in pickCount().
    Q_INVOKABLE int pickCount() const { return services.picks.size(); }
    Q_INVOKABLE QStringList lastPickExtensions() const { return services.picks.isEmpty() ? QStringList() : services.picks.last(); }
    // A key-down the keyboard repeats (a key held down), sent to the focused item.
    Q_INVOKABLE void keyRepeat(QQuickItem* item, int key) {
        if (!item || !item->window()) return;
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, QStringLiteral("\r"), true);
        QCoreApplication::sendEvent(item->window(), &press);
    }
    // An input method composing `text` in the focused field (empty: the composition ends).
    Q_INVOKABLE void preedit(QQuickItem* item, const QString& text) {
        if (!item || !item->window()) return;
        QInputMethodEvent event(text, {});
        QCoreApplication::sendEvent(item->window()->activeFocusItem(), &event);
    }
    Q_INVOKABLE void block(const QString& userId, const QString& username) {
        runTask(providers().blockedUsersController().block(userId, username));
    }

    MemorySecretStore store;
    MemorySecretStore providerSecrets;
    RecordingServices services;
    SettableSessionStateSource session{SessionStateSource::Form::SignedOut};
    std::unique_ptr<ShellScope> scope;
    std::vector<std::unique_ptr<WelcomeFlightGateController>> gates;

private:
    QQmlEngine* m_engine;
    QTemporaryDir m_data;
    std::unique_ptr<ProviderScope> m_providers;
};

class Setup : public QuickTestSetup {
public:
    Setup() : QuickTestSetup(QStringLiteral("TestShell"), [](QQmlEngine* engine) -> QObject* { return new TestShell(engine); }) {}
};

}  // namespace velmor::test

QUICK_TEST_MAIN_WITH_SETUP(velmor_shell, velmor::test::Setup)

#include "quick_main.moc"
