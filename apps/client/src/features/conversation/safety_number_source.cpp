#include "features/conversation/safety_number_source.h"

#include "providers/nearby_identity.h"
#include "providers/crypto_engine_controller.h"
#include "providers/provider_scope.h"
#include "velmor/crypto/crypto_engine.h"
#include "velmor/crypto/signal_engine.h"
#include "velmor/domain/errors.h"

namespace velmor {

QCoro::Task<crypto::SafetyNumber> computeConversationSafetyNumber(ProviderScope& scope, QString peerUserId) {
    const auto engine = std::dynamic_pointer_cast<crypto::SignalProtocolEngine>(scope.cryptoEngine().state());
    if (!engine || engine->identityPublicKey().isEmpty())
        throw StateError(QStringLiteral("local Signal identity not ready"));
    // A copy: the engine may be replaced while the session is read.
    const QByteArray own = engine->identityPublicKey();
    auto reading = sessionPeerIdentityKey(scope, peerUserId);
    const std::optional<QByteArray> theirs = co_await reading;
    if (!theirs) throw StateError(QStringLiteral("no session with this peer"));
    co_return crypto::SafetyNumber::fromIdentityKeys(own, *theirs);
}

}  // namespace velmor
