#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QMetaType>
#include <QObject>

#include <optional>

namespace velmor {

enum class MeshLinkCommandKind { send, startScan, stopScan };
enum class MeshLinkEventKind { bytesIn, linkUp, linkDown };

struct MeshLinkCommand {
    MeshLinkCommandKind kind = MeshLinkCommandKind::send;
    // The encoded packet for `send`.
    std::optional<QByteArray> bytes;
};

struct MeshLinkEvent {
    MeshLinkEventKind kind = MeshLinkEventKind::bytesIn;
    // A whole received packet for `bytesIn`.
    std::optional<QByteArray> bytes;
};

// The radio under the mesh engine: it carries commands out and reports what it hears. The radio
// link over the host's channels and the simulated airspace of the tests both implement it.
class MeshLinkLayer : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~MeshLinkLayer() override;

    // Completes when the link has carried the command out; failures reach the caller.
    virtual QCoro::Task<void> handle(MeshLinkCommand command) = 0;
    virtual QCoro::Task<void> dispose() = 0;

signals:
    void events(const velmor::MeshLinkEvent& event);
};

}  // namespace velmor

Q_DECLARE_METATYPE(velmor::MeshLinkEvent)
