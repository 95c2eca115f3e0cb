#include "velmor/signal/stores.h"

#include "velmor/signal/errors.h"

namespace velmor::signal {

bool InMemoryIdentityKeyStore::saveIdentity(const ProtocolAddress& address, const IdentityKey& key) {
  auto it = known_.find(address);
  if (it == known_.end()) {
    known_.emplace(address, key);
    return false;
  }
  bool changed = !(it->second == key);
  it->second = key;
  return changed;
}

bool InMemoryIdentityKeyStore::isTrustedIdentity(const ProtocolAddress& address, const IdentityKey& key,
                                                 Direction) const {
  auto it = known_.find(address);
  return it == known_.end() || it->second == key;
}

std::optional<IdentityKey> InMemoryIdentityKeyStore::identity(const ProtocolAddress& address) const {
  auto it = known_.find(address);
  if (it == known_.end()) return std::nullopt;
  return it->second;
}

std::optional<SessionRecord> InMemorySessionStore::loadSession(const ProtocolAddress& address) {
  auto it = sessions_.find(address);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

void InMemorySessionStore::storeSession(const ProtocolAddress& address, const SessionRecord& record) {
  sessions_.insert_or_assign(address, record);
}

std::optional<PreKeyRecord> InMemoryPreKeyStore::loadPreKey(std::uint32_t id) {
  auto it = records_.find(id);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

void InMemoryPreKeyStore::storePreKey(std::uint32_t id, const PreKeyRecord& record) {
  records_.insert_or_assign(id, record);
}

void InMemoryPreKeyStore::removePreKey(std::uint32_t id) { records_.erase(id); }

std::optional<SignedPreKeyRecord> InMemorySignedPreKeyStore::loadSignedPreKey(std::uint32_t id) {
  auto it = records_.find(id);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

void InMemorySignedPreKeyStore::storeSignedPreKey(std::uint32_t id, const SignedPreKeyRecord& record) {
  records_.insert_or_assign(id, record);
}

std::optional<KyberPreKeyRecord> InMemoryKyberPreKeyStore::loadKyberPreKey(std::uint32_t id) {
  auto it = records_.find(id);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

void InMemoryKyberPreKeyStore::storeKyberPreKey(std::uint32_t id, const KyberPreKeyRecord& record) {
  records_.insert_or_assign(id, record);
}

void InMemoryKyberPreKeyStore::markKyberPreKeyUsed(std::uint32_t kyberPreKeyId, std::uint32_t signedPreKeyId,
                                                   const PublicKey& baseKey) {
  if (!seen_.emplace(kyberPreKeyId, signedPreKeyId, baseKey).second)
    throw InvalidMessageError("Kyber pre-key reused with the same base key");
  used_.push_back(kyberPreKeyId);
}

}  // namespace velmor::signal
