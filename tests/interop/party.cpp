#include "party.h"

#include <chrono>

#include "reference_peer.h"

namespace velmor::signal::interop {
namespace {

std::uint64_t nowMs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace

Party::Party(std::uint32_t id) : registrationId(id), store(IdentityKeyPair::generate(), id) {}

nlohmann::json Party::makeBundle(std::uint32_t preKeyId, std::uint32_t signedId, std::uint32_t kyberId, bool oneTime) {
  const IdentityKeyPair& identity = store.identities.identityKeyPair();
  KeyPair spk = KeyPair::generate();
  Bytes spkSig = identity.privateKey().sign(spk.publicKey.serialize());
  store.signedPreKeys.storeSignedPreKey(signedId, SignedPreKeyRecord(signedId, nowMs(), spk, spkSig));
  KyberKeyPair kyber = KyberKeyPair::generate();
  Bytes kyberSig = identity.privateKey().sign(kyber.publicKey.serialize());
  nlohmann::json b = {
      {"registrationId", registrationId},
      {"deviceId", 1},
      {"identityKey", toBase64(identity.publicKey().serialize())},
      {"signedPreKeyId", signedId},
      {"signedPreKey", toBase64(spk.publicKey.serialize())},
      {"signedPreKeySignature", toBase64(spkSig)},
      {"kyberPreKeyId", kyberId},
      {"kyberPreKey", toBase64(kyber.publicKey.serialize())},
      {"kyberPreKeySignature", toBase64(kyberSig)},
  };
  store.kyberPreKeys.storeKyberPreKey(kyberId, KyberPreKeyRecord(kyberId, nowMs(), std::move(kyber), kyberSig));
  if (oneTime) {
    KeyPair pk = KeyPair::generate();
    b["preKeyId"] = preKeyId;
    b["preKey"] = toBase64(pk.publicKey.serialize());
    store.preKeys.storePreKey(preKeyId, PreKeyRecord(preKeyId, std::move(pk)));
  }
  return b;
}

PreKeyBundle bundleFromJson(const nlohmann::json& j) {
  std::optional<std::uint32_t> preKeyId;
  std::optional<PublicKey> preKey;
  if (j.contains("preKeyId")) {
    preKeyId = j["preKeyId"].get<std::uint32_t>();
    preKey = PublicKey::deserialize(fromBase64(j["preKey"]));
  }
  return PreKeyBundle{
      .registrationId = j["registrationId"].get<std::uint32_t>(),
      .deviceId = j.value("deviceId", 1u),
      .preKeyId = preKeyId,
      .preKeyPublic = preKey,
      .signedPreKeyId = j["signedPreKeyId"].get<std::uint32_t>(),
      .signedPreKeyPublic = PublicKey::deserialize(fromBase64(j["signedPreKey"])),
      .signedPreKeySignature = fromBase64(j["signedPreKeySignature"]),
      .identityKey = PublicKey::deserialize(fromBase64(j["identityKey"])),
      .kyberPreKeyId = j["kyberPreKeyId"].get<std::uint32_t>(),
      .kyberPreKeyPublic = KyberPublicKey::deserialize(fromBase64(j["kyberPreKey"])),
      .kyberPreKeySignature = fromBase64(j["kyberPreKeySignature"]),
  };
}

SessionCipher Party::cipher(const std::string& peer) {
  return SessionCipher(store.sessions, store.identities, store.preKeys, store.signedPreKeys, store.kyberPreKeys,
                       ProtocolAddress{peer, 1});
}

void Party::processBundle(const std::string& peer, const nlohmann::json& bundle) {
  SessionBuilder(store.sessions, store.identities, ProtocolAddress{peer, 1}).processPreKeyBundle(bundleFromJson(bundle));
}

CiphertextMessage Party::encrypt(const std::string& peer, ByteView plaintext) { return cipher(peer).encrypt(plaintext); }

Bytes Party::decrypt(const std::string& peer, int type, ByteView body) {
  return cipher(peer).decrypt(static_cast<CiphertextType>(type), body);
}

}  // namespace velmor::signal::interop
