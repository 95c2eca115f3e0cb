// The updater: the appcast rules, the version comparison and the stamp in C++; the redirect walk,
// the download, the hash check and the installer start against the local service, which stands in
// for the download site and logs every request it gets.
#include "common/shell_services.h"
#include "ui/update_prompt.h"
#include "update/app_updater.h"
#include "update/appcast.h"
#include "velmor/domain/errors.h"
#include "velmor/test/dev_service.h"
#include "velmor/test/support.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QUrl>

#include <sys/stat.h>
#include <unistd.h>

namespace velmor {
namespace {

using test::DevService;
using test::runTask;
using test::spinUntil;

const QString kSha(64, QLatin1Char('a'));

OrderedJson feedJson(const QString& version, OrderedJson build, const QString& url, const QString& sha) {
    OrderedJson o = OrderedJson::object();
    o["version"] = toStd(version);
    o["build"] = std::move(build);
    o["url"] = toStd(url);
    o["sha256"] = toStd(sha);
    return o;
}

QString formatFailure(const OrderedJson& json) {
    try {
        AppcastRelease::fromJson(json);
    } catch (const FormatError& e) {
        return QString::fromUtf8(e.what());
    }
    return QStringLiteral("accepted");
}

TEST(Appcast, FromJsonRules) {
    const QString url = QStringLiteral("https://velmor.app/p.exe");
    EXPECT_EQ(formatFailure(feedJson("1.0", 1, url, QString(63, 'a'))), "Invalid appcast");
    EXPECT_EQ(formatFailure(feedJson("  ", 1, url, kSha)), "Invalid appcast");
    EXPECT_EQ(formatFailure(feedJson("1.0", 1, " ", kSha)), "Invalid appcast");
    OrderedJson numberVersion = feedJson("1.0", 1, url, kSha);
    numberVersion["version"] = 1;
    EXPECT_EQ(formatFailure(numberVersion), "Invalid appcast");
    OrderedJson numberNotes = feedJson("1.0", 1, url, kSha);
    numberNotes["notes"] = 5;
    EXPECT_EQ(formatFailure(numberNotes), "Invalid appcast");

    const AppcastRelease upper = AppcastRelease::fromJson(feedJson(" 1.2.0 ", "42", url, QString(64, 'A')));
    EXPECT_EQ(upper.sha256, kSha);
    EXPECT_EQ(upper.version, "1.2.0");
    EXPECT_EQ(upper.build, 42) << "a string holding 42 counts as 42";
    EXPECT_EQ(AppcastRelease::fromJson(feedJson("1", 42.0, url, kSha)).build, 0) << "42.0 counts as 0";
    EXPECT_EQ(AppcastRelease::fromJson(feedJson("1", "x", url, kSha)).build, 0);
    OrderedJson blankNotes = feedJson("1", 7, url, kSha);
    blankNotes["notes"] = "   ";
    EXPECT_FALSE(AppcastRelease::fromJson(blankNotes).notes.has_value());
    blankNotes["notes"] = " What’s new ";
    EXPECT_EQ(AppcastRelease::fromJson(blankNotes).notes.value_or(QString()), "What’s new");
}

TEST(Appcast, NewerByBuildThenByVersion) {
    auto release = [](const char* v, qint64 b) {
        AppcastRelease r;
        r.version = QString::fromLatin1(v);
        r.build = b;
        return r;
    };
    EXPECT_TRUE(isNewerRelease({"1.2.0", 10}, release("1.1.0", 11)));
    EXPECT_FALSE(isNewerRelease({"1.2.0", 10}, release("1.3.0", 9)));
    EXPECT_FALSE(isNewerRelease({"1.2", 10}, release("1.2.0+5", 10)));
    EXPECT_TRUE(isNewerRelease({"1.2", 10}, release("1.2.1-beta", 10)));
    EXPECT_EQ(compareSemver("1.10", "1.9"), 1);
    EXPECT_EQ(compareSemver("1.x.3", "1.0.3"), 0);
    EXPECT_LT(compareSemver("2", "2.0.1"), 0);
}

TEST(Appcast, AllowedAddresses) {
    const QSet<QString> hosts = parseAllowedHosts(QStringLiteral(" Velmor.app , www.velmor.app,,"));
    EXPECT_EQ(hosts, QSet<QString>({"velmor.app", "www.velmor.app"}));
    EXPECT_TRUE(updateUrlAllowed(QUrl("https://VELMOR.app/downloads/appcast.json"), hosts));
    EXPECT_FALSE(updateUrlAllowed(QUrl("http://velmor.app/x"), hosts));
    EXPECT_FALSE(updateUrlAllowed(QUrl("https://evil.example/x"), hosts));
    EXPECT_FALSE(updateUrlAllowed(QUrl("https:///x"), hosts));
}

// The stamp against a manual clock.
struct Stamp : ::testing::Test {
    QTemporaryDir dir;
    std::shared_ptr<ManualClock> clock =
        std::make_shared<ManualClock>(QDateTime(QDate(2026, 6, 1), QTime(12, 0), Qt::UTC));
    AppUpdater updater{[this] {
        AppUpdaterConfig c;
        c.stampFile = dir.filePath("update_check.json");
        c.downloadFolder = dir.filePath("dl");
        c.clock = clock;
        return c;
    }()};
    void write(const QByteArray& text) {
        QFile f(dir.filePath("update_check.json"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    }
    QByteArray at(std::chrono::milliseconds offset) {
        return "{\"at\":" + QByteArray::number(clock->now().toMSecsSinceEpoch() + offset.count()) + "}";
    }
};

TEST_F(Stamp, DueRules) {
    using namespace std::chrono;
    EXPECT_TRUE(updater.due()) << "no stamp";
    write(at(-(hours(23) + minutes(59))));
    EXPECT_FALSE(updater.due());
    write(at(-hours(24)));
    EXPECT_TRUE(updater.due()) << "exactly a day";
    write(at(hours(1)));
    EXPECT_FALSE(updater.due()) << "a little ahead";
    write(at(hours(24) + minutes(1)));
    EXPECT_TRUE(updater.due()) << "more than a day ahead counts as due";
    write("[1]");
    EXPECT_TRUE(updater.due());
    write("{\"at\":\"" + QByteArray::number(clock->now().toMSecsSinceEpoch()) + "\"}");
    EXPECT_FALSE(updater.due()) << "at as text";
    write("{\"at\":\"soon\"}");
    EXPECT_TRUE(updater.due());
}

// Against the local service: its address's host is the one allowed host; "localhost" reaches the
// same service but is outside the set.
struct Site : ::testing::Test {
    DevService& svc = DevService::get();
    QTemporaryDir dir;
    QString host = QUrl(svc.baseUrl).host();
    std::shared_ptr<ManualClock> clock =
        std::make_shared<ManualClock>(QDateTime(QDate(2026, 6, 1), QTime(12, 0), Qt::UTC));
    QStringList started;  // program then arguments, per start
    bool startResult = true;

    void SetUp() override {
        svc.devCall("DELETE", "/_dev/downloads");
        svc.devCall("DELETE", "/_dev/requests");
        ASSERT_NE(host, "localhost");
    }
    QString url(const QString& path) const { return svc.baseUrl + path; }
    QString outsideUrl(const QString& path) const {
        QUrl u(svc.baseUrl);
        u.setHost(QStringLiteral("localhost"));
        return u.toString() + path;
    }
    AppUpdaterConfig config(const QString& feedPath = QStringLiteral("/downloads/appcast.json")) {
        AppUpdaterConfig c;
        c.feed = QUrl(url(feedPath));
        c.allowedHosts = {host};
        c.stampFile = dir.filePath("update_check.json");
        c.downloadFolder = dir.filePath("updates");
        c.installed = InstalledVersion{QStringLiteral("1.0.0"), 10};
        c.clock = clock;
        c.startInstaller = [this](const QString& program, const QStringList& args) {
            started << (QStringList{program} + args).join(QLatin1Char(' '));
            return startResult;
        };
        return c;
    }
    void redirect(const QString& path, const std::optional<QString>& location, int status = 302) {
        OrderedJson b = OrderedJson::object();
        b["path"] = toStd(path);
        b["status"] = status;
        if (location) b["location"] = toStd(*location);
        svc.devCall("POST", "/_dev/downloads/redirect", b);
    }
    void redirectTwice(const QString& path, const QString& a, const QString& b) {
        OrderedJson body = OrderedJson::object();
        body["path"] = toStd(path);
        body["locations"] = OrderedJson::array({toStd(a), toStd(b)});
        svc.devCall("POST", "/_dev/downloads/redirect", body);
    }
    void feed(const OrderedJson& document) {
        OrderedJson b = OrderedJson::object();
        b["document"] = document;
        svc.devCall("POST", "/_dev/downloads/appcast", b);
    }
    void package(const QString& name, const QByteArray& bytes) {
        OrderedJson b = OrderedJson::object();
        b["name"] = toStd(name);
        b["content_b64"] = bytes.toBase64().toStdString();
        svc.devCall("POST", "/_dev/downloads/package", b);
    }
    QString failureOf(QCoro::Task<void>&& task) {
        try {
            runTask(std::move(task));
        } catch (const std::exception& e) {
            return QString::fromUtf8(e.what());
        }
        return QStringLiteral("passed");
    }
    QString feedFailure(AppUpdater& u) {
        return failureOf([](AppUpdater& up) -> QCoro::Task<void> {
            auto fetching = up.fetchFeed();
            co_await fetching;
        }(u));
    }
    AppcastRelease release(const QString& pkgPath, const QByteArray& bytes, qint64 build = 11) {
        AppcastRelease r;
        r.version = QStringLiteral("1.1.0");
        r.build = build;
        r.url = url(pkgPath);
        r.sha256 = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
        return r;
    }
    QStringList folderFiles() const { return QDir(dir.filePath("updates")).entryList(QDir::Files | QDir::System); }
};

TEST_F(Site, ThreeRedirectsPassAFourthFails) {
    feed(feedJson("1.1.0", 11, url("/downloads/packages/p.exe"), kSha));
    redirect("/downloads/r1", QStringLiteral("/downloads/appcast.json"));
    redirect("/downloads/r2", url("/downloads/r1"), 301);
    redirect("/downloads/r3", QStringLiteral("r2"), 307);
    redirect("/downloads/r4", QStringLiteral("/downloads/r3"), 308);
    AppUpdater three(config("/downloads/r3"));
    const AppcastRelease r = runTask(three.fetchFeed());
    EXPECT_EQ(r.build, 11);

    svc.devCall("DELETE", "/_dev/requests");
    AppUpdater four(config("/downloads/r4"));
    EXPECT_EQ(feedFailure(four), "Too many update redirects");
    EXPECT_EQ(svc.logged("/downloads/r1").size(), 1) << "four requests, then it stops";
    EXPECT_TRUE(svc.logged("/downloads/appcast.json").isEmpty());
}

TEST_F(Site, AHopOutsideTheSetIsRefusedBeforeAnyRequestReachesIt) {
    redirect("/downloads/away", outsideUrl("/downloads/outside"));
    redirect("/downloads/plain", QStringLiteral("http://") + host + ":" + QString::number(svc.port) + "/downloads/plain-target");
    AppUpdater away(config("/downloads/away"));
    EXPECT_EQ(feedFailure(away), "Update redirect host is not allowed");
    AppUpdater plain(config("/downloads/plain"));
    EXPECT_EQ(feedFailure(plain), "Update redirect host is not allowed");
    EXPECT_EQ(svc.logged("/downloads/away"), QStringList({"GET /downloads/away 302"}));
    EXPECT_TRUE(svc.logged("/downloads/outside").isEmpty());
    EXPECT_TRUE(svc.logged("/downloads/plain-target").isEmpty());

    // The first address is checked too.
    AppUpdaterConfig outside = config();
    outside.feed = QUrl(outsideUrl("/downloads/appcast.json"));
    AppUpdater first(outside);
    EXPECT_EQ(feedFailure(first), "Update feed host is not allowed");
    EXPECT_TRUE(svc.logged("/downloads/appcast.json").isEmpty());
}

TEST_F(Site, RelativeMissingAndDuplicateLocations) {
    feed(feedJson("1.1.0", 11, url("/downloads/packages/p.exe"), kSha));
    redirect("/downloads/deep/rel", QStringLiteral("../appcast.json"));
    AppUpdater relative(config("/downloads/deep/rel"));
    EXPECT_EQ(runTask(relative.fetchFeed()).build, 11);

    redirect("/downloads/none", std::nullopt);
    redirect("/downloads/empty", QString());
    AppUpdater none(config("/downloads/none"));
    EXPECT_EQ(feedFailure(none), "Update redirect missing Location");
    AppUpdater empty(config("/downloads/empty"));
    EXPECT_EQ(feedFailure(empty), "Update redirect missing Location");

    // Qt's network layer keeps the last of several Location lines: the one it follows is checked
    // like every hop, so a second line never leads outside the set.
    redirectTwice("/downloads/two", QStringLiteral("/downloads/appcast.json"), QStringLiteral("/downloads/appcast.json"));
    AppUpdater two(config("/downloads/two"));
    EXPECT_EQ(runTask(two.fetchFeed()).build, 11);
    redirectTwice("/downloads/split", QStringLiteral("/downloads/appcast.json"), outsideUrl("/downloads/outside"));
    AppUpdater split(config("/downloads/split"));
    EXPECT_EQ(feedFailure(split), "Update redirect host is not allowed");
    redirect("/downloads/joined", QStringLiteral("/downloads/appcast.json, ") + outsideUrl("/downloads/outside"));
    AppUpdater joined(config("/downloads/joined"));
    EXPECT_EQ(feedFailure(joined), "More than one value for header location");
    EXPECT_TRUE(svc.logged("/downloads/outside").isEmpty());
}

TEST_F(Site, FeedFailures) {
    AppUpdater missing(config());
    EXPECT_EQ(feedFailure(missing), "Feed HTTP 404");
    feed(OrderedJson::array({1}));
    EXPECT_EQ(feedFailure(missing), "Invalid appcast");
    feed(feedJson("1.1.0", 11, QStringLiteral("http://") + host + "/p.exe", kSha));
    EXPECT_EQ(feedFailure(missing), "Update package host is not allowed");
    svc.devCall("POST", "/_dev/downloads/appcast", OrderedJson{{"text", "{\"version\":"}});
    EXPECT_EQ(feedFailure(missing), "Invalid appcast");
}

TEST_F(Site, TheStampThrottlesASecondCheckAndAFailureLeavesItAlone) {
    feed(feedJson("1.1.0", 11, url("/downloads/packages/p.exe"), kSha));
    AppUpdater updater(config());
    const auto first = runTask(updater.peekIfNewer(false));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->build, 11);
    EXPECT_EQ(svc.logged("/downloads/appcast.json").size(), 1);
    EXPECT_FALSE(updater.due());

    clock->advance(std::chrono::hours(23) + std::chrono::minutes(59));
    EXPECT_FALSE(runTask(updater.peekIfNewer(false)).has_value());
    EXPECT_EQ(svc.logged("/downloads/appcast.json").size(), 1) << "not due: no request";
    EXPECT_TRUE(runTask(updater.peekIfNewer(true)).has_value()) << "a person-started check ignores the stamp";
    EXPECT_EQ(svc.logged("/downloads/appcast.json").size(), 2);

    // The forced check wrote the stamp again; a day later a failing fetch leaves it as it was.
    clock->advance(std::chrono::hours(24));
    QFile stampFile(updater.stampFile());
    ASSERT_TRUE(stampFile.open(QIODevice::ReadOnly));
    const QByteArray before = stampFile.readAll();
    stampFile.close();
    svc.devCall("DELETE", "/_dev/downloads");
    EXPECT_THROW(runTask(updater.peekIfNewer(false)), HttpClientError);
    ASSERT_TRUE(stampFile.open(QIODevice::ReadOnly));
    EXPECT_EQ(stampFile.readAll(), before);
    EXPECT_TRUE(updater.due());

    // Not newer: none, but the stamp is written.
    feed(feedJson("0.9.0", 9, url("/downloads/packages/p.exe"), kSha));
    EXPECT_FALSE(runTask(updater.peekIfNewer(false)).has_value());
    EXPECT_FALSE(updater.due());
}

TEST_F(Site, AHashMismatchLeavesNoFile) {
    package("p.exe", "the real installer");
    AppcastRelease r = release("/downloads/packages/p.exe", "something else");
    AppUpdater updater(config());
    EXPECT_EQ(failureOf(updater.downloadAndInstall(r)), "Installer hash mismatch");
    EXPECT_TRUE(folderFiles().isEmpty());
    EXPECT_TRUE(started.isEmpty());

    AppcastRelease gone = release("/downloads/packages/missing.exe", "x");
    EXPECT_EQ(failureOf(updater.downloadAndInstall(gone)), "Package HTTP 404");
    EXPECT_TRUE(folderFiles().isEmpty());

    AppcastRelease plain = r;
    plain.url = QStringLiteral("http://") + host + ":" + QString::number(svc.port) + "/downloads/packages/p.exe";
    svc.devCall("DELETE", "/_dev/requests");
    EXPECT_EQ(failureOf(updater.downloadAndInstall(plain)), "Update package host is not allowed");
    EXPECT_TRUE(svc.logged("/downloads/packages/p.exe").isEmpty());
}

TEST_F(Site, ATooLargePackageAndAFailedStartLeaveNoFile) {
    package("p.exe", QByteArray(4096, 'x'));
    AppUpdaterConfig small = config();
    small.maxPackageBytes = 1000;
    AppUpdater capped(small);
    EXPECT_NE(failureOf(capped.downloadAndInstall(release("/downloads/packages/p.exe", QByteArray(4096, 'x')))), "passed");
    EXPECT_TRUE(folderFiles().isEmpty());

    startResult = false;
    AppUpdater updater(config());
    EXPECT_EQ(failureOf(updater.downloadAndInstall(release("/downloads/packages/p.exe", QByteArray(4096, 'x')))),
              "Could not start the installer");
    EXPECT_EQ(started.size(), 1);
    EXPECT_TRUE(folderFiles().isEmpty());
}

TEST_F(Site, TheDownloadNeverFollowsALinkAndTheFolderIsPrivate) {
    const QByteArray bytes = "installer bytes";
    package("p.exe", bytes);
    AppUpdater updater(config());
    const AppcastRelease r = release("/downloads/packages/p.exe", bytes);
    // A link planted where the installer goes, pointing at a file of the person's.
    ASSERT_TRUE(QDir().mkpath(dir.filePath("updates")));
    QFile victim(dir.filePath("victim.txt"));
    ASSERT_TRUE(victim.open(QIODevice::WriteOnly));
    victim.write("keep me");
    victim.close();
    ASSERT_TRUE(QFile::link(victim.fileName(), updater.installerPath(r)));
    ::chmod(QFile::encodeName(dir.filePath("updates")).constData(), 0755);

    runTask(updater.downloadAndInstall(r));
    ASSERT_TRUE(victim.open(QIODevice::ReadOnly));
    EXPECT_EQ(victim.readAll(), "keep me");
    const QFileInfo installer(updater.installerPath(r));
    EXPECT_FALSE(installer.isSymLink());
    QFile written(installer.filePath());
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(written.readAll(), bytes);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(dir.filePath("updates")).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(QFile::encodeName(installer.filePath()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u);

    // A download folder that is a link is refused.
    QTemporaryDir elsewhere;
    AppUpdaterConfig linked = config();
    linked.downloadFolder = dir.filePath("linked");
    ASSERT_TRUE(QFile::link(elsewhere.path(), linked.downloadFolder));
    AppUpdater viaLink(linked);
    EXPECT_EQ(failureOf(viaLink.downloadAndInstall(r)), "Could not prepare the update folder");
    EXPECT_TRUE(QDir(elsewhere.path()).isEmpty());
}

TEST_F(Site, AGoodPackageStartsAStandInInstallerWithTheThreeArguments) {
    QTemporaryDir out;
    const QString record = out.filePath("arguments.txt");
    const QByteArray script = "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" + QFile::encodeName(record) +
                              ".tmp' && mv '" + QFile::encodeName(record) + ".tmp' '" + QFile::encodeName(record) + "'\n";
    package("Velmor-Setup-11.exe", script);
    redirect("/downloads/latest", QStringLiteral("packages/Velmor-Setup-11.exe"));
    AppUpdaterConfig c = config();
    c.startInstaller = {};  // the platform's: a detached process
    AppUpdater updater(c);
    runTask(updater.downloadAndInstall(release("/downloads/latest", script)));
    ASSERT_TRUE(spinUntil([&] { return QFile::exists(record); }));
    QFile f(record);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), "/SILENT\n/NORESTART\n/CLOSEAPPLICATIONS\n");
    EXPECT_TRUE(QFile::exists(updater.installerPath(release("/downloads/latest", script)))) << "kept after the start";
}

TEST_F(Site, OneInstallAtATime) {
    const QByteArray bytes = "one";
    package("p.exe", bytes);
    OrderedJson stall = OrderedJson::object();
    stall["path"] = "/downloads/packages/p.exe";
    svc.devCall("POST", "/_dev/stall", stall);
    AppUpdater first(config());
    AppUpdater second(config());
    const AppcastRelease r = release("/downloads/packages/p.exe", bytes);
    std::optional<QString> firstResult;
    QObject context;
    QCoro::connect([](AppUpdater& u, AppcastRelease rel) -> QCoro::Task<QString> {
        try {
            auto installing = u.downloadAndInstall(rel);
            co_await installing;
        } catch (const std::exception& e) {
            co_return QString::fromUtf8(e.what());
        }
        co_return QStringLiteral("passed");
    }(first, r), &context, [&](const QString& s) { firstResult = s; });
    EXPECT_EQ(failureOf(second.downloadAndInstall(r)), "An update is already being installed");
    svc.devCall("DELETE", "/_dev/stall");
    ASSERT_TRUE(spinUntil([&] { return firstResult.has_value(); }));
    EXPECT_EQ(*firstResult, "passed");
    EXPECT_EQ(started.size(), 1);
}

// The shell's check over the service: the sentences a person sees.
class Messages final : public ShellServices {
public:
    QStringList shown;
    Messages() {
        QObject::connect(this, &ShellServices::transientMessage, this, [this](const QString& t) { shown << t; });
    }
    void copyText(const QString&) override {}
    bool openUrl(const QString&) override { return false; }
    void selectionClick() override {}
    QString standardFolder(Folder) const override { return {}; }
    QCoro::Task<std::optional<PickedFile>> pickFile(FileType, QStringList) override { co_return std::nullopt; }
};

TEST_F(Site, TheShellsCheckSaysHowItEnded) {
    Messages messages;
    UpdatePromptController prompt(&messages, [this] { return std::make_shared<AppUpdater>(config()); },
                                  [] { return false; });
    runTask(prompt.checkForAppUpdate(false));
    EXPECT_TRUE(messages.shown.isEmpty()) << "a silent check that fails says nothing";
    runTask(prompt.checkForAppUpdate(true));
    EXPECT_EQ(messages.shown, QStringList({"Couldn’t check for updates."}));

    feed(feedJson("0.9.0", 9, url("/downloads/packages/p.exe"), kSha));
    runTask(prompt.checkForAppUpdate(true));
    EXPECT_EQ(messages.shown.last(), "You’re on the latest version.");

    const QByteArray bytes = "an installer";
    package("p.exe", bytes);
    OrderedJson doc = feedJson("1.4.0", 14, url("/downloads/packages/p.exe"),
                               QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()));
    feed(doc);
    messages.shown.clear();
    bool done = false;
    QCoro::connect(prompt.checkForAppUpdate(true), &prompt, [&] { done = true; });
    ASSERT_TRUE(spinUntil([&] { return prompt.dialogOpen(); }));
    EXPECT_EQ(prompt.dialogText(), "Version 1.4.0 is ready. Velmor will close, install, then reopen.");
    prompt.answer(false);
    ASSERT_TRUE(spinUntil([&] { return done; }));
    EXPECT_TRUE(started.isEmpty());
    EXPECT_TRUE(messages.shown.isEmpty());

    done = false;
    QCoro::connect(prompt.checkForAppUpdate(true), &prompt, [&] { done = true; });
    ASSERT_TRUE(spinUntil([&] { return prompt.dialogOpen(); }));
    prompt.answer(true);
    ASSERT_TRUE(spinUntil([&] { return done; }));
    EXPECT_EQ(messages.shown, QStringList({"Downloading update…"}));
    ASSERT_EQ(started.size(), 1);
    EXPECT_TRUE(started.front().endsWith("Velmor-Setup-14.exe /SILENT /NORESTART /CLOSEAPPLICATIONS"));

    // A failed install after consent says so.
    package("p.exe", "tampered");
    messages.shown.clear();
    done = false;
    QCoro::connect(prompt.checkForAppUpdate(true), &prompt, [&] { done = true; });
    ASSERT_TRUE(spinUntil([&] { return prompt.dialogOpen(); }));
    prompt.answer(true);
    ASSERT_TRUE(spinUntil([&] { return done; }));
    EXPECT_EQ(messages.shown, QStringList({"Downloading update…", "Couldn’t install the update. Try again later."}));
}

TEST(UpdatePrompt, NothingInATestRun) {
    int made = 0;
    UpdatePromptController prompt(nullptr, [&] {
        ++made;
        return std::make_shared<AppUpdater>();
    }, [] { return true; });
    runTask(prompt.checkForAppUpdate(true));
    EXPECT_EQ(made, 0);
}

}  // namespace
}  // namespace velmor
