#pragma once

#include "velmor/domain/envelope.h"

#include <QCoroTask>
#include <QObject>

namespace velmor {

// The seam between the messaging engine and a transport. `incoming` is a broadcast: any number of
// listeners, nothing replayed to a late one.
class MessageTransport : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~MessageTransport() override;

    virtual TransportKind kind() const = 0;
    virtual QCoro::Task<void> start() = 0;
    virtual QCoro::Task<void> stop() = 0;
    virtual QCoro::Task<void> send(OutgoingEnvelope envelope) = 0;

signals:
    void incoming(const velmor::IncomingEnvelope& envelope);
};

}  // namespace velmor
