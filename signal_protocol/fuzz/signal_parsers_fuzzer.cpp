// Feeds arbitrary bytes to every parser the library has: both message types, the session record,
// the pre-key records, identity key pairs, keys and bundles (with signature checks under
// arbitrary keys). Besides raw input, it edits genuine messages
// and records and runs the edited messages through the whole decrypt path, so the fuzzer reaches
// past the first length check. The first byte picks the target.
#include <cstddef>
#include <cstdint>
#include <array>
#include <chrono>
#include <memory>
#include <optional>

#include "velmor/signal/signal_protocol.h"

using namespace velmor::signal;

namespace {

// Sessions are made at the time of the run: a pending first message older than 30 days no longer sends.
std::uint64_t nowMs() {
  return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count());
}

struct Fixture {
  Fixture() : alice(IdentityKeyPair::generate(), 1), bobBefore(IdentityKeyPair::generate(), 2), bobAfter(bobBefore) {
    const IdentityKeyPair& bobId = bobBefore.identities.identityKeyPair();
    KeyPair spk = KeyPair::generate();
    Bytes spkSig = bobId.privateKey().sign(spk.publicKey.serialize());
    KyberKeyPair kyber = KyberKeyPair::generate();
    Bytes kyberSig = bobId.privateKey().sign(kyber.publicKey.serialize());
    KeyPair oneTime = KeyPair::generate();
    PreKeyBundle bundle{.registrationId = 2,
                        .deviceId = 1,
                        .preKeyId = 5,
                        .preKeyPublic = oneTime.publicKey,
                        .signedPreKeyId = 1,
                        .signedPreKeyPublic = spk.publicKey,
                        .signedPreKeySignature = spkSig,
                        .identityKey = bobId.publicKey(),
                        .kyberPreKeyId = 1,
                        .kyberPreKeyPublic = kyber.publicKey,
                        .kyberPreKeySignature = kyberSig};
    bobBefore.signedPreKeys.storeSignedPreKey(1, SignedPreKeyRecord(1, 1, spk, spkSig));
    bobBefore.kyberPreKeys.storeKyberPreKey(1, KyberPreKeyRecord(1, 1, std::move(kyber), kyberSig));
    bobBefore.preKeys.storePreKey(5, PreKeyRecord(5, std::move(oneTime)));
    SessionBuilder(alice.sessions, alice.identities, {"bob", 1}).processPreKeyBundle(bundle, nowMs());
    this->bundle = std::make_unique<PreKeyBundle>(bundle);

    CiphertextMessage m1 = cipher(alice, "bob").encrypt(asBytes("first"));
    preKeyMessage = m1.serialized;
    bobAfter = bobBefore;
    cipher(bobAfter, "alice").decrypt(m1.type, m1.serialized);
    CiphertextMessage reply = cipher(bobAfter, "alice").encrypt(asBytes("reply"));
    cipher(alice, "bob").decrypt(reply.type, reply.serialized);
    signalMessage = cipher(alice, "bob").encrypt(asBytes("second")).serialized;
    SecretBytes rec = alice.sessions.loadSession({"bob", 1})->serialize();
    record.assign(rec.view().begin(), rec.view().end());
  }

  static SessionCipher cipher(InMemoryProtocolStore& s, const char* peer) {
    return SessionCipher(s.sessions, s.identities, s.preKeys, s.signedPreKeys, s.kyberPreKeys, {peer, 1});
  }

  InMemoryProtocolStore alice;
  InMemoryProtocolStore bobBefore;
  InMemoryProtocolStore bobAfter;
  Bytes preKeyMessage;
  Bytes signalMessage;
  Bytes record;
  std::unique_ptr<PreKeyBundle> bundle;
};

// Raw 32-byte u-coordinate as a key; any value is representable.
PublicKey rawKey(ByteView in, std::size_t at) {
  std::array<std::uint8_t, 32> raw{};
  for (std::size_t i = 0; i < 32 && at + i < in.size(); ++i) raw[i] = in[at + i];
  return PublicKey::fromRaw(raw);
}

// Input as edits: pairs of (offset byte pair, value); a leading byte may also truncate.
Bytes edited(const Bytes& original, ByteView edits) {
  Bytes out = original;
  if (edits.empty() || out.empty()) return out;
  if (edits[0] & 0x80) out.resize(out.size() * (edits[0] & 0x7F) / 128);
  for (std::size_t i = 1; i + 2 < edits.size() && !out.empty(); i += 3) {
    std::size_t at = (std::size_t{edits[i]} << 8 | edits[i + 1]) % out.size();
    out[at] ^= edits[i + 2];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool ready = (initialize(), true);
  (void)ready;
  static Fixture fixture;
  if (size == 0) return 0;
  ByteView in(data + 1, size - 1);
  try {
    switch (data[0] % 14) {
      case 0:
        (void)SignalMessage::deserialize(in).counter();
        break;
      case 1:
        (void)PreKeySignalMessage::deserialize(in).message().counter();
        break;
      case 2: {
        auto r = SessionRecord::deserialize(in);
        // Whatever parses must serialize back to the same bytes.
        auto again = r.serialize();
        if (!constantTimeEqual(again.view(), in)) __builtin_trap();
        break;
      }
      case 3:
        (void)PreKeyRecord::deserialize(in);
        break;
      case 4:
        (void)SignedPreKeyRecord::deserialize(in);
        break;
      case 5:
        (void)KyberPreKeyRecord::deserialize(in);
        break;
      case 6:
        (void)IdentityKeyPair::deserialize(in);
        break;
      case 7:
        (void)PublicKey::deserialize(in);
        break;
      case 8:
        (void)KyberPublicKey::deserialize(in);
        break;
      case 9: {
        InMemoryProtocolStore bob = fixture.bobBefore;
        Fixture::cipher(bob, "alice").decrypt(CiphertextType::PreKey, edited(fixture.preKeyMessage, in));
        break;
      }
      case 10: {
        InMemoryProtocolStore bob = fixture.bobAfter;
        Fixture::cipher(bob, "alice").decrypt(CiphertextType::Whisper, edited(fixture.signalMessage, in));
        break;
      }
      case 11: {
        Bytes rec = edited(fixture.record, in);
        auto r = SessionRecord::deserialize(rec);
        auto again = r.serialize();
        if (!constantTimeEqual(again.view(), rec)) __builtin_trap();
        // A record that parses must be safe to use.
        InMemoryProtocolStore alice = fixture.alice;
        alice.sessions.storeSession({"bob", 1}, r);
        (void)Fixture::cipher(alice, "bob").encrypt(asBytes("x"));
        break;
      }
      case 12: {
        // A bundle whose identity, signed pre-key and signature come from the input.
        PreKeyBundle b = *fixture.bundle;
        b.identityKey = rawKey(in, 0);
        b.signedPreKeyPublic = rawKey(in, 32);
        b.signedPreKeySignature.assign(in.begin() + std::min<std::size_t>(64, in.size()),
                                       in.begin() + std::min<std::size_t>(128, in.size()));
        InMemoryProtocolStore alice(fixture.alice.identities.identityKeyPair(), 1);
        SessionBuilder(alice.sessions, alice.identities, {"bob", 1}).processPreKeyBundle(b, nowMs());
        break;
      }
      case 13: {
        // Signature verification under an arbitrary key.
        Bytes sig(in.begin() + std::min<std::size_t>(32, in.size()), in.begin() + std::min<std::size_t>(96, in.size()));
        ByteView msg = in.size() > 96 ? in.subspan(96) : ByteView{};
        (void)rawKey(in, 0).verifySignature(msg, sig);
        break;
      }
    }
  } catch (const Error&) {
    // Refusals are the expected outcome for most inputs.
  }
  return 0;
}
