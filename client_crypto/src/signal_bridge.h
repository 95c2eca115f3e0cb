#pragma once

// The binding between this library's Qt types and the Signal Protocol library.

#include "velmor/domain/errors.h"
#include "velmor/signal/signal_protocol.h"

#include <QByteArray>
#include <QString>

#include <utility>

namespace velmor::crypto::detail {

inline signal::Bytes toBytes(const QByteArray& b) {
    return signal::Bytes(reinterpret_cast<const std::uint8_t*>(b.constData()),
                         reinterpret_cast<const std::uint8_t*>(b.constData()) + b.size());
}
inline QByteArray toQByteArray(signal::ByteView v) {
    return QByteArray(reinterpret_cast<const char*>(v.data()), static_cast<qsizetype>(v.size()));
}
inline QByteArray toQByteArray(const signal::SecretBytes& s) { return toQByteArray(s.view()); }

inline signal::ProtocolAddress signalAddress(const QString& userId) { return {userId.toStdString(), 1}; }

// Runs one call into the library. Its own failures pass on unchanged, except that use before start-up
// initialised it becomes this system's state error.
template <typename F>
auto callSignal(F&& fn) -> decltype(fn()) {
    if (!signal::isInitialized()) throw StateError("Signal Protocol library is not initialised");
    return std::forward<F>(fn)();
}

}  // namespace velmor::crypto::detail
