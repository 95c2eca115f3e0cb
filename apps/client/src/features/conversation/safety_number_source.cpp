#include "features/conversation/safety_number_source.h"

#include "providers/crypto_engine_controller.h"
#include "providers/provider_scope.h"
#include "velmor/crypto/crypto_engine.h"
#include "velmor/crypto/signal_engine.h"
#include "velmor/domain/errors.h"
#include "velmor/signal/keys.h"
#include "velmor/signal/session_record.h"

namespace velmor {

namespace {

std::optional<QByteArray> remoteKeyOf(const QByteArray& blob) {
    if (blob.isEmpty() || crypto::PlaceholderSessionBlob::isPlaceholder(blob)) return std::nullopt;
    try {
        const signal::ByteView view(reinterpret_cast<const std::uint8_t*>(blob.constData()),
                                    static_cast<std::size_t>(blob.size()));
        const signal::SessionRecord record = signal::SessionRecord::deserialize(view);
        const std::optional<signal::IdentityKey> key = record.remoteIdentityKey();
        if (!key) return std::nullopt;
        const signal::Bytes bytes = key->serialize();
        QByteArray out(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
        if (out.isEmpty()) return std::nullopt;
        return out;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

QCoro::Task<std::optional<QByteArray>> sessionPeerIdentityKey(ProviderScope& scope, QString peerUserId) {
    if (peerUserId.isEmpty()) co_return std::nullopt;
    auto loading = scope.sessionStore().loadSessionBlob(peerUserId);
    const std::optional<QByteArray> blob = co_await loading;
    if (!blob) co_return std::nullopt;
    co_return remoteKeyOf(*blob);
}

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
