// The bundled icon faces after the build cut them: every icon name the sources use is one glyph of
// the icon family in both faces (never letters, never a fallback font's), and the fonts are stored
// uncompressed so that they are read in place.
#include "ui/home_shell.h"
#include "ui/app_startup.h"

#include <QDirIterator>
#include <QFile>
#include <QFont>
#include <QGlyphRun>
#include <QRawFont>
#include <QResource>
#include <QTextLayout>

#include <gtest/gtest.h>

using namespace velmor;

namespace {

QStringList keptNames() {
    QFile f(QStringLiteral(VELMOR_ICON_NAMES_FILE));
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// The glyphs that `text` shapes to in `family`, with the family of the face that drew each.
std::vector<std::pair<quint32, QString>> shape(const QString& text, const QString& family) {
    QFont font(family);
    font.setPixelSize(24);
    QTextLayout layout(text, font);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    std::vector<std::pair<quint32, QString>> out;
    for (const QGlyphRun& run : layout.glyphRuns())
        for (quint32 glyph : run.glyphIndexes()) out.emplace_back(glyph, run.rawFont().familyName());
    return out;
}

const QString kFaces[] = {QStringLiteral("Material Symbols Rounded"), QStringLiteral("Material Symbols Rounded Filled")};

void expectOneIconGlyph(const QString& name) {
    for (const QString& family : kFaces) {
        const auto glyphs = shape(name, family);
        ASSERT_EQ(glyphs.size(), 1u) << qPrintable(name) << " is not one glyph in " << qPrintable(family);
        EXPECT_NE(glyphs[0].first, 0u) << qPrintable(name) << " in " << qPrintable(family);
        EXPECT_EQ(glyphs[0].second, family) << qPrintable(name);
    }
}

}  // namespace

TEST(IconFonts, EveryIconTheSourcesNameIsOneGlyphInBothFaces) {
    loadBundledFonts();
    const QStringList names = keptNames();
    ASSERT_FALSE(names.isEmpty()) << "no list of kept icon names at " VELMOR_ICON_NAMES_FILE;
    for (const char* used : {"push_pin", "inbox", "arrow_back", "send", "close"})
        EXPECT_TRUE(names.contains(QLatin1String(used))) << used;
    for (const QString& name : names) expectOneIconGlyph(name);
}

TEST(IconFonts, TheNavigationIconsOfTheHomeShellAreInTheFont) {
    loadBundledFonts();
    HomeShellController shell(nullptr, nullptr);
    for (const QVariant& destination : shell.destinations())
        expectOneIconGlyph(destination.toMap().value(QStringLiteral("icon")).toString());
}

TEST(IconFonts, AnIconNotNamedByTheSourcesIsCutAway) {
    loadBundledFonts();
    // "rocket_launch" is an icon of the full font that no screen shows: it stays letters.
    ASSERT_FALSE(keptNames().contains(QStringLiteral("rocket_launch")));
    EXPECT_GT(shape(QStringLiteral("rocket_launch"), kFaces[0]).size(), 1u);
}

TEST(IconFonts, BundledFontsAreStoredUncompressed) {
    int fonts = 0;
    QDirIterator it(QStringLiteral(":/velmor/fonts"), QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QResource resource(it.next());
        ++fonts;
        EXPECT_EQ(resource.compressionAlgorithm(), QResource::NoCompression) << qPrintable(resource.fileName());
        EXPECT_NE(resource.data(), nullptr);
    }
    EXPECT_EQ(fonts, 11);  // the text faces, the two cut icon faces and the colour emoji face
}
