/*
 * Drives the inspector against a real QQuickView that shows a small scene written to a temporary
 * file. Most requests go straight to handle(); the last test sends them through the local socket
 * instead. Input is checked by its effect, through counters and text that the scene itself keeps
 * and that are read back with "get". The window has to be exposed and active before a test starts,
 * because key input depends on focus.
 */
#include "test_inspector.h"

#include <QFile>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QQuickView>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace velmor::host {
namespace {

// A field, a button, a button under a cover that takes its clicks, a pill that counts taps, and
// two texts drawn over each other.
constexpr char kScene[] = R"qml(
import QtQuick
Item {
    width: 400; height: 300
    TextInput { objectName: "field"; x: 10; y: 10; width: 200; height: 30 }
    Rectangle {
        objectName: "button"; x: 10; y: 100; width: 100; height: 40
        property int clicks: 0
        MouseArea { anchors.fill: parent; onClicked: parent.clicks++ }
    }
    Rectangle {
        objectName: "covered"; x: 200; y: 100; width: 100; height: 40
        property int clicks: 0
        MouseArea { anchors.fill: parent; onClicked: parent.clicks++ }
        Rectangle {
            objectName: "cover"; anchors.fill: parent
            property int clicks: 0
            MouseArea { anchors.fill: parent; onClicked: parent.clicks++ }
        }
    }
    Rectangle {
        objectName: "pill"; x: 300; y: 10; width: 80; height: 40
        property int taps: 0
        property int longPresses: 0
        TapHandler { onTapped: parent.taps++; onLongPressed: parent.longPresses++ }
    }
    Text { objectName: "label"; x: 10; y: 200; text: "first" }
    Text { objectName: "label"; x: 14; y: 204; text: "second" }
    Text { objectName: "hidden"; visible: false; text: "gone" }
}
)qml";

class TestInspectorTest : public ::testing::Test {
protected:
    // The order matters: the scene must be loaded and the window on screen before the inspector is
    // asked to activate it.
    void SetUp() override {
        const QString qml = m_dir.filePath(QStringLiteral("scene.qml"));
        QFile f(qml);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(kScene);
        // Closing flushes the text to disk before the view reads the file.
        f.close();
        m_view.setSource(QUrl::fromLocalFile(qml));
        ASSERT_EQ(m_view.status(), QQuickView::Ready);
        m_view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&m_view));
        m_inspector = std::make_unique<TestInspector>(&m_view);
        ASSERT_TRUE(m_inspector->handle({{"cmd", "activate"}}).value("ok").toBool());
        // "activate" only asks for activation, so the result is waited for here.
        ASSERT_TRUE(QTest::qWaitFor([&] { return m_view.isActive(); }));
    }

    QJsonObject ask(const QJsonObject& request) { return m_inspector->handle(request); }
    // A refused "get" has no "value", so this returns Undefined, which reads as 0 or as empty
    // text.
    QJsonValue property(const QString& name, const QString& property, int index = 0) {
        return ask({{"cmd", "get"}, {"name", name}, {"property", property}, {"index", index}}).value("value");
    }

    // Members are destroyed in reverse order: the inspector goes before the window it points to,
    // and the directory with the scene and socket files goes last.
    QTemporaryDir m_dir;
    QQuickView m_view;
    std::unique_ptr<TestInspector> m_inspector;
};

TEST_F(TestInspectorTest, FindsItemsByNameTextAndVisibility) {
    EXPECT_EQ(ask({{"cmd", "find"}, {"name", "label"}}).value("items").toArray().size(), 2);
    const QJsonArray second =
        ask({{"cmd", "find"}, {"name", "label"}, {"where", QJsonObject{{"text", "second"}}}}).value("items").toArray();
    ASSERT_EQ(second.size(), 1);
    // 14 is the x of the second label, which shows that "where" picked by text and not by
    // position.
    EXPECT_EQ(second.at(0).toObject().value("rect").toObject().value("x").toDouble(), 14);
    // Hidden items are found unless the request asks for visible ones.
    EXPECT_EQ(ask({{"cmd", "find"}, {"name", "hidden"}}).value("items").toArray().size(), 1);
    EXPECT_EQ(ask({{"cmd", "find"}, {"name", "hidden"}, {"visible", true}}).value("items").toArray().size(), 0);
    EXPECT_EQ(ask({{"cmd", "find"}, {"name", "lab*"}}).value("items").toArray().size(), 2);

    const QJsonObject missing = ask({{"cmd", "get"}, {"name", "nothing"}, {"property", "text"}});
    EXPECT_FALSE(missing.value("ok").toBool());
    EXPECT_FALSE(ask({{"cmd", "click"}, {"name", "hidden"}}).value("ok").toBool());
    EXPECT_FALSE(ask({{"cmd", "nonsense"}}).value("ok").toBool());
}

TEST_F(TestInspectorTest, ClicksAndKeysGoWhereTheWindowSendsThem) {
    EXPECT_TRUE(ask({{"cmd", "click"}, {"name", "button"}}).value("ok").toBool());
    EXPECT_EQ(property("button", "clicks").toInt(), 1);

    // The click lands on what is on top at that point, as a person's would.
    EXPECT_TRUE(ask({{"cmd", "click"}, {"name", "covered"}}).value("ok").toBool());
    EXPECT_EQ(property("covered", "clicks").toInt(), 0);
    EXPECT_EQ(property("cover", "clicks").toInt(), 1);

    // Keys reach the item with the focus; the click gave it.
    EXPECT_TRUE(ask({{"cmd", "type"}, {"text", "ignored"}}).value("ok").toBool());
    // Nothing has been given the focus yet, so the typed text is lost although the command answers
    // ok.
    EXPECT_EQ(property("field", "text").toString(), QString());
    EXPECT_TRUE(ask({{"cmd", "click"}, {"name", "field"}}).value("ok").toBool());
    EXPECT_TRUE(property("field", "activeFocus").toBool());
    ask({{"cmd", "type"}, {"text", "Hi there"}});
    ask({{"cmd", "key"}, {"key", "Backspace"}});
    // Eight characters typed, and Backspace takes away the last one, the final "e".
    EXPECT_EQ(property("field", "text").toString(), QStringLiteral("Hi ther"));
}

// A click is a short press, as a person's is: a tap handler takes it for a tap.
TEST_F(TestInspectorTest, AClickIsATapNotALongPress) {
    for (int i = 1; i <= 2; ++i) {
        // The default hold of 1000 is too long for a tap, so a short one is given. The second
        // round shows that a repeated click still counts as one more tap.
        EXPECT_TRUE(ask({{"cmd", "click"}, {"name", "pill"}, {"hold_ms", 80}}).value("ok").toBool());
        EXPECT_EQ(property("pill", "taps").toInt(), i);
    }
    EXPECT_EQ(property("pill", "longPresses").toInt(), 0);
}

TEST_F(TestInspectorTest, TreeGivesWhereEachShownTextIsDrawn) {
    const QJsonObject tree = ask({{"cmd", "tree"}});
    ASSERT_TRUE(tree.value("ok").toBool());
    QList<QJsonObject> labels;
    for (const QJsonValue& v : tree.value("items").toArray()) {
        const QJsonObject item = v.toObject();
        EXPECT_NE(item.value("name").toString(), QStringLiteral("hidden"));
        if (item.value("name").toString() == QLatin1String("label")) labels.append(item);
    }
    // Tree order follows the order in the scene, so labels[0] is "first" and labels[1] is
    // "second".
    ASSERT_EQ(labels.size(), 2);
    const QJsonObject a = labels[0].value("glyphs").toObject(), b = labels[1].value("glyphs").toObject();
    // Left-aligned text without padding starts at the item's own x.
    EXPECT_EQ(a.value("x").toDouble(), 10);
    EXPECT_GT(a.value("w").toDouble(), 10);
    // The second text starts at 14, before the first one ends, so the overlap in the scene can be
    // read from the answer.
    EXPECT_LT(b.value("x").toDouble(), a.value("x").toDouble() + a.value("w").toDouble());
    EXPECT_EQ(labels[0].value("layer").toString(), QStringLiteral("page"));
}

TEST_F(TestInspectorTest, AnswersEachLineOnItsSocket) {
    const QString name = m_dir.filePath(QStringLiteral("inspector.sock"));
    ASSERT_TRUE(m_inspector->listen(name));
    QLocalSocket socket;
    socket.connectToServer(name);
    ASSERT_TRUE(socket.waitForConnected(5000));
    // Two lines in one write: both have to be answered, and the bad one must not end the
    // connection.
    socket.write("{\"id\": 7, \"cmd\": \"click\", \"name\": \"button\"}\nnot json\n");
    QList<QJsonObject> answers;
    // Client and server share this thread, so the event loop has to run for the requests to be
    // read and answered.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        while (socket.canReadLine()) answers.append(QJsonDocument::fromJson(socket.readLine()).object());
        return answers.size() == 2;
    }));
    // Answers come in the order of the lines, so the first belongs to the click with id 7.
    EXPECT_EQ(answers[0].value("id").toInt(), 7);
    EXPECT_TRUE(answers[0].value("ok").toBool());
    EXPECT_FALSE(answers[1].value("ok").toBool());
    EXPECT_EQ(property("button", "clicks").toInt(), 1);
}

}  // namespace
}  // namespace velmor::host
