#include "velmor/domain/envelope.h"

namespace {
// Signals carry IncomingEnvelope across queued connections too.
const int kIncomingEnvelopeMetaType = qRegisterMetaType<velmor::IncomingEnvelope>();
}  // namespace
