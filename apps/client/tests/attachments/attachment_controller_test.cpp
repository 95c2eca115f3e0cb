// The attachments of the conversation screen between real devices over the local service: the attach
// flow through the file picker seam, previews, opening and saving, and hostile attachments.

#include "features/attachments/attachment_controller.h"
#include "features/attachments/attachment_pictures.h"
#include "features/chats/composer_controller.h"
#include "features/chats/conversation_model.h"
#include "hostile_pictures.h"
#include "providers/messaging_controller.h"
#include "providers/provider_scope.h"
#include "providers/session_controller.h"
#include "common/image_decoder.h"
#include "common/shell_services.h"
#include "velmor/crypto/signal_material.h"
#include "velmor/domain/errors.h"
#include "velmor/test/dev_service.h"
#include "velmor/test/signed_in_device.h"
#include "velmor/test/support.h"

#include <QBuffer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

using namespace velmor;
using namespace velmor::test;

namespace {

// The file picker seam and the transient bar, scripted: the next pick's answer, and what was asked.
class FakeServices final : public ShellServices {
public:
    struct Ask {
        FileType type;
        QStringList extensions;
    };
    FakeServices() {
        connect(this, &ShellServices::transientMessage, this, [this](const QString& text) { messages << text; });
    }
    void copyText(const QString&) override {}
    bool openUrl(const QString&) override { return false; }
    void selectionClick() override {}
    QString standardFolder(Folder folder) const override { return folder == Folder::Documents ? documents : QString(); }
    QCoro::Task<std::optional<PickedFile>> pickFile(FileType type, QStringList allowedExtensions) override {
        asks.push_back({type, allowedExtensions});
        if (!failure.isEmpty()) throw StateError(failure);
        co_return next;
    }

    QString documents;
    std::optional<PickedFile> next;
    QString failure;
    std::vector<Ask> asks;
    QStringList messages;
};

QByteArray encoded(const QImage& image, const char* format) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

// A photo-like picture: noise, so its thumbnail is visibly smaller than the file.
QByteArray noisyPng(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    QRandomGenerator rng(7);
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) line[x] = qRgb(x % 256, y % 256, int(rng.bounded(256)));
    }
    return encoded(image, "png");
}

quint32 crc32(const QByteArray& data) {
    quint32 crc = 0xFFFFFFFFu;
    for (const char c : data) {
        crc ^= quint8(c);
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

QByteArray pngChunk(const QByteArray& type, const QByteArray& data) {
    QByteArray out;
    char length[4];
    qToBigEndian(quint32(data.size()), length);
    out.append(length, 4);
    const QByteArray body = type + data;
    out.append(body);
    char crc[4];
    qToBigEndian(crc32(body), crc);
    out.append(crc, 4);
    return out;
}

// A well-formed PNG that claims width × height pixels and carries a few bytes of image data.
QByteArray pngHeaderOnly(quint32 width, quint32 height) {
    char size[8];
    qToBigEndian(width, size);
    qToBigEndian(height, size + 4);
    QByteArray ihdr(size, 8);
    ihdr.append("\x08\x06\x00\x00\x00", 5);
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", ihdr) +
           pngChunk("IDAT", QByteArray("\x78\x9c\x63\x00\x00\x00\x01\x00\x01", 9)) + pngChunk("IEND", {});
}

struct Device : SignedInDevice {
    using SignedInDevice::SignedInDevice;
    MessagingController& messaging() { return scope->messaging(); }
    QString username() { return scope->session().currentSession()->username; }
};

// One side's conversation screen: its messages, composer and attachment controller.
struct Screen {
    Screen(Device& device, const QString& conversationId, FakeServices& services)
        : messages(device.scope->database(), conversationId),
          composer(*device.scope, conversationId, false, nullptr),
          attachments(*device.scope) {
        runTask(messages.start());
        attachments.setConversationId(conversationId);
        attachments.setComposer(&composer);
        attachments.setMessages(&messages);
        attachments.setServices(&services);
    }
    // The id of the drawn message whose attachment is named `name`.
    QString idOf(const QString& name) const {
        for (const ConversationMessage& m : messages.stored()) {
            const auto media = MediaDescriptor::tryParse(m.payload);
            if (media && media->fileName == name) return m.id;
        }
        return {};
    }
    QByteArray payloadOf(const QString& id) const {
        for (const ConversationMessage& m : messages.stored())
            if (m.id == id) return m.payload;
        return {};
    }
    ConversationMessagesModel messages;
    ComposerController composer;
    AttachmentController attachments;
};

class Attachments : public ::testing::Test {
protected:
    static void SetUpTestSuite() { crypto::initSignalProtocol(); }

    void TearDown() override { service.devCall("DELETE", "/_dev/fail"); }

    std::unique_ptr<Device> makeDevice(const QString& prefix) {
        auto d = test::makeDevice<Device>(service, appData, prefix);
        EXPECT_TRUE(eventually([&] { return d->messaging().connected(); }));
        return d;
    }
    // The downloads of a media file (its upload is logged under the same path).
    int downloads(const QString& path) { return service.logged(path).filter(QStringLiteral("GET ")).size(); }
    QString mediaPath(const QByteArray& payload) {
        return QStringLiteral("/v1/media/%1/content").arg(MediaDescriptor::tryParse(payload)->mediaId);
    }
    void failMedia(const QString& path, int status, int count = -1) {
        OrderedJson rule = OrderedJson::object();
        rule["status"] = status;
        rule["body"] = OrderedJson::object();
        rule["body"]["error"] = OrderedJson::object();
        rule["body"]["error"]["code"] = "gone";
        rule["body"]["error"]["message"] = "media gone";
        rule["path"] = path.toStdString();
        rule["method"] = "GET";
        if (count > 0) rule["count"] = count;
        service.devCall("POST", "/_dev/fail", rule);
    }

    DevService& service = DevService::get();
    TempAppData appData;
};

TEST(AttachmentTypes, ContentTypeByEndingAndTheComposeTitle) {
    const struct {
        const char* name;
        const char* type;
        const char* title;
    } cases[] = {
        {"Photo.JPEG", "image/jpeg", "Send photo"},   {"a.jpg", "image/jpeg", "Send photo"},
        {"shot.png", "image/png", "Send photo"},      {"clip.gif", "image/gif", "Send GIF"},
        {"Loop.WEBP", "image/webp", "Send photo"},    {"old.bmp", "image/bmp", "Send photo"},
        {"paper.pdf", "application/pdf", "Send file"}, {"notes.TXT", "text/plain", "Send file"},
        {"archive.tar.gz", "application/octet-stream", "Send file"},
        {"png", "application/octet-stream", "Send file"},
    };
    for (const auto& c : cases) {
        const QString name = QString::fromUtf8(c.name);
        EXPECT_EQ(guessContentType(name), QString::fromUtf8(c.type)) << c.name;
        EXPECT_EQ(attachmentComposeTitle(guessContentType(name), name), QString::fromUtf8(c.title)) << c.name;
    }
    // A GIF sent under another type still reads as a GIF by its name.
    EXPECT_EQ(attachmentComposeTitle(QStringLiteral("image/png"), QStringLiteral("x.GIF")), QStringLiteral("Send GIF"));
}

TEST_F(Attachments, TheAttachFlowPicksConfirmsAndSendsOrStopsQuietly) {
    auto alice = makeDevice("af_a");
    auto bob = makeDevice("af_b");
    const QString dm = runTask(alice->messaging().startDm(bob->username()));
    FakeServices services;
    Screen screen(*alice, dm, services);
    AttachmentController& c = screen.attachments;

    // GIF picking offers only .gif and .webp; a WebP is confirmed as a photo.
    services.next = PickedFile{QStringLiteral("loop.webp"), {}, QByteArray("RIFF\0\0\0\0WEBPVP8 ", 16)};
    runTask(c.attachNow(true));
    ASSERT_EQ(services.asks.size(), 1u);
    EXPECT_EQ(services.asks[0].extensions, (QStringList{QStringLiteral("gif"), QStringLiteral("webp")}));
    EXPECT_TRUE(c.composing());
    EXPECT_EQ(c.composeTitle(), QStringLiteral("Send photo"));
    EXPECT_EQ(c.composeContentType(), QStringLiteral("image/webp"));
    EXPECT_TRUE(c.composeIsImage());
    EXPECT_FALSE(c.composePictureUrl().isEmpty());
    // While the dialog is up, another attach does nothing.
    runTask(c.attachNow(false));
    EXPECT_EQ(services.asks.size(), 1u);

    // Cancelling sends nothing and leaves the send button's state alone.
    c.cancelCompose();
    EXPECT_FALSE(c.composing());
    EXPECT_FALSE(screen.composer.sending());

    // Any file type otherwise; a caption of spaces is no caption.
    services.next = PickedFile{QStringLiteral("notes.TXT"), {}, QByteArray("hello")};
    runTask(c.attachNow(false));
    EXPECT_TRUE(services.asks.back().extensions.isEmpty());
    EXPECT_EQ(services.asks.back().type, ShellServices::FileType::Any);
    EXPECT_EQ(c.composeTitle(), QStringLiteral("Send file"));
    EXPECT_FALSE(c.composeIsImage());
    c.sendComposed(QStringLiteral("   \n "));
    EXPECT_TRUE(screen.composer.sending());
    // Nothing is picked while the send runs.
    runTask(c.attachNow(false));
    EXPECT_EQ(services.asks.size(), 2u);
    ASSERT_TRUE(eventually([&] { return !screen.composer.sending(); }));
    EXPECT_TRUE(services.messages.isEmpty()) << services.messages.join(" | ").toStdString();
    ASSERT_TRUE(eventually([&] { return !screen.idOf(QStringLiteral("notes.TXT")).isEmpty(); }));
    auto media = MediaDescriptor::tryParse(screen.payloadOf(screen.idOf(QStringLiteral("notes.TXT"))));
    ASSERT_TRUE(media);
    EXPECT_EQ(media->contentType, QStringLiteral("text/plain"));
    EXPECT_FALSE(media->caption.has_value());

    // A caption is sent trimmed.
    services.next = PickedFile{QStringLiteral("Photo.JPEG"), {}, QByteArray("\xff\xd8\xff", 3)};
    runTask(c.attachNow(false));
    EXPECT_EQ(c.composeTitle(), QStringLiteral("Send photo"));
    runTask(c.sendComposedNow(QStringLiteral("  look at this  ")));
    ASSERT_TRUE(eventually([&] { return !screen.idOf(QStringLiteral("Photo.JPEG")).isEmpty(); }));
    media = MediaDescriptor::tryParse(screen.payloadOf(screen.idOf(QStringLiteral("Photo.JPEG"))));
    EXPECT_EQ(media->contentType, QStringLiteral("image/jpeg"));
    EXPECT_EQ(media->caption, QStringLiteral("look at this"));

    // A file without bytes fails in a sentence; a closed picker and a cancelled one show nothing.
    services.next = PickedFile{QStringLiteral("empty.bin"), {}, {}};
    runTask(c.attachNow(false));
    EXPECT_FALSE(c.composing());
    EXPECT_EQ(services.messages, QStringList{QStringLiteral("could not read selected file")});
    services.next.reset();
    runTask(c.attachNow(false));
    services.failure = QStringLiteral("picker cancelled by the user");
    runTask(c.attachNow(false));
    EXPECT_FALSE(c.composing());
    EXPECT_EQ(services.messages.size(), 1);
    services.failure = QStringLiteral("the dialog failed");
    runTask(c.attachNow(false));
    EXPECT_EQ(services.messages.size(), 2);

    // A refused send shows its sentence and gives the flag back.
    services.failure.clear();
    services.next = PickedFile{QStringLiteral("big.bin"), {}, QByteArray(8, 'x')};
    runTask(c.attachNow(false));
    FakeServices other;
    Screen nowhere(*alice, QStringLiteral("no-such-conversation"), other);
    other.next = services.next;
    runTask(nowhere.attachments.attachNow(false));
    runTask(nowhere.attachments.sendComposedNow(QString()));
    EXPECT_FALSE(nowhere.composer.sending());
    ASSERT_EQ(other.messages.size(), 1);
    c.cancelCompose();
}

TEST_F(Attachments, PreviewsAreThumbnailsLoadedOncePerScreenLife) {
    auto alice = makeDevice("pv_a");
    auto bob = makeDevice("pv_b");
    const QString dm = runTask(alice->messaging().startDm(bob->username()));
    const QByteArray photo = noisyPng(1600, 1200);
    runTask(alice->messaging().sendAttachment(dm, photo, std::nullopt, QStringLiteral("image/png"), QStringLiteral("photo.png")));
    runTask(alice->messaging().sendAttachment(dm, noisyPng(40, 400), std::nullopt, QStringLiteral("image/png"),
                                              QStringLiteral("tall.png")));
    runTask(alice->messaging().sendAttachment(dm, noisyPng(300, 200), std::nullopt, QStringLiteral("image/png"),
                                              QStringLiteral("flaky.png")));
    FakeServices services;
    Screen screen(*bob, dm, services);
    ASSERT_TRUE(eventually([&] { return screen.messages.stored().size() == 3; }));
    AttachmentController& c = screen.attachments;
    const QString photoId = screen.idOf(QStringLiteral("photo.png"));
    const QString photoPath = mediaPath(screen.payloadOf(photoId));

    EXPECT_FALSE(c.hasPreview(photoId));
    EXPECT_TRUE(c.previewUrl(photoId).isEmpty());
    c.ensurePreview(photoId);
    c.ensurePreview(photoId);
    ASSERT_TRUE(eventually([&] { return c.hasPreview(photoId); }));
    c.ensurePreview(photoId);
    EXPECT_EQ(downloads(photoPath), 1) << service.logged(photoPath).join(", ").toStdString();
    // A thumbnail of the bubble's size, not the decrypted file.
    EXPECT_EQ(c.previewSize(photoId), QSize(560, 420));
    const QString key = QUrl::fromPercentEncoding(c.previewUrl(photoId).section(QLatin1Char('/'), 4, 4).toUtf8());
    const std::optional<QByteArray> kept = runTask(attachment_pictures::source()(key));
    ASSERT_TRUE(kept);
    EXPECT_LT(kept->size(), photo.size() / 10);
    EXPECT_EQ(decodeImage(*kept, {}).image.size(), QSize(560, 420));

    // A tall picture keeps its width and is cut to the bubble's shape.
    const QString tallId = screen.idOf(QStringLiteral("tall.png"));
    runTask(c.loadPreview(tallId, screen.payloadOf(tallId)));
    EXPECT_EQ(c.previewSize(tallId), QSize(40, 34));

    // A preview that failed is not tried again while the screen lives; a new screen tries once more.
    const QString flakyId = screen.idOf(QStringLiteral("flaky.png"));
    const QString flakyPath = mediaPath(screen.payloadOf(flakyId));
    failMedia(flakyPath, 404, 1);
    c.ensurePreview(flakyId);
    ASSERT_TRUE(eventually([&] { return downloads(flakyPath) == 1; }));
    c.ensurePreview(flakyId);
    // A full open of another attachment goes through the service after any retry would have.
    runTask(bob->messaging().openAttachment(screen.payloadOf(tallId)));
    EXPECT_EQ(downloads(flakyPath), 1);
    EXPECT_FALSE(c.hasPreview(flakyId));
    EXPECT_TRUE(c.previewStarted(flakyId));

    Screen again(*bob, dm, services);
    again.attachments.ensurePreview(flakyId);
    ASSERT_TRUE(eventually([&] { return again.attachments.hasPreview(flakyId); }));

    // The screen's pictures go with it.
    const QString againKey =
        QUrl::fromPercentEncoding(again.attachments.previewUrl(flakyId).section(QLatin1Char('/'), 4, 4).toUtf8());
    ASSERT_TRUE(attachment_pictures::contains(againKey));
    again.attachments.leave();
    EXPECT_FALSE(attachment_pictures::contains(againKey));

    // Another conversation on the same controller starts afresh.
    c.setConversationId(QStringLiteral("other"));
    EXPECT_FALSE(c.hasPreview(photoId));
    EXPECT_FALSE(attachment_pictures::contains(key));
}

// A peer's hostile pictures wait in the screen's own queue, two at a time, and each is refused by
// the decoder's budget: its bubble keeps the label, and the pictures after it still get previews.
TEST_F(Attachments, PreviewsQueueTwoAtATimeAndHostilePicturesGetNone) {
    auto mallory = makeDevice("pq_m");
    auto bob = makeDevice("pq_b");
    const QString dm = runTask(mallory->messaging().startDm(bob->username()));
    const std::vector<HostilePicture> hostile = hostilePictures();
    for (const HostilePicture& p : hostile)
        runTask(mallory->messaging().sendAttachment(dm, p.bytes, std::nullopt, guessContentType(p.name), p.name));
    runTask(mallory->messaging().sendAttachment(dm, noisyPng(300, 200), std::nullopt, QStringLiteral("image/png"),
                                                QStringLiteral("after.png")));
    FakeServices services;
    Screen screen(*bob, dm, services);
    const int total = int(hostile.size()) + 1;
    ASSERT_TRUE(eventually([&] { return int(screen.messages.stored().size()) == total; }));
    AttachmentController& c = screen.attachments;
    for (const ConversationMessage& m : screen.messages.stored()) c.ensurePreview(m.id);
    EXPECT_EQ(c.previewsLoading(), kPreviewsAtOnce);
    EXPECT_EQ(c.previewsWaiting(), total - kPreviewsAtOnce);
    ASSERT_TRUE(eventually([&] { return c.previewsWaiting() == 0 && c.previewsLoading() == 0; }));
    const QString afterId = screen.idOf(QStringLiteral("after.png"));
    EXPECT_TRUE(c.hasPreview(afterId));
    for (const HostilePicture& p : hostile) {
        const QString id = screen.idOf(p.name);
        EXPECT_FALSE(c.hasPreview(id)) << p.name.toStdString();
        EXPECT_TRUE(c.previewStarted(id)) << p.name.toStdString();
    }

    // Another conversation drops what still waits.
    Screen again(*bob, dm, services);
    for (const ConversationMessage& m : again.messages.stored()) again.attachments.ensurePreview(m.id);
    ASSERT_GT(again.attachments.previewsWaiting(), 0);
    again.attachments.setConversationId(QStringLiteral("other"));
    EXPECT_EQ(again.attachments.previewsWaiting(), 0);
    EXPECT_EQ(again.attachments.previewsLoading(), 0);
}

TEST_F(Attachments, OpeningShowsPicturesAndSavesFilesOneAtATime) {
    auto alice = makeDevice("op_a");
    auto bob = makeDevice("op_b");
    const QString dm = runTask(alice->messaging().startDm(bob->username()));
    QByteArray pdf("%PDF-1.4\n");
    for (int i = 0; i < 5000; ++i) pdf.append(char(i * 31));
    runTask(alice->messaging().sendAttachment(dm, pdf, QStringLiteral("the paper"), QStringLiteral("application/pdf"),
                                              QStringLiteral("paper.pdf")));
    runTask(alice->messaging().sendAttachment(dm, noisyPng(64, 48), std::nullopt, QStringLiteral("image/png"),
                                              QStringLiteral("pic.png")));
    runTask(alice->messaging().sendAttachment(dm, QByteArray("gone"), std::nullopt, QStringLiteral("text/plain"),
                                              QStringLiteral("gone.txt")));
    runTask(alice->messaging().sendText(dm, QStringLiteral("plain words")));
    QTemporaryDir root;
    FakeServices services;
    services.documents = QDir(root.path()).filePath(QStringLiteral("Documents"));
    Screen screen(*bob, dm, services);
    ASSERT_TRUE(eventually([&] { return screen.messages.stored().size() == 4; }));
    AttachmentController& c = screen.attachments;
    const QString pdfId = screen.idOf(QStringLiteral("paper.pdf"));
    const QString picId = screen.idOf(QStringLiteral("pic.png"));

    const QVariantMap shown = c.describe(pdfId);
    EXPECT_EQ(shown.value(QStringLiteral("fileName")).toString(), QStringLiteral("paper.pdf"));
    EXPECT_EQ(shown.value(QStringLiteral("caption")).toString(), QStringLiteral("the paper"));
    EXPECT_FALSE(shown.value(QStringLiteral("isImage")).toBool());

    // A PDF is saved, and the bar says where; the copy is byte for byte.
    runTask(c.openNow(pdfId));
    ASSERT_EQ(services.messages.size(), 1);
    ASSERT_TRUE(services.messages[0].startsWith(QStringLiteral("Saved to "))) << services.messages[0].toStdString();
    const QString path = services.messages[0].mid(9);
    EXPECT_EQ(QFileInfo(path).absolutePath(), QDir(services.documents).filePath(QStringLiteral("velmor_media")));
    QFile saved(path);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), pdf);
    EXPECT_TRUE(c.openingId().isEmpty());

    // A PNG opens the viewer and saves nothing; nothing else opens until it closes.
    runTask(c.openNow(picId));
    EXPECT_TRUE(c.viewing());
    EXPECT_EQ(c.viewerName(), QStringLiteral("pic.png"));
    EXPECT_EQ(c.openingId(), picId);
    EXPECT_FALSE(c.viewerPictureUrl().isEmpty());
    const QString pdfPath = mediaPath(screen.payloadOf(pdfId));
    const int before = downloads(pdfPath);
    runTask(c.openNow(pdfId));
    EXPECT_EQ(downloads(pdfPath), before);
    c.closeViewer();
    EXPECT_FALSE(c.viewing());
    EXPECT_TRUE(c.openingId().isEmpty());
    EXPECT_EQ(services.messages.size(), 1);
    EXPECT_EQ(QDir(QDir(services.documents).filePath(QStringLiteral("velmor_media"))).entryList(QDir::Files).size(), 1);

    // In select mode a tap opens nothing; a message without an attachment neither.
    c.setSelecting(true);
    runTask(c.openNow(pdfId));
    EXPECT_EQ(downloads(pdfPath), before);
    c.setSelecting(false);
    runTask(c.openNow(screen.messages.stored().back().id));
    EXPECT_TRUE(c.openingId().isEmpty());
    EXPECT_EQ(services.messages.size(), 1);

    // A failure says so with its own words.
    const QString goneId = screen.idOf(QStringLiteral("gone.txt"));
    failMedia(mediaPath(screen.payloadOf(goneId)), 404);
    runTask(c.openNow(goneId));
    ASSERT_EQ(services.messages.size(), 2);
    EXPECT_TRUE(services.messages[1].startsWith(QStringLiteral("Could not open attachment: ")))
        << services.messages[1].toStdString();
    EXPECT_GT(services.messages[1].size(), 27);
    EXPECT_TRUE(c.openingId().isEmpty());
}

// A peer sends what it likes: names that climb out of the folder or hold NUL and 300 bytes, an SVG
// as a picture, a PNG whose header claims 20,000 × 20,000 pixels.
TEST_F(Attachments, HostileAttachmentsWriteNothingOutsideTheFolderAndDecodeNothingTooLarge) {
    auto mallory = makeDevice("ho_m");
    auto bob = makeDevice("ho_b");
    const QString dm = runTask(mallory->messaging().startDm(bob->username()));
    QString nulName = QStringLiteral("a");
    nulName.append(QChar(0));
    nulName.append(QString(300, QLatin1Char('n')));
    const QByteArray svg =
        "<svg xmlns='http://www.w3.org/2000/svg' width='100000' height='100000'><script>alert(1)</script>"
        "<rect width='100000' height='100000'/></svg>";
    const QByteArray huge = pngHeaderOnly(20000, 20000);
    runTask(mallory->messaging().sendAttachment(dm, QByteArray("climb"), std::nullopt,
                                                QStringLiteral("application/octet-stream"), QStringLiteral("../../x")));
    runTask(mallory->messaging().sendAttachment(dm, QByteArray("nul"), std::nullopt, QStringLiteral("text/plain"), nulName));
    runTask(mallory->messaging().sendAttachment(dm, svg, std::nullopt, QStringLiteral("image/svg+xml"),
                                                QStringLiteral("pic.svg")));
    runTask(mallory->messaging().sendAttachment(dm, huge, std::nullopt, QStringLiteral("image/png"),
                                                QStringLiteral("huge.png")));
    // Bytes of a picture under a content type that is no picture are not shown as one either.
    runTask(mallory->messaging().sendAttachment(dm, noisyPng(32, 32), std::nullopt, QStringLiteral("application/pdf"),
                                                QStringLiteral("fake.pdf")));

    QTemporaryDir root;
    FakeServices services;
    services.documents = QDir(root.path()).filePath(QStringLiteral("Documents"));
    Screen screen(*bob, dm, services);
    ASSERT_TRUE(eventually([&] { return screen.messages.stored().size() == 5; }));
    AttachmentController& c = screen.attachments;
    const QString climbId = screen.idOf(QStringLiteral("../../x"));
    const QString nulId = screen.idOf(nulName);
    const QString svgId = screen.idOf(QStringLiteral("pic.svg"));
    const QString hugeId = screen.idOf(QStringLiteral("huge.png"));
    const QString fakeId = screen.idOf(QStringLiteral("fake.pdf"));
    ASSERT_FALSE(climbId.isEmpty() || nulId.isEmpty() || svgId.isEmpty() || hugeId.isEmpty() || fakeId.isEmpty());

    // No preview for the SVG or the giant, and no attempt for what is no picture type.
    runTask(c.loadPreview(svgId, screen.payloadOf(svgId)));
    runTask(c.loadPreview(hugeId, screen.payloadOf(hugeId)));
    EXPECT_FALSE(c.hasPreview(svgId));
    EXPECT_FALSE(c.hasPreview(hugeId));
    c.ensurePreview(fakeId);
    EXPECT_FALSE(c.previewStarted(fakeId));
    EXPECT_EQ(decodeImage(svg, {}).error, QStringLiteral("not a picture format the application shows"));
    EXPECT_EQ(decodeImage(huge, {}).error, QStringLiteral("picture too large"));
    EXPECT_EQ(QImageReader::allocationLimit(), kImageAllocationLimitMb);

    // The viewer opens for both and gets nothing it could draw; nothing is saved for them.
    runTask(c.openNow(svgId));
    EXPECT_TRUE(c.viewing());
    c.closeViewer();
    runTask(c.openNow(hugeId));
    EXPECT_TRUE(c.viewing());
    c.closeViewer();

    // The files are saved inside the folder under clean names.
    runTask(c.openNow(climbId));
    runTask(c.openNow(nulId));
    runTask(c.openNow(fakeId));
    ASSERT_EQ(services.messages.size(), 3) << services.messages.join(" | ").toStdString();
    const QString media = QDir(services.documents).filePath(QStringLiteral("velmor_media"));
    for (const QString& message : services.messages) {
        ASSERT_TRUE(message.startsWith(QStringLiteral("Saved to "))) << message.toStdString();
        const QFileInfo file(message.mid(9));
        EXPECT_EQ(file.absolutePath(), media);
        EXPECT_LE(file.fileName().toUtf8().size(), 255);
        EXPECT_FALSE(file.fileName().contains(QChar(0)));
    }
    EXPECT_TRUE(services.messages[0].endsWith(QStringLiteral("_.._.._x")));
    // Everything under the temporary root is in the media folder.
    QDirIterator all(root.path(), QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System,
                     QDirIterator::Subdirectories);
    QStringList outside;
    int files = 0;
    while (all.hasNext()) {
        const QFileInfo entry(all.next());
        if (entry.isDir()) {
            if (entry.absoluteFilePath() != media && entry.absoluteFilePath() != services.documents)
                outside << entry.absoluteFilePath();
            continue;
        }
        ++files;
        if (entry.absolutePath() != media) outside << entry.absoluteFilePath();
    }
    EXPECT_TRUE(outside.isEmpty()) << outside.join(", ").toStdString();
    EXPECT_EQ(files, 3);
}

}  // namespace
