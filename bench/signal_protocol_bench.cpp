// Session setup on both sides (the initiator from a bundle, the responder from the first message),
// steady encrypt and steady decrypt: our library, then the reference peer timing the same steps the
// same way in the same run, side by side. Each step is timed on its own after a warm-up, with its
// inputs made beforehand, and the median is reported. Figures only; nothing here passes or fails.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "reference_peer.h"
#include "velmor/signal/signal_protocol.h"

using namespace velmor::signal;

namespace {

constexpr std::size_t kPlaintextBytes = 64;

// Keeps records serialized, as the application's store and the reference driver's store do, so
// that both sides pay for serializing on every step.
class SerializingSessionStore : public SessionStore {
 public:
  std::optional<SessionRecord> loadSession(const ProtocolAddress& address) override {
    auto it = blobs_.find(address);
    if (it == blobs_.end()) return std::nullopt;
    return SessionRecord::deserialize(it->second.view());
  }
  void storeSession(const ProtocolAddress& address, const SessionRecord& record) override {
    blobs_.insert_or_assign(address, record.serialize());
  }

 private:
  std::map<ProtocolAddress, SecretBytes> blobs_;
};

struct Stores {
  explicit Stores(std::uint32_t registrationId) : identities(IdentityKeyPair::generate(), registrationId) {}
  InMemoryIdentityKeyStore identities;
  SerializingSessionStore sessions;
  InMemoryPreKeyStore preKeys;
  InMemorySignedPreKeyStore signedPreKeys;
  InMemoryKyberPreKeyStore kyberPreKeys;
};

struct Published {
  Stores store{2};
  PreKeyBundle bundle = make();

  PreKeyBundle make() {
    const IdentityKeyPair& id = store.identities.identityKeyPair();
    KeyPair spk = KeyPair::generate();
    Bytes spkSig = id.privateKey().sign(spk.publicKey.serialize());
    KyberKeyPair kyber = KyberKeyPair::generate();
    Bytes kyberSig = id.privateKey().sign(kyber.publicKey.serialize());
    KeyPair oneTime = KeyPair::generate();
    PreKeyBundle b{.registrationId = 2,
                   .deviceId = 1,
                   .preKeyId = 1,
                   .preKeyPublic = oneTime.publicKey,
                   .signedPreKeyId = 1,
                   .signedPreKeyPublic = spk.publicKey,
                   .signedPreKeySignature = spkSig,
                   .identityKey = id.publicKey(),
                   .kyberPreKeyId = 1,
                   .kyberPreKeyPublic = kyber.publicKey,
                   .kyberPreKeySignature = kyberSig};
    store.signedPreKeys.storeSignedPreKey(1, SignedPreKeyRecord(1, 1, spk, spkSig));
    store.kyberPreKeys.storeKyberPreKey(1, KyberPreKeyRecord(1, 1, std::move(kyber), kyberSig));
    store.preKeys.storePreKey(1, PreKeyRecord(1, std::move(oneTime)));
    return b;
  }
};

SessionCipher cipherOf(Stores& s, const char* peer) {
  return SessionCipher(s.sessions, s.identities, s.preKeys, s.signedPreKeys, s.kyberPreKeys, {peer, 1});
}

// Carol and Bob with a session opened both ways, so that both send plain Signal messages.
struct Pair {
  Published bob;
  Stores carol{3};
  Pair() {
    SessionBuilder(carol.sessions, carol.identities, {"bob", 1}).processPreKeyBundle(bob.bundle);
    Bytes pt(kPlaintextBytes, 'a');
    CiphertextMessage first = cipherOf(carol, "bob").encrypt(pt);
    cipherOf(bob.store, "carol").decrypt(first.type, first.serialized);
    CiphertextMessage reply = cipherOf(bob.store, "carol").encrypt(pt);
    cipherOf(carol, "bob").decrypt(reply.type, reply.serialized);
  }
};

constexpr int kWarmUp = 30;
constexpr int kIterations = 300;

// Runs kWarmUp untimed steps, then times each of kIterations steps on its own; the median in ns.
double medianNs(const std::function<void(int)>& step) {
  for (int i = 0; i < kWarmUp; ++i) step(i);
  std::vector<double> times;
  times.reserve(kIterations);
  for (int i = kWarmUp; i < kWarmUp + kIterations; ++i) {
    const auto start = std::chrono::steady_clock::now();
    step(i);
    times.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

volatile std::size_t sink = 0;

std::map<std::string, double> measureOurs() {
  constexpr int kTotal = kWarmUp + kIterations;
  std::map<std::string, double> ns;
  const Bytes pt(kPlaintextBytes, 'a');

  // One initiator, a fresh responder per step: each setup meets a new bundle, as in the reference.
  Stores alice{1};
  std::vector<std::unique_ptr<Published>> bobs;
  for (int i = 0; i < kTotal; ++i) bobs.push_back(std::make_unique<Published>());
  auto bobName = [](int i) { return "bob" + std::to_string(i); };
  ns["session_setup"] = medianNs([&](int i) {
    SessionBuilder(alice.sessions, alice.identities, {bobName(i), 1}).processPreKeyBundle(bobs[i]->bundle);
  });
  std::vector<CiphertextMessage> firsts;
  for (int i = 0; i < kTotal; ++i) firsts.push_back(cipherOf(alice, bobName(i).c_str()).encrypt(pt));
  ns["responder_setup"] = medianNs([&](int i) {
    sink = sink + cipherOf(bobs[i]->store, "alice").decrypt(firsts[i].type, firsts[i].serialized).size();
  });

  Pair pair;
  std::vector<Bytes> sealed;
  sealed.reserve(kTotal);
  ns["encrypt"] = medianNs([&](int) { sealed.push_back(cipherOf(pair.carol, "bob").encrypt(pt).serialized); });
  ns["decrypt"] = medianNs([&](int i) {
    sink = sink + cipherOf(pair.bob.store, "carol").decrypt(SignalMessage::deserialize(sealed[i])).size();
  });
  return ns;
}

}  // namespace

int main() {
  initialize();
  const std::map<std::string, double> ours = measureOurs();

  std::map<std::string, double> theirs;
  std::string why = interop::ReferencePeer::missingPrerequisite();
  if (why.empty()) {
    try {
      interop::ReferencePeer peer;
      auto ref = peer.must("bench", {{"iterations", kIterations}, {"warmUp", kWarmUp}, {"size", kPlaintextBytes}});
      for (auto [name, key] : {std::pair{"session_setup", "setupNs"}, std::pair{"responder_setup", "responderNs"},
                               std::pair{"encrypt", "encryptNs"}, std::pair{"decrypt", "decryptNs"}})
        theirs[name] = ref[key].get<double>();
    } catch (const std::exception& e) {
      why = std::string("reference peer failed: ") + e.what();
    }
  }

  std::printf("median per step over %d steps after %d warm-up steps (%zu-byte plaintext)\n", kIterations, kWarmUp,
              kPlaintextBytes);
  std::printf("%-16s %14s %14s %10s\n", "step", "ours (us/op)", "reference", "ours/ref");
  for (const char* name : {"session_setup", "responder_setup", "encrypt", "decrypt"}) {
    const double mine = ours.at(name);
    auto it = theirs.find(name);
    if (it == theirs.end())
      std::printf("%-16s %14.2f %14s %10s\n", name, mine / 1e3, "-", "-");
    else
      std::printf("%-16s %14.2f %14.2f %10.2f\n", name, mine / 1e3, it->second / 1e3, mine / it->second);
  }
  if (!why.empty()) std::printf("reference peer unavailable (%s); no ratios\n", why.c_str());
  return 0;
}
