// Reads back the resources of the program, which this executable carries as its own: the icon
// 101 drawn from the brand mark, the version resource and the embedded manifest.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::wstring selfPath() {
    std::wstring path(MAX_PATH, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    path.resize(n);
    return path;
}

// The 32-bit pixels of an icon's colour bitmap, top-down, with its width.
std::vector<RGBQUAD> iconPixels(HICON icon, int* width) {
    ICONINFO info{};
    if (!GetIconInfo(icon, &info)) return {};
    BITMAP bm{};
    GetObjectW(info.hbmColor, sizeof(bm), &bm);
    *width = bm.bmWidth;
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(bi.bmiHeader);
    bi.bmiHeader.biWidth = bm.bmWidth;
    bi.bmiHeader.biHeight = -bm.bmHeight;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    std::vector<RGBQUAD> pixels(static_cast<std::size_t>(bm.bmWidth) * static_cast<std::size_t>(bm.bmHeight));
    HDC dc = GetDC(nullptr);
    const int rows = GetDIBits(dc, info.hbmColor, 0, static_cast<UINT>(bm.bmHeight), pixels.data(), &bi, DIB_RGB_COLORS);
    ReleaseDC(nullptr, dc);
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    if (rows != bm.bmHeight) return {};
    return pixels;
}

TEST(ProgramResources, Icon101IsTheBrandMarkInEverySize) {
    HMODULE self = GetModuleHandleW(nullptr);
    ASSERT_NE(FindResourceW(self, MAKEINTRESOURCEW(101), MAKEINTRESOURCEW(14) /* RT_GROUP_ICON */), nullptr);
    HICON standard = LoadIconW(self, MAKEINTRESOURCEW(101));
    ASSERT_NE(standard, nullptr);
    for (const int size : {16, 24, 32, 48, 256}) {
        SCOPED_TRACE(size);
        auto icon = static_cast<HICON>(LoadImageW(self, MAKEINTRESOURCEW(101), IMAGE_ICON, size, size, 0));
        ASSERT_NE(icon, nullptr);
        int width = 0;
        const std::vector<RGBQUAD> pixels = iconPixels(icon, &width);
        DestroyIcon(icon);
        ASSERT_EQ(width, size);
        ASSERT_EQ(pixels.size(), static_cast<std::size_t>(size) * size);
        // The mark is wider than tall: the top row is clear, and its middle is the primary blue.
        EXPECT_EQ(pixels[0].rgbReserved, 0);
        EXPECT_EQ(pixels[static_cast<std::size_t>(size) - 1].rgbReserved, 0);
        int brand = 0;
        for (const RGBQUAD& p : pixels)
            if (p.rgbReserved == 255 && std::abs(p.rgbRed - 0x3A) < 8 && std::abs(p.rgbGreen - 0x5F) < 8 &&
                std::abs(p.rgbBlue - 0x7A) < 8)
                ++brand;
        EXPECT_GT(brand, size * size / 20);
    }
}

std::wstring versionString(const std::vector<BYTE>& block, const wchar_t* name) {
    struct Translation {
        WORD language, codePage;
    }* translations = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translations), &length) ||
        length < sizeof(Translation))
        return L"<no translation>";
    wchar_t key[128];
    swprintf(key, 128, L"\\StringFileInfo\\%04x%04x\\%ls", translations[0].language, translations[0].codePage, name);
    wchar_t* value = nullptr;
    if (!VerQueryValueW(block.data(), key, reinterpret_cast<void**>(&value), &length)) return L"<missing>";
    return std::wstring(value, length > 0 && value[length - 1] == L'\0' ? length - 1 : length);
}

TEST(ProgramResources, VersionResourceNamesVelmorAndItsVersion) {
    const std::wstring path = selfPath();
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
    ASSERT_GT(size, 0u);
    std::vector<BYTE> block(size);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, block.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    ASSERT_GE(length, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    EXPECT_EQ(fixed->dwFileVersionMS, MAKELONG(1, 0));  // 0.1
    EXPECT_EQ(fixed->dwFileVersionLS, MAKELONG(4, 0));  // .0.4
    EXPECT_EQ(fixed->dwProductVersionMS, MAKELONG(1, 0));
    EXPECT_EQ(fixed->dwProductVersionLS, MAKELONG(4, 0));
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

    EXPECT_EQ(versionString(block, L"ProductName"), L"Velmor");
    EXPECT_EQ(versionString(block, L"FileDescription"), L"Velmor");
    EXPECT_EQ(versionString(block, L"InternalName"), L"Velmor");
    EXPECT_EQ(versionString(block, L"FileVersion"), L"0.1.0+4");
    EXPECT_EQ(versionString(block, L"ProductVersion"), L"0.1.0+4");
}

std::string manifestText() {
    HMODULE self = GetModuleHandleW(nullptr);
    HRSRC found = FindResourceW(self, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24) /* RT_MANIFEST */);
    if (!found) return {};
    HGLOBAL loaded = LoadResource(self, found);
    const DWORD size = SizeofResource(self, found);
    const void* bytes = loaded ? LockResource(loaded) : nullptr;
    return bytes ? std::string(static_cast<const char*>(bytes), size) : std::string();
}

// The one element named `element`, from its opening "<" to its end (the text of a test, not a parser).
std::string elementText(const std::string& xml, const std::string& element) {
    const std::size_t start = xml.find("<" + element);
    if (start == std::string::npos || xml.find("<" + element, start + 1) != std::string::npos) return {};
    const std::size_t end = xml.find('>', start);
    const std::size_t close = xml.find("</" + element + ">", start);
    return xml.substr(start, (close != std::string::npos ? close + element.size() + 3 : end + 1) - start);
}

TEST(ProgramResources, ManifestAsksForAsInvokerPerMonitorV2AndWindows10) {
    const std::string xml = manifestText();
    ASSERT_FALSE(xml.empty());
    const std::string level = elementText(xml, "requestedExecutionLevel");
    EXPECT_NE(level.find("level=\"asInvoker\""), std::string::npos) << level;
    EXPECT_NE(level.find("uiAccess=\"false\""), std::string::npos) << level;
    const std::string dpi = elementText(xml, "dpiAwareness");
    EXPECT_NE(dpi.find(">PerMonitorV2</dpiAwareness>"), std::string::npos) << dpi;
    EXPECT_NE(dpi.find("http://schemas.microsoft.com/SMI/2016/WindowsSettings"), std::string::npos) << dpi;
    const std::string os = elementText(xml, "supportedOS");
    EXPECT_NE(os.find("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"), std::string::npos) << os;  // Windows 10
}

}  // namespace
