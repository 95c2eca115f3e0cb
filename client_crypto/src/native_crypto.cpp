#include "velmor/crypto/native_crypto.h"

#include <QLibrary>

#include <atomic>

namespace velmor::crypto {

namespace {
std::atomic<bool> g_initialised{false};
}

QCoro::Task<void> initNativeCrypto(QString libraryPath) {
    if (g_initialised.load()) co_return;
    try {
        // The library stays loaded for the life of the process: the QLibrary object does not unload it.
        QLibrary library(libraryPath);
        if (!library.load()) co_return;
        using InitFn = void (*)();
        auto init = reinterpret_cast<InitFn>(library.resolve(kNativeCryptoInitSymbol));
        if (!init) co_return;
        init();
        g_initialised.store(true);
    } catch (...) {
        // Start-up goes on without it.
    }
}

bool nativeCryptoInitialised() { return g_initialised.load(); }

}  // namespace velmor::crypto
