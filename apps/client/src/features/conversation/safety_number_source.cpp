#include "features/conversation/safety_number_source.h"

#include "providers/nearby_identity.h"
#include "providers/crypto_engine_controller.h"
#include "providers/provider_scope.h"
#include "velmor/crypto/crypto_engine.h"
#include "velmor/crypto/signal_engine.h"
#include "velmor/domain/errors.h"

namespace velmor {

QCoro::Task<crypto::SafetyNumber> computeConversationSafetyNumber(ProviderScope& scope, QString peerUserId,
                                                                  QString peerUsername) {
    const auto engine = std::dynamic_pointer_cast<crypto::SignalProtocolEngine>(scope.cryptoEngine().state());
    if (!engine || engine->identityPublicKey().isEmpty())
        throw StateError(QStringLiteral("local Signal identity not ready"));
    // A copy: the engine may be replaced while the keys are read.
    const QByteArray own = engine->identityPublicKey();
    auto reading = trustedPeerIdentityKey(scope, peerUserId, peerUsername);
    const std::optional<QByteArray> theirs = co_await reading;
    if (!theirs) {
        if (!scope.currentSession()) throw StateError(QStringLiteral("not signed in"));
        throw StateError(QStringLiteral("peer identity unavailable"));
    }
    co_return crypto::SafetyNumber::fromIdentityKeys(own, *theirs);
}

}  // namespace velmor
