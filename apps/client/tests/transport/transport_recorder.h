#pragma once

#include "transport/cloud_transport.h"
#include "velmor/domain/envelope.h"
#include "velmor/domain/text.h"

#include <QList>

namespace velmor::test {

// What a transport reported, in order.
struct Recorder {
    QList<bool> connected;
    QList<IncomingEnvelope> envelopes;
    QList<OrderedJson> controls;

    void attach(CloudTransport& t) {
        QObject::connect(&t, &CloudTransport::connectedChanged, [this](bool c) { connected.append(c); });
        QObject::connect(&t, &CloudTransport::incoming, [this](const IncomingEnvelope& e) { envelopes.append(e); });
        QObject::connect(&t, &CloudTransport::controlEvents, [this](const OrderedJson& f) { controls.append(f); });
    }
    const IncomingEnvelope* find(const QString& id) const {
        for (const auto& e : envelopes)
            if (e.envelope.id == id) return &e;
        return nullptr;
    }
    int count(const QString& id) const {
        int n = 0;
        for (const auto& e : envelopes) n += e.envelope.id == id;
        return n;
    }
};

}  // namespace velmor::test
