#pragma once

// The one boundary between the program `velmor` and the application library: the exported entry,
// what the program hands to it, and the messenger whose channels carry every value as bytes of Qt's
// CBOR codec (each side decodes its own copy; nothing crosses by pointer).

#include "velmor/domain/errors.h"

#include <QByteArray>
#include <QCborMap>
#include <QCborValue>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <functional>
#include <string>
#include <vector>

class QQuickView;

namespace velmor {

// An error reply of a method channel: a short code and an optional message ("ble_start", "bad_args").
class PlatformChannelError : public VelmorError {
public:
    PlatformChannelError(QString code, QString message);
    const QString& code() const { return m_code; }
    const QString& message() const { return m_message; }

private:
    QString m_code;
    QString m_message;
};

// Named method channels (one handler per name, one reply per call) and event channels (one listener
// per name). Every payload is CBOR bytes.
class Messenger {
public:
    using Reply = std::function<void(const QByteArray& envelope)>;
    using MethodHandler = std::function<void(const QByteArray& call, Reply reply)>;
    using EventListener = std::function<void(const QByteArray& event)>;

    virtual ~Messenger() = default;

    // A call on a channel without a handler is answered at once with an error reply.
    virtual void invokeMethod(const QString& channel, const QByteArray& call, Reply reply) = 0;
    // An empty handler removes the channel's handler.
    virtual void setMethodHandler(const QString& channel, MethodHandler handler) = 0;

    // Events reach the channel's listener; without one they are dropped.
    virtual void sendEvent(const QString& channel, const QByteArray& event) = 0;
    virtual void setEventListener(const QString& channel, EventListener listener) = 0;
};

// The CBOR forms of calls and replies.
namespace channel {

inline QByteArray encodeCall(const QString& method, const QCborValue& arguments = {}) {
    QCborMap m;
    m.insert(QStringLiteral("method"), method);
    m.insert(QStringLiteral("args"), arguments);
    return QCborValue(m).toCbor();
}

struct DecodedCall {
    QString method;
    QCborValue arguments;
};

// Fails with PlatformChannelError("bad_args") for bytes that are not a call.
DecodedCall decodeCall(const QByteArray& bytes);

inline QByteArray encodeSuccess(const QCborValue& result = {}) {
    QCborMap m;
    m.insert(QStringLiteral("ok"), result);
    return QCborValue(m).toCbor();
}

inline QByteArray encodeError(const QString& code, const QString& message = {}) {
    QCborMap m;
    m.insert(QStringLiteral("code"), code);
    if (!message.isEmpty()) m.insert(QStringLiteral("message"), message);
    return QCborValue(m).toCbor();
}

// The result of a success reply; an error reply (or bytes that are none) fails with
// PlatformChannelError.
QCborValue decodeReply(const QByteArray& envelope);

}  // namespace channel

// What the program hands to the entry.
struct AppHost {
    QQuickView* view = nullptr;        // the main window; the entry puts the root view into it
    Messenger* messenger = nullptr;    // the program's channels (the radio plugin's among them)
    std::vector<std::string> arguments; // after the program path, UTF-8; not read by the application
    // A test program's own service (the journey tests' local one): base URL and certificate pins.
    // Empty: this build's.
    QString serviceBase;
    QStringList servicePins;
    // Set by the entry: releases what the entry made. The program calls it after the window and
    // its engine are gone.
    std::function<void()> shutdown;
};

}  // namespace velmor

#if defined(VELMOR_APP_BUILDING)
#define VELMOR_APP_EXPORT Q_DECL_EXPORT
#else
#define VELMOR_APP_EXPORT Q_DECL_IMPORT
#endif

// The exported entry: runs the start-up in order and puts the root view into host->view. Returns
// when the root view has been started. A failing start-up step throws (nothing is shown then).
extern "C" VELMOR_APP_EXPORT void velmorAppMain(velmor::AppHost* host);
using VelmorAppMainFunction = void (*)(velmor::AppHost*);
inline constexpr const char kVelmorAppMainSymbol[] = "velmorAppMain";
