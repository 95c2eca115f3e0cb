#pragma once

#include <QCoroTask>
#include <QString>

namespace velmor::crypto {

// The file stem of the makers' native crypto library (the platform adds prefix and suffix).
inline constexpr char kNativeCryptoLibraryStem[] = "velmor_client_crypto";
// Its one initialisation call: no arguments, no result.
inline constexpr char kNativeCryptoInitSymbol[] = "velmor_client_crypto_init";

// Where start-up loads it from: the application's own folder, as an absolute path. Never the working
// folder, whose contents are whoever started the program's. Empty before the application object exists.
QString nativeCryptoLibraryPath();

// Loads the native crypto library from `libraryPath`, which must be absolute (a relative one is
// refused), and runs its initialisation call once per process. On Windows only that file is loaded,
// its own dependencies searched in the application folder and the system folder. Any failure is
// swallowed and leaves the process flag clear, so a later call tries again.
QCoro::Task<void> initNativeCrypto(QString libraryPath = nativeCryptoLibraryPath());

// Whether an initialisation has succeeded in this process.
bool nativeCryptoInitialised();

}  // namespace velmor::crypto
