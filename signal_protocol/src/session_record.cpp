#include "velmor/signal/session_record.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "crypto.h"
#include "session_state.h"
#include "velmor/signal/errors.h"
#include "velmor/signal/limits.h"

namespace velmor::signal {
namespace detail {

void SessionRecordData::promote(SessionState state) {
  archiveCurrent();
  current = std::move(state);
}

void SessionRecordData::archiveCurrent() {
  if (current) {
    previous.push_front(std::move(*current));
    current.reset();
    while (previous.size() > kMaxArchivedStates) previous.pop_back();
  }
}

bool pendingExpired(const PendingPreKey& pending, std::uint64_t nowMs) noexcept {
  return pending.timestampMs < nowMs && nowMs - pending.timestampMs > kMaxUnacknowledgedSessionAgeMs;
}

std::size_t SessionRecordData::skippedKeyCount() const noexcept {
  std::size_t n = 0;
  auto add = [&n](const SessionState& s) {
    for (const auto& c : s.receiverChains) n += c.skipped.size();
  };
  if (current) add(*current);
  for (const auto& s : previous) add(s);
  return n;
}

void SessionRecordData::capSkippedKeys(std::size_t limit) {
  std::size_t total = skippedKeyCount();
  auto trim = [&](SessionState& s) {
    for (auto& chain : s.receiverChains) {
      while (total > limit && !chain.skipped.empty()) {
        chain.skipped.pop_back();
        --total;
      }
    }
  };
  for (auto it = previous.rbegin(); it != previous.rend() && total > limit; ++it) trim(*it);
  if (current && total > limit) trim(*current);
}

namespace {

// Record layout: magic "VSR", format version, then fixed-order fields with explicit presence
// flags and counts. Integers are big-endian.
constexpr std::uint8_t kMagic[3] = {'V', 'S', 'R'};
constexpr std::uint8_t kFormatVersion = 1;

class Writer {
 public:
  // Reserved once, so the buffer holding secrets is never reallocated and left behind unwiped.
  explicit Writer(std::size_t capacity) { buffer_.reserve(capacity); }
  ~Writer() {
    if (!buffer_.empty()) secureWipe(buffer_.data(), buffer_.size());
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void u8(std::uint8_t v) { buffer_.push_back(v); }
  void u16(std::uint16_t v) {
    std::uint8_t b[2] = {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    raw(b);
  }
  void u32(std::uint32_t v) {
    std::uint8_t b[4];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
    raw(b);
  }
  void u64(std::uint64_t v) {
    std::uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
    raw(b);
  }
  void raw(ByteView bytes) { buffer_.insert(buffer_.end(), bytes.begin(), bytes.end()); }
  void key(const PublicKey& k) { raw(k.raw()); }
  void secret(const SecretBytes& s, std::size_t expected) {
    if (s.size() != expected) throw InvalidRecordError("bad session secret length");
    raw(s.view());
  }
  void blob(ByteView b) {
    if (b.size() > 0xFFFF) throw InvalidRecordError("session field too long");
    u16(static_cast<std::uint16_t>(b.size()));
    raw(b);
  }
  SecretBytes finish() const { return SecretBytes(ByteView(buffer_.data(), buffer_.size())); }

 private:
  std::vector<std::uint8_t> buffer_;
};

class Reader {
 public:
  explicit Reader(ByteView in) : in_(in) {}
  ByteView take(std::size_t n) {
    if (n > in_.size() - pos_) throw InvalidRecordError("truncated session record");
    ByteView out = in_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  std::uint8_t u8() { return take(1)[0]; }
  bool flag() {
    std::uint8_t v = u8();
    if (v > 1) throw InvalidRecordError("bad session record flag");
    return v == 1;
  }
  std::uint16_t u16() {
    ByteView b = take(2);
    return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
  }
  std::uint32_t u32() {
    ByteView b = take(4);
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
  }
  std::uint64_t u64() {
    std::uint64_t hi = u32();
    return (hi << 32) | u32();
  }
  PublicKey key() {
    ByteView b = take(kCurveKeyBytes);
    return PublicKey::fromRaw(std::span<const std::uint8_t, kCurveKeyBytes>(b.data(), kCurveKeyBytes));
  }
  SecretBytes secret(std::size_t n) { return SecretBytes(take(n)); }
  ByteView blob() { return take(u16()); }
  bool done() const noexcept { return pos_ == in_.size(); }

 private:
  ByteView in_;
  std::size_t pos_ = 0;
};

void writeChainKey(Writer& w, const ChainKey& c) {
  w.secret(c.key, 32);
  w.u32(c.index);
}

ChainKey readChainKey(Reader& r) {
  ChainKey c;
  c.key = r.secret(32);
  c.index = r.u32();
  return c;
}

// 84 bytes a kept key: every chain of every state full still reads back.
static_assert(kMaxSkippedKeysPerRecord * 84 + (kMaxArchivedStates + 1) * (256 + kMaxReceiverChains * 80 + 64 + 1568) <
              kMaxSessionRecordBytes);

std::size_t stateSize(const SessionState& s) {
  std::size_t n = 256;
  for (const auto& c : s.receiverChains) n += 80 + c.skipped.size() * 84;
  if (s.pending) n += 64 + s.pending->kyberCiphertext.size();
  return n;
}

void writeState(Writer& w, const SessionState& s) {
  w.u8(s.version);
  w.key(s.localIdentity);
  w.key(s.remoteIdentity);
  w.secret(s.rootKey, 32);
  w.u32(s.previousCounter);
  w.u32(s.localRegistrationId);
  w.u32(s.remoteRegistrationId);
  w.key(s.aliceBaseKey);
  w.u8(s.senderChain ? 1 : 0);
  if (s.senderChain) {
    w.key(s.senderChain->ratchetKey.publicKey);
    w.secret(s.senderChain->ratchetKey.privateKey.serialize(), 32);
    writeChainKey(w, s.senderChain->chainKey);
  }
  w.u8(static_cast<std::uint8_t>(s.receiverChains.size()));
  for (const auto& chain : s.receiverChains) {
    w.key(chain.ratchetKey);
    writeChainKey(w, chain.chainKey);
    w.u16(static_cast<std::uint16_t>(chain.skipped.size()));
    for (const auto& mk : chain.skipped) {
      w.u32(mk.index);
      w.secret(mk.cipherKey, 32);
      w.secret(mk.macKey, 32);
      w.secret(mk.iv, 16);
    }
  }
  w.u8(s.pending ? 1 : 0);
  if (s.pending) {
    const PendingPreKey& p = *s.pending;
    w.u8(p.preKeyId ? 1 : 0);
    w.u32(p.preKeyId.value_or(0));
    w.u32(p.signedPreKeyId);
    w.key(p.baseKey);
    w.u32(p.kyberPreKeyId);
    w.blob(p.kyberCiphertext);
    w.u64(p.timestampMs);
  }
}

SessionState readState(Reader& r) {
  std::uint8_t version = r.u8();
  if (version != kCiphertextVersion) throw InvalidRecordError("unsupported session version");
  IdentityKey local = r.key();
  IdentityKey remote = r.key();
  SecretBytes root = r.secret(32);
  std::uint32_t previousCounter = r.u32();
  std::uint32_t localReg = r.u32();
  std::uint32_t remoteReg = r.u32();
  PublicKey aliceBase = r.key();
  SessionState s{version, local, remote, std::move(root), previousCounter, localReg, remoteReg, aliceBase,
                 std::nullopt, {}, std::nullopt};
  if (r.flag()) {
    PublicKey pub = r.key();
    SecretBytes priv = r.secret(32);
    // Only the canonical (clamped) form is accepted, so a record reads back to the same bytes.
    if ((priv[0] & 7) != 0 || (priv[31] & 0xC0) != 0x40) throw InvalidRecordError("bad sender ratchet key");
    PrivateKey privateKey = PrivateKey::deserialize(priv.view());
    s.senderChain = SenderChain{KeyPair{pub, std::move(privateKey)}, readChainKey(r)};
  }
  std::uint8_t chains = r.u8();
  if (chains > kMaxReceiverChains) throw InvalidRecordError("too many receiver chains");
  for (std::uint8_t i = 0; i < chains; ++i) {
    ReceiverChain chain{r.key(), readChainKey(r), {}};
    std::uint16_t skipped = r.u16();
    if (skipped > kMaxMessageKeys) throw InvalidRecordError("too many skipped message keys");
    for (std::uint16_t k = 0; k < skipped; ++k) {
      MessageKeys mk;
      mk.index = r.u32();
      mk.cipherKey = r.secret(32);
      mk.macKey = r.secret(32);
      mk.iv = r.secret(16);
      chain.skipped.push_back(std::move(mk));
    }
    s.receiverChains.push_back(std::move(chain));
  }
  if (r.flag()) {
    bool hasPreKey = r.flag();
    std::uint32_t preKeyId = r.u32();
    std::uint32_t signedId = r.u32();
    PublicKey base = r.key();
    std::uint32_t kyberId = r.u32();
    ByteView ct = r.blob();
    std::uint64_t ts = r.u64();
    if (!hasPreKey && preKeyId != 0) throw InvalidRecordError("bad pending pre-key");
    s.pending = PendingPreKey{hasPreKey ? std::optional(preKeyId) : std::nullopt, signedId, base, kyberId,
                              Bytes(ct.begin(), ct.end()), ts};
  }
  return s;
}

}  // namespace
}  // namespace detail

using detail::SessionRecordData;

SessionRecord::SessionRecord() : data_(std::make_unique<SessionRecordData>()) {}
SessionRecord::SessionRecord(const SessionRecord& other) : data_(std::make_unique<SessionRecordData>(*other.data_)) {}
SessionRecord::SessionRecord(SessionRecord&& other) noexcept
    : data_(std::exchange(other.data_, std::make_unique<SessionRecordData>())) {}
SessionRecord& SessionRecord::operator=(const SessionRecord& other) {
  if (this != &other) *data_ = *other.data_;
  return *this;
}
SessionRecord& SessionRecord::operator=(SessionRecord&& other) noexcept {
  if (this != &other) std::swap(data_, other.data_);
  return *this;
}
SessionRecord::~SessionRecord() = default;

SessionRecord SessionRecord::deserialize(ByteView serialized) {
  detail::requireInitialized();
  if (serialized.size() > kMaxSessionRecordBytes) throw InvalidRecordError("session record too large");
  detail::Reader r(serialized);
  ByteView magic = r.take(3);
  if (!std::equal(magic.begin(), magic.end(), detail::kMagic)) throw InvalidRecordError("not a session record");
  if (r.u8() != detail::kFormatVersion) throw InvalidRecordError("unsupported session record format");
  SessionRecord record;
  if (r.flag()) record.data_->current = detail::readState(r);
  std::uint8_t archived = r.u8();
  if (archived > kMaxArchivedStates) throw InvalidRecordError("too many archived states");
  for (std::uint8_t i = 0; i < archived; ++i) record.data_->previous.push_back(detail::readState(r));
  if (!r.done()) throw InvalidRecordError("trailing bytes in session record");
  return record;
}

SecretBytes SessionRecord::serialize() const {
  std::size_t size = 8;
  if (data_->current) size += detail::stateSize(*data_->current);
  for (const auto& s : data_->previous) size += detail::stateSize(s);
  detail::Writer w(size);
  w.raw(ByteView(detail::kMagic, 3));
  w.u8(detail::kFormatVersion);
  w.u8(data_->current ? 1 : 0);
  if (data_->current) detail::writeState(w, *data_->current);
  w.u8(static_cast<std::uint8_t>(data_->previous.size()));
  for (const auto& s : data_->previous) detail::writeState(w, s);
  return w.finish();
}

bool SessionRecord::hasCurrentState() const noexcept {
  return data_->current.has_value() && data_->current->senderChain.has_value();
}

void SessionRecord::archiveCurrentState() { data_->archiveCurrent(); }

std::size_t SessionRecord::archivedStateCount() const noexcept { return data_->previous.size(); }

std::optional<IdentityKey> SessionRecord::remoteIdentityKey() const {
  if (!data_->current) return std::nullopt;
  return data_->current->remoteIdentity;
}

std::optional<std::uint32_t> SessionRecord::remoteRegistrationId() const {
  if (!data_->current) return std::nullopt;
  return data_->current->remoteRegistrationId;
}

std::optional<std::uint32_t> SessionRecord::localRegistrationId() const {
  if (!data_->current) return std::nullopt;
  return data_->current->localRegistrationId;
}

bool SessionRecord::hasUnacknowledgedPreKey() const noexcept {
  return data_->current && data_->current->pending.has_value();
}

bool SessionRecord::hasUsableSenderChain(std::uint64_t nowMs) const noexcept {
  if (!hasCurrentState()) return false;
  const auto& pending = data_->current->pending;
  return !pending || !detail::pendingExpired(*pending, nowMs);
}

std::size_t SessionRecord::skippedKeyCount() const noexcept { return data_->skippedKeyCount(); }

}  // namespace velmor::signal
