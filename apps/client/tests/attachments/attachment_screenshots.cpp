// Renders the conversation screen's attachments (a picture bubble with its thumbnail, a file bubble,
// the compose dialog for a photo and for a file, the viewer) in both themes at 1280 × 720 and
// 800 × 720, between two devices over the local service, for a person to look at.
// Usage: velmor_attachment_screenshots <output folder> (under Xvfb).
#include "features/attachments/attachment_controller.h"
#include "data/local/app_database.h"
#include "features/common/screen_scope.h"
#include "screenshot_support.h"
#include "providers/messaging_controller.h"
#include "providers/provider_scope.h"
#include "providers/session_controller.h"
#include "ui/app_startup.h"
#include "ui/velmor_router.h"
#include "velmor/crypto/signal_material.h"
#include "velmor/test/dev_service.h"
#include "velmor/test/signed_in_device.h"
#include "velmor/test/support.h"

#include <QBuffer>
#include <QDir>
#include <QGuiApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QQuickItem>
#include <QQuickView>
#include <QTemporaryDir>

#include <cstdio>

using namespace velmor;

namespace {

// The file picker answers with the file the shot needs.
class PickingServices final : public ShellServices {
public:
    void copyText(const QString&) override {}
    bool openUrl(const QString&) override { return false; }
    void selectionClick() override {}
    // Answers with the same temporary folder whatever is asked for, so a shot does not touch the
    // user's real folders.
    QString standardFolder(Folder) const override { return documents; }
    // The file stays set after a pick, so each compose shot replaces it before attaching.
    QCoro::Task<std::optional<PickedFile>> pickFile(FileType, QStringList) override { co_return next; }
    QString documents;
    std::optional<PickedFile> next;
};

// All positions are fractions of the size, so the scene keeps its layout at other dimensions. At
// 1600 × 1000 the sun sits at (1120, 550) with a radius of 120.
QByteArray landscape(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient sky(0, 0, 0, height);
    sky.setColorAt(0, QColor(0x2b, 0x3a, 0x67));
    sky.setColorAt(0.6, QColor(0xf4, 0x8c, 0x5f));
    sky.setColorAt(1, QColor(0xff, 0xd1, 0x66));
    p.fillRect(image.rect(), sky);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xff, 0xf1, 0xc1));
    p.drawEllipse(QPointF(width * 0.7, height * 0.55), height * 0.12, height * 0.12);
    p.setBrush(QColor(0x1d, 0x2b, 0x3a));
    QPolygonF hills;
    hills << QPointF(0, height) << QPointF(0, height * 0.7) << QPointF(width * 0.25, height * 0.58)
          << QPointF(width * 0.5, height * 0.72) << QPointF(width * 0.8, height * 0.6) << QPointF(width, height * 0.68)
          << QPointF(width, height);
    p.drawPolygon(hills);
    // Painting has to end before the image is encoded, so that the painter no longer holds it.
    p.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Searches the item tree depth first and stops at the first conversation page. The result is null
// when there is no root item, no such page yet, or a page whose property holds something else, so
// callers can poll with it while the screen loads.
AttachmentController* findAttachments(QQuickItem* item) {
    if (!item) return nullptr;
    if (item->objectName() == QLatin1String("conversationPage"))
        return qobject_cast<AttachmentController*>(item->property("attachments").value<QObject*>());
    for (QQuickItem* child : item->childItems())
        if (auto* found = findAttachments(child)) return found;
    return nullptr;
}

// What the screen shows when the picture is taken. The broken and SVG cases cover pictures that
// cannot be drawn.
enum class State { bubbles, composePhoto, composeFile, composeBroken, viewer, viewerSvg };

// Takes one shot on a view and shell of its own, over Ben's device and the shared conversation.
// Nothing is sent from here: dialogs are cancelled after the shot, so the conversation looks the
// same in the next one.
bool render(const QString& folder, const QString& name, State state, bool dark, QSize size, test::SignedInDevice& ben,
            const QString& dm, const QByteArray& photo) {
    // Declared before the shell and the view, so it is destroyed after them; the shell is given a
    // pointer to it.
    PickingServices services;
    QTemporaryDir documents;
    services.documents = documents.path();
    test::QuietShell shell(dark, {}, &services);

    QQuickView view;
    view.resize(size);
    // The scope has to be in the engine before the shell starts, because the start route leads
    // straight to the conversation.
    provideScreenScope(view.engine(), ben.scope.get());
    if (!test::startShell(view, *shell.scope, QStringLiteral("/chats/") + dm)) return false;
    view.show();
    AttachmentController* attachments = nullptr;
    test::spinUntil([&] { return (attachments = findAttachments(view.rootObject())) != nullptr; });
    // The wait may also end without a result, so the pointer is checked before it is used.
    if (!attachments) {
        std::fprintf(stderr, "no attachment controller on the conversation screen\n");
        return false;
    }
    // The bubbles ask for their previews once drawn; the picture's arrives from the service.
    test::spinUntil([&] {
        // The model may not be set yet while the page loads, in which case an empty list stands in
        // and the wait goes on. One finished preview is enough to end it, since the GIF and the
        // SVG cannot supply one.
        for (const ConversationMessage& m : attachments->messages() ? attachments->messages()->stored()
                                                                     : std::vector<ConversationMessage>{})
            if (attachments->hasPreview(m.id)) return true;
        return false;
    });
    test::settle(600);
    switch (state) {
    case State::bubbles: break;
    case State::composePhoto:
        services.next = PickedFile{QStringLiteral("Harbour at dusk.png"), {}, photo};
        // Attaching returns before the dialog is up, so the shot has to wait for the composing
        // state.
        attachments->attach(false);
        test::spinUntil([&] { return attachments->composing(); });
        break;
    case State::composeFile:
        services.next = PickedFile{QStringLiteral("Quarterly report with a long name, final version.pdf"), {},
                                   QByteArray("%PDF-1.4\n")};
        attachments->attach(false);
        test::spinUntil([&] { return attachments->composing(); });
        break;
    case State::composeBroken:
        // The name passes for a picture but the bytes do not decode, which shows the dialog
        // without a preview.
        services.next = PickedFile{QStringLiteral("broken.png"), {}, QByteArray("not a picture at all")};
        attachments->attach(false);
        test::spinUntil([&] { return attachments->composing(); });
        break;
    case State::viewer:
    case State::viewerSvg:
        for (const ConversationMessage& m : attachments->messages()->stored()) {
            const auto media = MediaDescriptor::tryParse(m.payload);
            const bool svg = media && media->fileName.endsWith(QLatin1String(".svg"));
            // The SVG has no preview and is found by its ending. For the ordinary viewer the first
            // message with a loaded preview is taken.
            if (state == State::viewerSvg ? svg : attachments->hasPreview(m.id)) {
                attachments->open(m.id);
                break;
            }
        }
        test::spinUntil([&] { return attachments->viewing(); });
        break;
    }
    test::settle(700);
    // The window is captured before the dialog or viewer is closed below. Both closing calls are
    // made in every state, so the view does not go away with either still open.
    const QImage image = view.grabWindow();
    attachments->cancelCompose();
    attachments->closeViewer();
    test::settle(200);
    return test::saveShot(image, test::shotFile(folder, QStringLiteral("attachments-") + name, dark, size));
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    const QString folder = test::outputFolder(argc, argv);
    // The exit code is 2 when no output folder is given, 1 when the shots fail and 0 on success.
    if (folder.isEmpty()) return 2;
    test::ServiceRun run;
    bool ok = true;
    {
        // The devices live in an inner block so that they are gone before the service run they
        // talk to ends. The run's tag becomes part of both usernames.
        test::SignedInDevice ana(run.service, run.work.filePath(QStringLiteral("ana")));
        test::signUp(*ana.scope, QStringLiteral("Ana Lima"), QStringLiteral("ana_") + run.tag);
        test::SignedInDevice ben(run.service, run.work.filePath(QStringLiteral("ben")));
        test::signUp(*ben.scope, QStringLiteral("Ben Okafor"), QStringLiteral("ben_") + run.tag);
        // Both sides must be connected before the conversation starts and messages begin to flow.
        test::spinUntil([&] { return ana.scope->messaging().connected() && ben.scope->messaging().connected(); });
        const QString dm = test::runTask(ana.scope->messaging().startDm(QStringLiteral("ben_") + run.tag));
        const QByteArray photo = landscape(1600, 1000);
        QByteArray pdf("%PDF-1.4\n");
        pdf.append(QByteArray(4000, 'p'));
        test::runTask(ana.scope->messaging().sendText(dm, QStringLiteral("Photos from Saturday")));
        test::runTask(ana.scope->messaging().sendAttachment(dm, photo, QStringLiteral("The harbour just before sunset"),
                                                            QStringLiteral("image/png"), QStringLiteral("harbour.png")));
        test::runTask(ana.scope->messaging().sendAttachment(dm, pdf, QStringLiteral("And the plan for next week"),
                                                            QStringLiteral("application/pdf"), QStringLiteral("Trip plan.pdf")));
        // Plain text sent as a GIF, so the conversation also holds a picture bubble whose preview
        // cannot be made.
        test::runTask(ana.scope->messaging().sendAttachment(dm, QByteArray("not a gif"), std::nullopt,
                                                            QStringLiteral("image/gif"), QStringLiteral("dance.gif")));
        test::runTask(ana.scope->messaging().sendAttachment(
            dm, QByteArray("<svg xmlns='http://www.w3.org/2000/svg' width='9000' height='9000'/>"), std::nullopt,
            QStringLiteral("image/svg+xml"), QStringLiteral("drawing.svg")));
        // Five is the opening text plus the four attachments. Waiting for all of them in Ben's
        // database before he replies keeps his answer at the end of the conversation.
        test::spinUntil([&] { return test::runTask(ben.scope->database().localMessages.select(SqlSelect())).size() >= 5; });
        test::runTask(ben.scope->messaging().sendText(dm, QStringLiteral("Lovely, thanks!")));
        ok = test::eachShot<State>({{QStringLiteral("bubbles"), State::bubbles},
                                    {QStringLiteral("compose-photo"), State::composePhoto},
                                    {QStringLiteral("compose-file"), State::composeFile},
                                    {QStringLiteral("compose-broken"), State::composeBroken},
                                    {QStringLiteral("viewer"), State::viewer},
                                    {QStringLiteral("viewer-svg"), State::viewerSvg}},
                                   [&](const QString& name, State state, bool dark, QSize size) {
                                       // The devices, the conversation and the photo are shared by
                                       // all shots; only the state, theme and size change.
                                       return render(folder, name, state, dark, size, ben, dm, photo);
                                   });
    }
    return ok ? 0 : 1;
}
