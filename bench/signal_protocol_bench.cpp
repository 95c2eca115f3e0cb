// Session setup from a bundle, steady encrypt and steady decrypt: our library, then the reference
// peer timing the same steps in its own loop on this machine, printed side by side as ratios.
// Figures only; nothing here passes or fails.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <deque>
#include <map>
#include <memory>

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

void BM_SessionSetupFromBundle(benchmark::State& state) {
  Published bob;
  Stores alice{1};
  std::uint32_t n = 0;
  for (auto _ : state) {
    // A new address each time, as the reference's loop does.
    SessionBuilder(alice.sessions, alice.identities, {"bob" + std::to_string(n++), 1}).processPreKeyBundle(bob.bundle);
  }
}
BENCHMARK(BM_SessionSetupFromBundle)->Name("session_setup");

void BM_Encrypt(benchmark::State& state) {
  Pair pair;
  Bytes pt(kPlaintextBytes, 'a');
  for (auto _ : state) benchmark::DoNotOptimize(cipherOf(pair.carol, "bob").encrypt(pt));
}
BENCHMARK(BM_Encrypt)->Name("encrypt");

void BM_Decrypt(benchmark::State& state) {
  Pair pair;
  Bytes pt(kPlaintextBytes, 'a');
  std::deque<SignalMessage> queue;
  for (auto _ : state) {
    if (queue.empty()) {
      state.PauseTiming();
      for (int i = 0; i < 1000; ++i)
        queue.push_back(SignalMessage::deserialize(cipherOf(pair.carol, "bob").encrypt(pt).serialized));
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(cipherOf(pair.bob.store, "carol").decrypt(queue.front()));
    queue.pop_front();
  }
}
BENCHMARK(BM_Decrypt)->Name("decrypt");

// Keeps the console output and remembers wall-clock nanoseconds per iteration by name.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.iterations > 0) ns[r.benchmark_name()] = r.real_accumulated_time * 1e9 / static_cast<double>(r.iterations);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> ns;
};

}  // namespace

int main(int argc, char** argv) {
  initialize();
  benchmark::Initialize(&argc, argv);
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);

  std::string why = interop::ReferencePeer::missingPrerequisite();
  if (!why.empty()) {
    std::printf("reference peer unavailable (%s); no ratios\n", why.c_str());
    return 0;
  }
  try {
    interop::ReferencePeer peer;
    auto ref = peer.must("bench", {{"iterations", 300}, {"size", kPlaintextBytes}});
    std::printf("\n%-16s %14s %14s %10s\n", "step", "ours (us/op)", "reference", "ours/ref");
    for (auto [name, key] : {std::pair{"session_setup", "setupNs"}, std::pair{"encrypt", "encryptNs"},
                             std::pair{"decrypt", "decryptNs"}}) {
      auto it = collector.ns.find(name);
      if (it == collector.ns.end()) continue;
      double theirs = ref[key].get<double>();
      std::printf("%-16s %14.2f %14.2f %10.2f\n", name, it->second / 1e3, theirs / 1e3, it->second / theirs);
    }
  } catch (const std::exception& e) {
    std::printf("reference peer failed: %s\n", e.what());
  }
  return 0;
}
