// Qt Quick tests of the lock screen, its password dialog, the lock's settings row and the update
// consent dialog. Each test file's engine gets a shell over a settable session and recording
// services, and a lock whose password check is a fake of its own ("right one" passes).
#include "lock/app_lock_controller.h"
#include "lock/password_gate.h"
#include "shell_support.h"
#include "ui/app_lock_gate.h"
#include "ui/app_startup.h"
#include "ui/update_prompt.h"
#include "velmor/test/memory_secret_store.h"

#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QtQuickTest>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <memory>
#include <vector>

#include <QRandomGenerator>

namespace velmor::test {

// A password unique to the run that never lies whole in memory: kept masked, typed one key at a
// time, compared and searched for character by character. So a search of the process's memory
// finds it only where the program under test put it.
class SecretInMemory {
public:
    static constexpr char kMask = 0x55;
    SecretInMemory() {
        const char alphabet[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
        for (int i = 0; i < 28; ++i)
            m_masked[i] = char(alphabet[QRandomGenerator::global()->bounded(int(sizeof(alphabet) - 1))] ^ kMask);
    }
    qsizetype size() const { return sizeof(m_masked); }
    char at(qsizetype i) const { return char(m_masked[i] ^ kMask); }
    bool matches(const char* text) const {
        for (qsizetype i = 0; i < size(); ++i)
            if (text[i] != at(i)) return false;
        return text[size()] == 0;
    }
    bool inProcessMemory() const {
        FILE* maps = std::fopen("/proc/self/maps", "r");
        const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
        bool found = false;
        char line[512];
        std::vector<char> chunk;
        while (!found && maps && mem >= 0 && std::fgets(line, sizeof(line), maps)) {
            unsigned long from = 0, to = 0;
            char perms[5] = {};
            if (std::sscanf(line, "%lx-%lx %4s", &from, &to, perms) != 3 || perms[0] != 'r') continue;
            if (std::strstr(line, "[vvar]") || std::strstr(line, "[vsyscall]")) continue;
            for (unsigned long at = from; !found && at < to;) {
                // Overlapping reads, so a copy across two chunks is seen too.
                const size_t want = std::min<unsigned long>(to - at, 1 << 20);
                chunk.resize(want);
                const ssize_t got = ::pread(mem, chunk.data(), want, off_t(at));
                if (got <= 0) break;
                found = contains(chunk.data(), size_t(got), 1) || contains(chunk.data(), size_t(got), 2);
                // The search's own copy must not be what a later search finds.
                explicit_bzero(chunk.data(), chunk.size());
                const size_t overlap = size_t(size()) * 2;
                at += size_t(got) > overlap ? size_t(got) - overlap : size_t(got);
            }
        }
        if (mem >= 0) ::close(mem);
        if (maps) std::fclose(maps);
        return found;
    }

private:
    // The password at `bytes` with `width` bytes per character (1: UTF-8, 2: UTF-16 little-endian).
    bool contains(const char* bytes, size_t length, size_t width) const {
        const size_t span = size_t(size()) * width;
        for (size_t i = 0; i + span <= length; ++i) {
            size_t k = 0;
            for (; k < size_t(size()); ++k) {
                if (bytes[i + k * width] != at(qsizetype(k))) break;
                if (width == 2 && bytes[i + k * 2 + 1] != 0) break;
            }
            if (k == size_t(size())) return true;
        }
        return false;
    }
    char m_masked[28];
};

class LockShell : public QObject {
    Q_OBJECT
public:
    explicit LockShell(QQmlEngine* engine) {
        store.values.insert(QStringLiteral("seen"), QStringLiteral("1"));
        scope = std::make_unique<ShellScope>(shellOptions(session, services, store, QStringLiteral("seen")));
        scope->context()->attach(engine);
        scope->context()->welcomeGate()->start();
        gate = std::make_unique<AccountPasswordGate>(
            [this](const QString&, const char* password) {
                return QByteArray(password) == "right one" || secret.matches(password)
                           ? AccountPasswordGate::Check::passed
                           : AccountPasswordGate::Check::refused;
            },
            [] { return true; }, QStringLiteral("ada"));
        lock = std::make_unique<AppLockController>(store, *gate);
        layer = std::make_unique<AppLockGateController>(*lock, session);
        context = std::make_unique<AppLockContext>(layer.get(), lock.get(), gate.get());
        context->attach(engine);
        // An updater whose every download is refused at once (its package host is not allowed).
        updates = std::make_unique<UpdatePromptController>(
            &services, [] { return std::make_shared<AppUpdater>(); }, [] { return false; });
        updatesContext = std::make_unique<UpdatesContext>(updates.get());
        updatesContext->attach(engine);
    }

    Q_INVOKABLE void setSignedIn(bool on) {
        session.setForm(on ? SessionStateSource::Form::SignedIn : SessionStateSource::Form::SignedOut);
    }
    // Stores the switch and reads it again, as at a start.
    Q_INVOKABLE void reload(const QString& stored) {
        store.values.insert(AppLockController::kEnabledKey, stored);
        QCoro::connect(lock->load(), this, [] {});
    }
    Q_INVOKABLE QString stored() const { return store.values.value(AppLockController::kEnabledKey); }
    Q_INVOKABLE QStringList messages() const { return services.messages; }
    Q_INVOKABLE void clearMessages() { services.messages.clear(); }
    Q_INVOKABLE void offerUpdate(const QString& version, const QString& notes) {
        AppcastRelease release;
        release.version = version;
        release.build = 99;
        release.url = QStringLiteral("https://not-allowed.example/p.exe");
        release.sha256 = QString(64, QLatin1Char('a'));
        if (!notes.isEmpty()) release.notes = notes;
        QCoro::connect(updates->promptAndInstall(release, std::make_shared<AppUpdater>()), this, [] {});
    }

    // Types the run's own password, one key at a time, into the window of `item`.
    Q_INVOKABLE void typeSecret(QQuickItem* item) {
        for (qsizetype i = 0; i < secret.size(); ++i) QTest::keyClick(item->window(), secret.at(i));
    }
    // Whether the run's password is anywhere in this process's memory, as UTF-16 or UTF-8.
    Q_INVOKABLE bool memoryHoldsSecret() const { return secret.inProcessMemory(); }
    // Under AddressSanitizer the process maps terabytes of shadow memory and keeps freed blocks in a
    // quarantine of its own: a scan of the whole process says nothing there and would take hours.
    Q_INVOKABLE bool memoryScannable() const {
#if defined(__SANITIZE_ADDRESS__)
        return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
        return false;
#else
        return true;
#endif
#else
        return true;
#endif
    }

    SecretInMemory secret;
    SettableSessionStateSource session{SessionStateSource::Form::SignedOut};
    RecordingServices services;
    MemorySecretStore store;
    std::unique_ptr<ShellScope> scope;
    std::unique_ptr<AccountPasswordGate> gate;
    std::unique_ptr<AppLockController> lock;
    std::unique_ptr<AppLockGateController> layer;
    std::unique_ptr<AppLockContext> context;
    std::unique_ptr<UpdatePromptController> updates;
    std::unique_ptr<UpdatesContext> updatesContext;
};

class Setup : public QuickTestSetup {
    Q_OBJECT
public:
    Setup() : QuickTestSetup(QStringLiteral("LockShell"), [](QQmlEngine* engine) -> QObject* { return new LockShell(engine); }) {}
};

}  // namespace velmor::test

QUICK_TEST_MAIN_WITH_SETUP(velmor_lock, velmor::test::Setup)

#include "quick_main.moc"
