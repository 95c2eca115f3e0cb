// Renders the main places of the shell in both themes at 1280 × 720 and 800 × 720 into PNG files,
// for a person to look at. Usage: velmor_shell_screenshots <output folder> <gallery qml>
// (run it under Xvfb or another display).
#include "memory_secret_store.h"
#include "ui/app_startup.h"

#include <QBuffer>
#include <QDir>
#include <QLinearGradient>
#include <QPainter>
#include <QEventLoop>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTimer>

#include <cstdio>

using namespace velmor;

namespace {

class QuietServices final : public ShellServices {
public:
    void copyText(const QString&) override {}
    bool openUrl(const QString&) override { return false; }
    void selectionClick() override {}
    QString standardFolder(Folder) const override { return {}; }
    QCoro::Task<std::optional<PickedFile>> pickFile(FileType, QStringList) override { co_return std::nullopt; }
};

// A picture for the gallery's avatars: a warm gradient with a light disc above the centre.
QCoro::Task<std::optional<QByteArray>> galleryPicture(QString key) {
    if (key != QLatin1String("gallery-photo")) co_return std::nullopt;
    QImage image(240, 320, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, 240, 320);
    gradient.setColorAt(0, QColor(0xE0, 0x8A, 0x5C));
    gradient.setColorAt(1, QColor(0x5C, 0x3A, 0x7A));
    painter.fillRect(image.rect(), gradient);
    painter.setBrush(QColor(0xF6, 0xE7, 0xD8));
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(QPointF(120, 120), 56, 64);
    painter.drawEllipse(QPointF(120, 330), 110, 110);
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG");
    co_return bytes;
}

void settle(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

struct Shot {
    QString name;
    QString location;
    bool signedIn;
    bool splash;  // first run: the splash playing
    qreal splashProgress = 0;
    int galleryPage = 0;
};

bool render(const QString& folder, const Shot& shot, bool dark, QSize size, const QString& gallery) {
    test::MemorySecretStore store;
    if (!shot.splash) store.values.insert(QStringLiteral("seen"), QStringLiteral("1"));
    SettableSessionStateSource session(shot.signedIn ? SessionStateSource::Form::SignedIn
                                                     : SessionStateSource::Form::SignedOut);
    QuietServices services;
    ShellScope::Options o;
    o.session = &session;
    o.services = &services;
    o.secretStore = &store;
    o.welcomeKey = QStringLiteral("seen");
    o.imageSources[QStringLiteral("avatar-user")] = galleryPicture;
    o.imageSources[QStringLiteral("avatar-conversation")] = galleryPicture;
    std::unique_ptr<ShellScope> scope;
    QQuickView view;
    view.resize(size);
    StartupSteps steps;
    steps.apiBase = QStringLiteral("https://api.example.test");
    scope = std::make_unique<ShellScope>(std::move(o));
    scope->themeMode()->setMode(dark ? ThemeModeController::Mode::Dark : ThemeModeController::Mode::Light);
    if (!gallery.isEmpty()) {
        initUiBindings(*view.engine());
        scope->context()->attach(view.engine());
        view.setResizeMode(QQuickView::SizeRootObjectToView);
        view.setSource(QUrl::fromLocalFile(gallery));
        if (view.rootObject()) {
            view.rootObject()->setProperty("page", shot.galleryPage);
            QMetaObject::invokeMethod(view.engine()->singletonInstance<QObject*>(
                                          qmlTypeId("Velmor", 1, 0, "VelmorTheme")),
                                      "snapTo", Q_ARG(bool, dark));
        }
    } else {
        try {
            startApplication(view, steps, [&] { return scope->context(); });
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s: %s\n", qPrintable(shot.name), e.what());
            return false;
        }
        scope->context()->router()->go(shot.location);
    }
    if (!view.rootObject()) {
        for (const auto& e : view.errors()) std::fprintf(stderr, "%s\n", qPrintable(e.toString()));
        return false;
    }
    view.show();
    settle(shot.splash ? static_cast<int>(shot.splashProgress * 3400) : 700);
    const QImage image = view.grabWindow();
    const QString file = QDir(folder).filePath(QStringLiteral("%1-%2-%3x%4.png")
                                                   .arg(shot.name, dark ? QStringLiteral("dark") : QStringLiteral("light"))
                                                   .arg(size.width())
                                                   .arg(size.height()));
    if (image.isNull() || !image.save(file)) {
        std::fprintf(stderr, "could not write %s\n", qPrintable(file));
        return false;
    }
    std::printf("%s\n", qPrintable(file));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <output folder> <gallery qml>\n", argv[0]);
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    const QString gallery = QString::fromLocal8Bit(argv[2]);
    QDir().mkpath(folder);
    const std::vector<Shot> shots = {
        {QStringLiteral("auth"), QStringLiteral("/auth"), false, false},
        {QStringLiteral("chats"), QStringLiteral("/chats"), true, false},
        {QStringLiteral("conversation"), QStringLiteral("/chats/c-42"), true, false},
        {QStringLiteral("contacts"), QStringLiteral("/contacts"), true, false},
        {QStringLiteral("nearby"), QStringLiteral("/nearby"), true, false},
        {QStringLiteral("settings"), QStringLiteral("/settings"), true, false},
        {QStringLiteral("privacy"), QStringLiteral("/settings/privacy"), false, false},
        {QStringLiteral("splash"), QStringLiteral("/auth"), false, true, 0.6},
    };
    bool ok = true;
    for (bool dark : {false, true}) {
        for (QSize size : {QSize(1280, 720), QSize(800, 720)}) {
            for (const Shot& shot : shots) ok = render(folder, shot, dark, size, {}) && ok;
            ok = render(folder, {QStringLiteral("elements"), {}, false, false}, dark, size, gallery) && ok;
            ok = render(folder, {QStringLiteral("controls"), {}, false, false, 0, 1}, dark, size, gallery) && ok;
            ok = render(folder, {QStringLiteral("sheet"), {}, false, false, 0, 2}, dark, size, gallery) && ok;
            ok = render(folder, {QStringLiteral("prompt"), {}, false, false, 0, 3}, dark, size, gallery) && ok;
        }
    }
    return ok ? 0 : 1;
}
