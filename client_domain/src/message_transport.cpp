#include "velmor/domain/message_transport.h"

namespace velmor {
MessageTransport::~MessageTransport() = default;
}  // namespace velmor
