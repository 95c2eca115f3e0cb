#include "nearby/qr_code_item.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace velmor;

namespace {

// What zbarimg reads from the picture of the safety text, drawn as the sheet draws it.
TEST(SafetyQrCode, ZbarReadsBackTheSafetyText) {
    const QString zbar = QStandardPaths::findExecutable(QStringLiteral("zbarimg"));
    if (zbar.isEmpty()) GTEST_SKIP() << "zbarimg (zbar-tools) is not installed";
    const QString text = QStringLiteral("velmor:safety:") + QStringLiteral("519895297512144226672214817746639674765844668553795895853978");
    const QImage modules = renderQrModules(text);
    ASSERT_FALSE(modules.isNull());
    // 160 logical pixels, as on the sheet.
    const QImage drawn = modules.scaled(160, 160, Qt::KeepAspectRatio, Qt::FastTransformation);
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("qr.png"));
    ASSERT_TRUE(drawn.save(file));
    QProcess p;
    p.start(zbar, {QStringLiteral("-q"), QStringLiteral("--raw"), file});
    ASSERT_TRUE(p.waitForFinished(20000));
    EXPECT_EQ(QString::fromUtf8(p.readAllStandardOutput()).trimmed(), text);
}

TEST(SafetyQrCode, NothingToDrawForEmptyText) { EXPECT_TRUE(renderQrModules(QString()).isNull()); }

}  // namespace
