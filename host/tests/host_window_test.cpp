#include "host_window.h"

#include <QColor>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace velmor::host {
namespace {

TEST(HostWindowTitle, ProfileRule) {
    struct Case {
        QString profile;
        QString title;
    };
    const std::vector<Case> cases = {
        {QString(), QStringLiteral("Velmor")},
        {QStringLiteral("alice"), QStringLiteral("Velmor (alice)")},
        {QStringLiteral(" bob "), QStringLiteral("Velmor ( bob )")},  // not trimmed
        {QString(127, QLatin1Char('x')), QStringLiteral("Velmor (") + QString(127, QLatin1Char('x')) + QStringLiteral(")")},
        {QString(128, QLatin1Char('x')), QStringLiteral("Velmor")},
    };
    for (const auto& c : cases) EXPECT_EQ(windowTitleFor(c.profile), c.title) << c.profile.size();
}

TEST(HostWindow, PlacedAndUnseenUntilTheFirstFrame) {
    QTemporaryDir dir;
    const QString qml = dir.filePath(QStringLiteral("root.qml"));
    QFile f(qml);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("import QtQuick\nRectangle { color: \"steelblue\"; width: 1280; height: 720 }\n");
    f.close();

    HostWindow window(QStringLiteral("Velmor"));
    QQuickView* view = window.view();
    EXPECT_EQ(view->geometry(), QRect(10, 10, 1280, 720));
    view->setSource(QUrl::fromLocalFile(qml));
    EXPECT_FALSE(window.firstFrameRendered());
    EXPECT_EQ(view->opacity(), 0.0);

    QSignalSpy first(&window, &HostWindow::firstFrame);
    window.showOnFirstFrame();
    // The first frame was rendered before the window was mapped.
    ASSERT_FALSE(window.firstFrameImage().isNull());
    EXPECT_EQ(window.firstFrameImage().pixelColor(5, 5), QColor(QStringLiteral("steelblue")));
    ASSERT_TRUE(first.wait(10000));
    EXPECT_TRUE(window.firstFrameRendered());
    EXPECT_EQ(view->opacity(), 1.0);

    window.releaseView();
    EXPECT_EQ(window.view(), nullptr);
    window.releaseView();  // a second call finds nothing
}

}  // namespace
}  // namespace velmor::host
