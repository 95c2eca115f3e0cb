/*
 * Decodes the CBOR maps that travel on a platform channel. A call carries a text "method" and
 * optional "args"; a reply carries "ok" on success, or "code" and "message" on failure. Malformed
 * bytes and failure replies both surface as PlatformChannelError, so callers have one type to
 * catch.
 */
#include "channels/messenger.h"

#include <QCborMap>

namespace velmor {

// The base class is initialised first, so its text is put together before code and message are
// moved into the members. "bad_args" with "not a method call" reads "bad_args: not a method call".
PlatformChannelError::PlatformChannelError(QString code, QString message)
    : VelmorError(message.isEmpty() ? code : code + QStringLiteral(": ") + message),
      m_code(std::move(code)),
      m_message(std::move(message)) {}

namespace channel {

DecodedCall decodeCall(const QByteArray& bytes) {
    QCborParserError error;
    const QCborValue v = QCborValue::fromCbor(bytes, &error);
    if (error.error != QCborError::NoError || !v.isMap() || !v.toMap().value(QStringLiteral("method")).isString())
        throw PlatformChannelError(QStringLiteral("bad_args"), QStringLiteral("not a method call"));
    const QCborMap m = v.toMap();
    return {m.value(QStringLiteral("method")).toString(), m.value(QStringLiteral("args"))};
}

QCborValue decodeReply(const QByteArray& envelope) {
    QCborParserError error;
    const QCborValue v = QCborValue::fromCbor(envelope, &error);
    if (error.error != QCborError::NoError || !v.isMap())
        throw PlatformChannelError(QStringLiteral("bad_reply"), QStringLiteral("not a channel reply"));
    const QCborMap m = v.toMap();
    // The presence of "ok" decides, not its value: a null "ok" is a success that returns null.
    if (m.contains(QStringLiteral("ok"))) return m.value(QStringLiteral("ok"));
    throw PlatformChannelError(m.value(QStringLiteral("code")).toString(QStringLiteral("error")),
                               m.value(QStringLiteral("message")).toString());
}

}  // namespace channel

}  // namespace velmor
