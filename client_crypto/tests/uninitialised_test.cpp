// Runs in its own process: the Signal Protocol library is never started here.

#include "test_util.h"

#include "velmor/crypto/signal_engine.h"
#include "velmor/crypto/signal_material.h"
#include "velmor/domain/errors.h"

#include "memory_stores.h"

using namespace velmor;
using namespace velmor::crypto;

TEST(SignalProtocolNotStarted, OperationsFailWithAStateError) {
    ASSERT_FALSE(signalProtocolInitialised());
    test::expectFailure<StateError>([] { SignalMaterial::generate(); }, "Signal Protocol library is not initialised");
    test::MemorySessionStore sessions;
    test::expectFailure<StateError>([&] { SignalProtocolEngine(QByteArray(70, 'x'), "u", sessions, 1); },
                                    "Signal Protocol library is not initialised");
}
