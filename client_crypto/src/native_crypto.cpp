#include "velmor/crypto/native_crypto.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibrary>

#ifdef _WIN32
#include <windows.h>
#endif

#include <atomic>

namespace velmor::crypto {

namespace {
std::atomic<bool> g_initialised{false};

using InitFn = void (*)();

#ifdef _WIN32
// Exactly the file named; its dependencies only from the application and system folders.
InitFn loadInit(const QString& path) {
    QString file = QDir::toNativeSeparators(path);
    if (QFileInfo(file).suffix().isEmpty()) file += QStringLiteral(".dll");
    HMODULE module = LoadLibraryExW(reinterpret_cast<LPCWSTR>(file.utf16()), nullptr,
                                    LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module) return nullptr;
    return reinterpret_cast<InitFn>(GetProcAddress(module, kNativeCryptoInitSymbol));
}
#else
InitFn loadInit(const QString& path) {
    // The library stays loaded for the life of the process: the QLibrary object does not unload it.
    QLibrary library(path);
    if (!library.load()) return nullptr;
    return reinterpret_cast<InitFn>(library.resolve(kNativeCryptoInitSymbol));
}
#endif
}  // namespace

QString nativeCryptoLibraryPath() {
    if (!QCoreApplication::instance()) return {};
    const QString folder = QCoreApplication::applicationDirPath();
    if (folder.isEmpty() || !QDir::isAbsolutePath(folder)) return {};
    return QDir(folder).absoluteFilePath(QString::fromLatin1(kNativeCryptoLibraryStem));
}

QCoro::Task<void> initNativeCrypto(QString libraryPath) {
    if (g_initialised.load()) co_return;
    // A relative path would be looked up from the working folder (or the loader's search path).
    if (libraryPath.isEmpty() || !QDir::isAbsolutePath(libraryPath)) co_return;
    try {
        InitFn init = loadInit(libraryPath);
        if (!init) co_return;
        init();
        g_initialised.store(true);
    } catch (...) {
        // Start-up goes on without it.
    }
}

bool nativeCryptoInitialised() { return g_initialised.load(); }

}  // namespace velmor::crypto
