#pragma once

#include "velmor/domain/errors.h"
#include "velmor/mesh/mesh_link_layer.h"
#include "velmor/mesh/mesh_packet.h"

#include <map>
#include <ostream>
#include <optional>
#include <vector>

namespace velmor {
inline void PrintTo(const MeshPacket& p, std::ostream* os) {
    *os << "MeshPacket{v" << p.version << " id=" << p.id.toStdString() << " ttl=" << p.ttl << " kind=" << p.kind
        << " dest=" << p.destUserId.value_or("<none>").toStdString() << " payload=" << p.payload.size() << "B}";
}
}  // namespace velmor

namespace velmor::test {

// The encoded packet with a hop-limit byte the encoder would never write (0, or above 8).
inline QByteArray withRawTtl(const MeshPacket& packet, int ttl) {
    QByteArray bytes = MeshPacketCodec::encode(packet);
    bytes[2] = static_cast<char>(ttl);
    return bytes;
}

// A link that records commands and lets a test inject what the radio heard.
class RecordingLink final : public MeshLinkLayer {
public:
    QCoro::Task<void> handle(MeshLinkCommand command) override {
        commands.push_back(command);
        if (auto it = failures.find(command.kind); it != failures.end()) throw StateError(it->second);
        co_return;
    }
    QCoro::Task<void> dispose() override {
        disposed = true;
        co_return;
    }

    void hear(const QByteArray& bytes) { emit events(MeshLinkEvent{MeshLinkEventKind::bytesIn, bytes}); }
    void hear(const MeshPacket& packet) { hear(MeshPacketCodec::encode(packet)); }

    int count(MeshLinkCommandKind kind) const {
        int n = 0;
        for (const auto& c : commands) n += c.kind == kind;
        return n;
    }
    std::vector<MeshPacket> sentPackets() const {
        std::vector<MeshPacket> out;
        for (const auto& c : commands)
            if (c.kind == MeshLinkCommandKind::send) out.push_back(MeshPacketCodec::decode(*c.bytes));
        return out;
    }

    std::vector<MeshLinkCommand> commands;
    std::map<MeshLinkCommandKind, QString> failures;
    bool disposed = false;
};

}  // namespace velmor::test
