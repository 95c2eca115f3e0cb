#pragma once

#include <QCoroTask>
#include <QString>

namespace velmor::crypto {

// Where start-up looks for the makers' native crypto library: its build-output folder, relative to
// the working folder, and the file stem (the platform adds prefix and suffix).
inline constexpr char kNativeCryptoLibrary[] = "native/build/velmor_client_crypto";
// Its one initialisation call: no arguments, no result.
inline constexpr char kNativeCryptoInitSymbol[] = "velmor_client_crypto_init";

// Loads the native crypto library and runs its initialisation call once per process. Any failure is
// swallowed and leaves the process flag clear, so a later call tries again.
QCoro::Task<void> initNativeCrypto(QString libraryPath = QString::fromLatin1(kNativeCryptoLibrary));

// Whether an initialisation has succeeded in this process.
bool nativeCryptoInitialised();

}  // namespace velmor::crypto
