#pragma once
// The state the builder and the cipher read and write, behind interfaces the application
// implements; in-memory versions for tests and for callers that keep state elsewhere.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

#include "velmor/signal/address.h"
#include "velmor/signal/keys.h"
#include "velmor/signal/records.h"
#include "velmor/signal/session_record.h"

namespace velmor::signal {

enum class Direction { Sending, Receiving };

class IdentityKeyStore {
 public:
  virtual ~IdentityKeyStore() = default;
  virtual const IdentityKeyPair& identityKeyPair() const = 0;
  virtual std::uint32_t localRegistrationId() const = 0;
  // Remembers a peer's identity; true when it replaced a different one.
  virtual bool saveIdentity(const ProtocolAddress& address, const IdentityKey& key) = 0;
  virtual bool isTrustedIdentity(const ProtocolAddress& address, const IdentityKey& key, Direction direction) const = 0;
  virtual std::optional<IdentityKey> identity(const ProtocolAddress& address) const = 0;
};

class SessionStore {
 public:
  virtual ~SessionStore() = default;
  virtual std::optional<SessionRecord> loadSession(const ProtocolAddress& address) = 0;
  virtual void storeSession(const ProtocolAddress& address, const SessionRecord& record) = 0;
  virtual bool containsSession(const ProtocolAddress& address) {
    auto record = loadSession(address);
    return record && record->hasCurrentState();
  }
};

class PreKeyStore {
 public:
  virtual ~PreKeyStore() = default;
  virtual std::optional<PreKeyRecord> loadPreKey(std::uint32_t id) = 0;
  virtual void storePreKey(std::uint32_t id, const PreKeyRecord& record) = 0;
  virtual void removePreKey(std::uint32_t id) = 0;
};

class SignedPreKeyStore {
 public:
  virtual ~SignedPreKeyStore() = default;
  virtual std::optional<SignedPreKeyRecord> loadSignedPreKey(std::uint32_t id) = 0;
  virtual void storeSignedPreKey(std::uint32_t id, const SignedPreKeyRecord& record) = 0;
};

class KyberPreKeyStore {
 public:
  virtual ~KyberPreKeyStore() = default;
  virtual std::optional<KyberPreKeyRecord> loadKyberPreKey(std::uint32_t id) = 0;
  virtual void storeKyberPreKey(std::uint32_t id, const KyberPreKeyRecord& record) = 0;
  // Called when a pre-key message that used this key opened, before its session is stored: a
  // store refuses (throws) a pair of keys and base key it has seen, and then nothing is stored.
  // Last-resort keys stay.
  virtual void markKyberPreKeyUsed(std::uint32_t kyberPreKeyId, std::uint32_t signedPreKeyId,
                                   const PublicKey& baseKey) = 0;
};

// Trust on first use: a peer's first identity is trusted, a different one later is not.
class InMemoryIdentityKeyStore : public IdentityKeyStore {
 public:
  InMemoryIdentityKeyStore(IdentityKeyPair identity, std::uint32_t registrationId)
      : identity_(std::move(identity)), registrationId_(registrationId) {}
  const IdentityKeyPair& identityKeyPair() const override { return identity_; }
  std::uint32_t localRegistrationId() const override { return registrationId_; }
  bool saveIdentity(const ProtocolAddress& address, const IdentityKey& key) override;
  bool isTrustedIdentity(const ProtocolAddress& address, const IdentityKey& key, Direction direction) const override;
  std::optional<IdentityKey> identity(const ProtocolAddress& address) const override;

 private:
  IdentityKeyPair identity_;
  std::uint32_t registrationId_;
  std::map<ProtocolAddress, IdentityKey> known_;
};

class InMemorySessionStore : public SessionStore {
 public:
  std::optional<SessionRecord> loadSession(const ProtocolAddress& address) override;
  void storeSession(const ProtocolAddress& address, const SessionRecord& record) override;

 private:
  std::map<ProtocolAddress, SessionRecord> sessions_;
};

class InMemoryPreKeyStore : public PreKeyStore {
 public:
  std::optional<PreKeyRecord> loadPreKey(std::uint32_t id) override;
  void storePreKey(std::uint32_t id, const PreKeyRecord& record) override;
  void removePreKey(std::uint32_t id) override;

 private:
  std::map<std::uint32_t, PreKeyRecord> records_;
};

class InMemorySignedPreKeyStore : public SignedPreKeyStore {
 public:
  std::optional<SignedPreKeyRecord> loadSignedPreKey(std::uint32_t id) override;
  void storeSignedPreKey(std::uint32_t id, const SignedPreKeyRecord& record) override;

 private:
  std::map<std::uint32_t, SignedPreKeyRecord> records_;
};

class InMemoryKyberPreKeyStore : public KyberPreKeyStore {
 public:
  std::optional<KyberPreKeyRecord> loadKyberPreKey(std::uint32_t id) override;
  void storeKyberPreKey(std::uint32_t id, const KyberPreKeyRecord& record) override;
  // Refuses a Kyber key, signed pre-key and base key it has been given before.
  void markKyberPreKeyUsed(std::uint32_t kyberPreKeyId, std::uint32_t signedPreKeyId,
                           const PublicKey& baseKey) override;
  const std::vector<std::uint32_t>& usedIds() const noexcept { return used_; }

 private:
  std::map<std::uint32_t, KyberPreKeyRecord> records_;
  std::vector<std::uint32_t> used_;
  std::set<std::tuple<std::uint32_t, std::uint32_t, PublicKey>> seen_;
};

// All five stores of one party, for tests and tools.
struct InMemoryProtocolStore {
  InMemoryProtocolStore(IdentityKeyPair identity, std::uint32_t registrationId)
      : identities(std::move(identity), registrationId) {}
  InMemoryIdentityKeyStore identities;
  InMemorySessionStore sessions;
  InMemoryPreKeyStore preKeys;
  InMemorySignedPreKeyStore signedPreKeys;
  InMemoryKyberPreKeyStore kyberPreKeys;
};

}  // namespace velmor::signal
