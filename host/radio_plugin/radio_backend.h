#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <memory>
#include <stdexcept>
#include <string>

namespace velmor::radio {

inline constexpr char kMeshServiceUuid[] = "6e400001-b5a3-f393-e0a9-e50e24dcca9e";
inline constexpr char kMeshCharacteristicUuid[] = "6e400002-b5a3-f393-e0a9-e50e24dcca9e";

// One advertisement as the scanner heard it.
struct Advertisement {
    quint64 address = 0;  // 48-bit Bluetooth address
    QString localName;
    int rssi = 0;
    bool meshService = false;  // the advertisement lists the mesh service
};

// The write target of one connected peer (its mesh characteristic).
class RadioPeerLink {
public:
    virtual ~RadioPeerLink() = default;
    // Fire and forget; failures are swallowed.
    virtual void write(const QByteArray& value) = 0;
    // Releases the connection; no callback names this link afterwards.
    virtual void close() = 0;
};

// What a backend reports. May be called from any thread; the plugin hands each call to the UI thread
// in the order the calls were made.
class RadioEvents {
public:
    virtual ~RadioEvents() = default;
    virtual void advertisement(const Advertisement& advertisement) = 0;
    // A notification value, with the address of the link it came through.
    virtual void valueReceived(quint64 address, const QByteArray& value) = 0;
    // The end of connection attempt `attempt`: a link, or none when it failed.
    virtual void connectFinished(quint64 address, quint64 attempt, std::shared_ptr<RadioPeerLink> link) = 0;
    // A connected link went away (out of range, peer gone).
    virtual void linkLost(quint64 address, const RadioPeerLink* link) = 0;
};

// A start failure with the radio's own sentence.
class RadioStartError : public std::runtime_error {
public:
    explicit RadioStartError(const QString& message) : std::runtime_error(message.toStdString()) {}
    QString message() const { return QString::fromUtf8(what()); }
};

// The radio work of the plugin: scanning for the mesh service, connecting, subscribing, writing.
// Called on the UI thread only.
class RadioBackend {
public:
    virtual ~RadioBackend() = default;
    virtual void setEvents(std::weak_ptr<RadioEvents> events) = 0;
    // Throws RadioStartError (or anything else) when the scan cannot start.
    virtual void startScan() = 0;
    // Never throws.
    virtual void stopScan() = 0;
    // Connects, finds the mesh characteristic and subscribes to its notifications where it offers
    // them; ends with exactly one connectFinished for `attempt`, unless cancelled first. The link
    // comes only once the subscription has succeeded; a failed one ends the attempt without a link.
    virtual void connect(quint64 address, quint64 attempt) = 0;
    virtual void cancelConnect(quint64 attempt) = 0;
    // Drops everything; no callback follows.
    virtual void shutdown() = 0;
};

// The address as six upper-case hexadecimal byte pairs, most significant first.
QString formatAddress(quint64 address);

// Standard alphabet with "=" padding; decoding skips characters outside the alphabet and stops at
// the first "=".
QString base64Encode(const QByteArray& bytes);
QByteArray base64Decode(const QString& text);

}  // namespace velmor::radio
