// Peak memory of the program while a conversation shows 200 hostile pictures: a peer sends them
// (each a few bytes to 176 KB that declare decodes of hundreds of megabytes or a minute of one
// core), the receiving screen asks for every bubble's preview at once, and the figure is the peak
// resident memory past the settled size of the opened conversation. Goal: at most +64 MB. Two
// signed-in devices of the local service (tools/dev-service). Figures only.
//   velmor_bench_picture_previews [pictures]
#include "features/attachments/attachment_controller.h"
#include "features/chats/composer_controller.h"
#include "features/chats/conversation_model.h"
#include "hostile_pictures.h"
#include "providers/messaging_controller.h"
#include "providers/provider_scope.h"
#include "providers/session_controller.h"
#include "velmor/crypto/signal_material.h"
#include "velmor/test/dev_service.h"
#include "velmor/test/signed_in_device.h"
#include "velmor/test/support.h"

#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

using namespace velmor;
using namespace velmor::test;

namespace {

// Resident and peak resident memory of this process, in KiB.
qint64 statusKib(const char* field) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(field)) return line.mid(qsizetype(qstrlen(field))).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// From here on the peak counts from the present size.
bool resetPeak() {
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    return refs.open(QIODevice::WriteOnly) && refs.write("5") == 1;
}

struct Device : SignedInDevice {
    using SignedInDevice::SignedInDevice;
    QString username() { return scope->session().currentSession()->username; }
};

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    int count = 200;
    for (int i = 1; i < argc; ++i)
        if (argv[i][0] != '-') count = std::max(1, std::atoi(argv[i]));
    crypto::initSignalProtocol();
    DevService service;
    TempAppData appData;
    auto mallory = makeDevice<Device>(service, appData, QStringLiteral("pic_m"));
    auto bob = makeDevice<Device>(service, appData, QStringLiteral("pic_b"));
    if (!eventually([&] { return bob->scope->messaging().connected(); })) {
        std::printf("the receiving device did not connect\n");
        return 0;
    }
    const QString dm = runTask(mallory->scope->messaging().startDm(bob->username()));
    const std::vector<HostilePicture> pictures = hostilePictures();
    for (int i = 0; i < count; ++i) {
        const HostilePicture& p = pictures[size_t(i) % pictures.size()];
        const QString type = p.name.endsWith(QLatin1String(".png"))    ? QStringLiteral("image/png")
                             : p.name.endsWith(QLatin1String(".bmp"))  ? QStringLiteral("image/bmp")
                             : p.name.endsWith(QLatin1String(".webp")) ? QStringLiteral("image/webp")
                                                                       : QStringLiteral("image/jpeg");
        runTask(mallory->scope->messaging().sendAttachment(dm, p.bytes, std::nullopt, type,
                                                           QString::number(i) + QLatin1Char('-') + p.name));
    }

    ConversationMessagesModel messages(bob->scope->database(), dm);
    runTask(messages.start());
    ComposerController composer(*bob->scope, dm, false, nullptr);
    AttachmentController attachments(*bob->scope);
    attachments.setConversationId(dm);
    attachments.setComposer(&composer);
    attachments.setMessages(&messages);
    if (!eventually([&] { return int(messages.stored().size()) == count; }, std::chrono::seconds(120))) {
        std::printf("only %d of %d pictures arrived\n", int(messages.stored().size()), count);
        return 0;
    }
    // Settled: the conversation open with every bubble drawn but no preview asked for yet.
    eventually([] { return false; }, std::chrono::seconds(1));
    const qint64 settled = statusKib("VmRSS:");
    const bool peakReset = resetPeak();
    qint64 sampledPeak = settled;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] { sampledPeak = std::max(sampledPeak, statusKib("VmRSS:")); });
    sampler.start(5);

    QElapsedTimer clock;
    clock.start();
    for (const ConversationMessage& m : messages.stored()) attachments.ensurePreview(m.id);
    const bool done = eventually([&] { return attachments.previewsWaiting() == 0 && attachments.previewsLoading() == 0; },
                                 std::chrono::seconds(600));
    const qint64 elapsed = clock.elapsed();
    sampler.stop();
    int shown = 0;
    for (const ConversationMessage& m : messages.stored()) shown += attachments.hasPreview(m.id) ? 1 : 0;
    const qint64 peak = peakReset ? statusKib("VmHWM:") : sampledPeak;
    std::printf("hostile pictures: %d, previews shown: %d, all handled: %s, in %.1f s\n", count, shown,
                done ? "yes" : "no", double(elapsed) / 1000);
    std::printf("settled resident memory: %.1f MB\n", double(settled) / 1024);
    std::printf("peak over settled: %+.1f MB (goal: at most +64 MB)\n", double(peak - settled) / 1024);
    return 0;
}
