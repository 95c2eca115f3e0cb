#include "velmor/signal/records.h"

#include "crypto.h"
#include "proto_util.h"
#include "records.pb.h"
#include "velmor/signal/errors.h"

namespace velmor::signal {
namespace {

template <typename Proto>
struct WipePrivate {
  Proto& proto;
  ~WipePrivate() { detail::wipeString(proto.mutable_private_key()); }
};

KeyPair curvePair(const std::string& pub, const std::string& priv, const char* what) {
  PublicKey publicKey = PublicKey::deserialize(detail::viewOf(pub));
  PrivateKey privateKey = PrivateKey::deserialize(detail::viewOf(priv));
  if (!(privateKey.publicKey() == publicKey)) throw InvalidRecordError(std::string(what) + " keys do not match");
  return KeyPair{publicKey, std::move(privateKey)};
}

template <typename Proto>
void setKeys(Proto& proto, const Bytes& pub, const SecretBytes& priv) {
  proto.set_public_key(pub.data(), pub.size());
  proto.set_private_key(priv.data(), priv.size());
}

}  // namespace

PreKeyRecord PreKeyRecord::deserialize(ByteView serialized) {
  detail::requireInitialized();
  records::PreKeyRecord proto;
  bool parsed = detail::parseProto(proto, serialized);
  WipePrivate<records::PreKeyRecord> wipe{proto};
  if (!parsed || !proto.has_id() || !proto.has_public_key() || !proto.has_private_key())
    throw InvalidRecordError("bad pre-key record");
  return PreKeyRecord(proto.id(), curvePair(proto.public_key(), proto.private_key(), "pre-key"));
}

SecretBytes PreKeyRecord::serialize() const {
  records::PreKeyRecord proto;
  WipePrivate<records::PreKeyRecord> wipe{proto};
  proto.set_id(id_);
  setKeys(proto, keyPair_.publicKey.serialize(), keyPair_.privateKey.serialize());
  return detail::serializeSecretProto(proto);
}

SignedPreKeyRecord SignedPreKeyRecord::deserialize(ByteView serialized) {
  detail::requireInitialized();
  records::SignedPreKeyRecord proto;
  bool parsed = detail::parseProto(proto, serialized);
  WipePrivate<records::SignedPreKeyRecord> wipe{proto};
  if (!parsed || !proto.has_id() || !proto.has_public_key() || !proto.has_private_key() || !proto.has_signature())
    throw InvalidRecordError("bad signed pre-key record");
  const std::string& sig = proto.signature();
  return SignedPreKeyRecord(proto.id(), proto.timestamp(),
                            curvePair(proto.public_key(), proto.private_key(), "signed pre-key"),
                            Bytes(sig.begin(), sig.end()));
}

SecretBytes SignedPreKeyRecord::serialize() const {
  records::SignedPreKeyRecord proto;
  WipePrivate<records::SignedPreKeyRecord> wipe{proto};
  proto.set_id(id_);
  setKeys(proto, keyPair_.publicKey.serialize(), keyPair_.privateKey.serialize());
  proto.set_signature(signature_.data(), signature_.size());
  proto.set_timestamp(timestamp_);
  return detail::serializeSecretProto(proto);
}

KyberPreKeyRecord KyberPreKeyRecord::deserialize(ByteView serialized) {
  detail::requireInitialized();
  records::SignedPreKeyRecord proto;
  bool parsed = detail::parseProto(proto, serialized);
  WipePrivate<records::SignedPreKeyRecord> wipe{proto};
  if (!parsed || !proto.has_id() || !proto.has_public_key() || !proto.has_private_key() || !proto.has_signature())
    throw InvalidRecordError("bad Kyber pre-key record");
  const std::string& sig = proto.signature();
  KyberKeyPair pair{KyberPublicKey::deserialize(detail::viewOf(proto.public_key())),
                    KyberSecretKey::deserialize(detail::viewOf(proto.private_key()))};
  return KyberPreKeyRecord(proto.id(), proto.timestamp(), std::move(pair), Bytes(sig.begin(), sig.end()));
}

SecretBytes KyberPreKeyRecord::serialize() const {
  records::SignedPreKeyRecord proto;
  WipePrivate<records::SignedPreKeyRecord> wipe{proto};
  proto.set_id(id_);
  setKeys(proto, keyPair_.publicKey.serialize(), keyPair_.secretKey.serialize());
  proto.set_signature(signature_.data(), signature_.size());
  proto.set_timestamp(timestamp_);
  return detail::serializeSecretProto(proto);
}

}  // namespace velmor::signal
