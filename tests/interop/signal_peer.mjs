// Reference Signal peer for the interop tests and benchmarks. Speaks JSON lines on stdin/stdout:
// every request {"id", "op", ...} gets exactly one reply {"id", "ok": true, ...} or
// {"id", "ok": false, "code", "error", "message"}. Byte values travel as standard Base64.
import * as S from '@signalapp/libsignal-client';
import * as readline from 'node:readline';

const b64 = (bytes) => Buffer.from(bytes).toString('base64');
const unb64 = (text) => new Uint8Array(Buffer.from(text ?? '', 'base64'));

class Stores {
  constructor(registrationId) {
    this.identity = S.IdentityKeyPair.generate();
    this.registrationId = registrationId;
    this.sessions = new Map();
    this.identities = new Map();
    this.preKeys = new Map();
    this.signedPreKeys = new Map();
    this.kyberPreKeys = new Map();
    this.usedKyber = [];
    const self = this;
    this.sessionStore = new (class extends S.SessionStore {
      async saveSession(address, record) { self.sessions.set(address.toString(), record.serialize()); }
      async getSession(address) {
        const bytes = self.sessions.get(address.toString());
        return bytes ? S.SessionRecord.deserialize(bytes) : null;
      }
      async getExistingSessions(addresses) {
        return addresses.map((a) => S.SessionRecord.deserialize(self.sessions.get(a.toString())));
      }
    })();
    this.identityStore = new (class extends S.IdentityKeyStore {
      async getIdentityKey() { return self.identity.privateKey; }
      async getLocalRegistrationId() { return self.registrationId; }
      async saveIdentity(address, key) {
        const known = self.identities.get(address.toString());
        self.identities.set(address.toString(), key);
        return known && !known.equals(key) ? S.IdentityChange.ReplacedExisting : S.IdentityChange.NewOrUnchanged;
      }
      async isTrustedIdentity(address, key) {
        const known = self.identities.get(address.toString());
        return !known || known.equals(key);
      }
      async getIdentity(address) { return self.identities.get(address.toString()) ?? null; }
    })();
    this.preKeyStore = new (class extends S.PreKeyStore {
      async savePreKey(id, record) { self.preKeys.set(id, record); }
      async getPreKey(id) {
        const r = self.preKeys.get(id);
        if (!r) throw new Error(`no pre-key ${id}`);
        return r;
      }
      async removePreKey(id) { self.preKeys.delete(id); }
    })();
    this.signedPreKeyStore = new (class extends S.SignedPreKeyStore {
      async saveSignedPreKey(id, record) { self.signedPreKeys.set(id, record); }
      async getSignedPreKey(id) {
        const r = self.signedPreKeys.get(id);
        if (!r) throw new Error(`no signed pre-key ${id}`);
        return r;
      }
    })();
    this.kyberPreKeyStore = new (class extends S.KyberPreKeyStore {
      async saveKyberPreKey(id, record) { self.kyberPreKeys.set(id, record); }
      async getKyberPreKey(id) {
        const r = self.kyberPreKeys.get(id);
        if (!r) throw new Error(`no kyber pre-key ${id}`);
        return r;
      }
      async markKyberPreKeyUsed(id) { self.usedKyber.push(id); }
    })();
  }

  // Fresh pre-keys under the given ids; the public halves come back as a bundle.
  makeBundle({ preKeyId = 1, signedPreKeyId = 1, kyberPreKeyId = 1, oneTime = true, deviceId = 1 }) {
    const now = Date.now();
    const spk = S.PrivateKey.generate();
    const spkSig = this.identity.privateKey.sign(spk.getPublicKey().serialize());
    this.signedPreKeys.set(signedPreKeyId, S.SignedPreKeyRecord.new(signedPreKeyId, now, spk.getPublicKey(), spk, spkSig));
    const kyber = S.KEMKeyPair.generate();
    const kyberSig = this.identity.privateKey.sign(kyber.getPublicKey().serialize());
    this.kyberPreKeys.set(kyberPreKeyId, S.KyberPreKeyRecord.new(kyberPreKeyId, now, kyber, kyberSig));
    const bundle = {
      registrationId: this.registrationId,
      deviceId,
      identityKey: b64(this.identity.publicKey.serialize()),
      signedPreKeyId,
      signedPreKey: b64(spk.getPublicKey().serialize()),
      signedPreKeySignature: b64(spkSig),
      kyberPreKeyId,
      kyberPreKey: b64(kyber.getPublicKey().serialize()),
      kyberPreKeySignature: b64(kyberSig),
    };
    if (oneTime) {
      const pk = S.PrivateKey.generate();
      this.preKeys.set(preKeyId, S.PreKeyRecord.new(preKeyId, pk.getPublicKey(), pk));
      bundle.preKeyId = preKeyId;
      bundle.preKey = b64(pk.getPublicKey().serialize());
    }
    return bundle;
  }
}

function toBundle(b) {
  return S.PreKeyBundle.new(
    b.registrationId, b.deviceId ?? 1,
    b.preKeyId ?? null, b.preKey ? S.PublicKey.deserialize(unb64(b.preKey)) : null,
    b.signedPreKeyId, S.PublicKey.deserialize(unb64(b.signedPreKey)), unb64(b.signedPreKeySignature),
    S.PublicKey.deserialize(unb64(b.identityKey)),
    b.kyberPreKeyId, S.KEMPublicKey.deserialize(unb64(b.kyberPreKey)), unb64(b.kyberPreKeySignature));
}

const address = (name) => S.ProtocolAddress.new(name ?? 'peer', 1);

async function decrypt(st, addr, type, body) {
  if (type === S.CiphertextMessageType.PreKey) {
    return S.signalDecryptPreKey(S.PreKeySignalMessage.deserialize(body), addr, st.sessionStore, st.identityStore,
      st.preKeyStore, st.signedPreKeyStore, st.kyberPreKeyStore);
  }
  if (type === S.CiphertextMessageType.Whisper) {
    return S.signalDecrypt(S.SignalMessage.deserialize(body), addr, st.sessionStore, st.identityStore);
  }
  throw new Error(`unknown message type ${type}`);
}

// Runs `warmUp` untimed steps, then times each of `count` steps on its own; the median in
// nanoseconds. Step i gets its own inputs, prepared before any timing.
async function medianLoop(warmUp, count, step) {
  for (let i = 0; i < warmUp; i++) await step(i);
  const times = [];
  for (let i = warmUp; i < warmUp + count; i++) {
    const start = process.hrtime.bigint();
    await step(i);
    times.push(Number(process.hrtime.bigint() - start));
  }
  times.sort((a, b) => a - b);
  return times[Math.floor(times.length / 2)];
}

// The reference measured against itself, medians per step: the initiator's session setup from a
// bundle, the responder's from the first message, steady encrypt, steady decrypt.
async function bench({ iterations = 300, warmUp = 30, size = 64 }) {
  const total = warmUp + iterations;
  const plaintext = new Uint8Array(size).fill(0x61);
  const alice = new Stores(1111);
  const bobs = [];
  const bundles = [];
  for (let i = 0; i < total; i++) {
    const bob = new Stores(2222);
    bobs.push(bob);
    bundles.push(toBundle(bob.makeBundle({ preKeyId: 1 })));
  }
  const setupNs = await medianLoop(warmUp, iterations, (i) =>
    S.processPreKeyBundle(bundles[i], address(`bob${i}`), alice.sessionStore, alice.identityStore));
  const firsts = [];
  for (let i = 0; i < total; i++) {
    firsts.push((await S.signalEncrypt(plaintext, address(`bob${i}`), alice.sessionStore, alice.identityStore)).serialize());
  }
  const responderNs = await medianLoop(warmUp, iterations, (i) =>
    decrypt(bobs[i], address('alice'), S.CiphertextMessageType.PreKey, firsts[i]));

  const bob = new Stores(2222);
  const carol = new Stores(3333);
  await S.processPreKeyBundle(toBundle(bob.makeBundle({})), address('bob'), carol.sessionStore, carol.identityStore);
  // Open the session both ways so that the steady state is plain Signal messages.
  const first = await S.signalEncrypt(plaintext, address('bob'), carol.sessionStore, carol.identityStore);
  await decrypt(bob, address('carol'), first.type(), first.serialize());
  const reply = await S.signalEncrypt(plaintext, address('carol'), bob.sessionStore, bob.identityStore);
  await decrypt(carol, address('bob'), reply.type(), reply.serialize());
  const sealed = [];
  const encryptNs = await medianLoop(warmUp, iterations, async () => {
    const m = await S.signalEncrypt(plaintext, address('bob'), carol.sessionStore, carol.identityStore);
    sealed.push(m.serialize());
  });
  const decryptNs = await medianLoop(warmUp, iterations, (i) =>
    S.signalDecrypt(S.SignalMessage.deserialize(sealed[i]), address('carol'), bob.sessionStore, bob.identityStore));
  return { setupNs, responderNs, encryptNs, decryptNs };
}

let stores = null;
const need = () => {
  if (!stores) throw new Error('setup first');
  return stores;
};

const ops = {
  async setup({ registrationId = 4242 }) {
    stores = new Stores(registrationId);
    return { identityKey: b64(stores.identity.publicKey.serialize()), registrationId };
  },
  async bundle(req) { return { bundle: need().makeBundle(req) }; },
  async processBundle({ address: name, bundle }) {
    const st = need();
    await S.processPreKeyBundle(toBundle(bundle), address(name), st.sessionStore, st.identityStore);
    return {};
  },
  async encrypt({ address: name, plaintext }) {
    const st = need();
    const m = await S.signalEncrypt(unb64(plaintext), address(name), st.sessionStore, st.identityStore);
    return { type: m.type(), body: b64(m.serialize()) };
  },
  async decrypt({ address: name, type, body }) {
    const pt = await decrypt(need(), address(name), type, unb64(body));
    return { plaintext: b64(pt) };
  },
  async hasPreKey({ keyId }) { return { present: need().preKeys.has(keyId) }; },
  async removePreKey({ keyId }) { need().preKeys.delete(keyId); return {}; },
  async sign({ message }) { return { signature: b64(need().identity.privateKey.sign(unb64(message))) }; },
  async verify({ key, message, signature }) {
    return { valid: S.PublicKey.deserialize(unb64(key)).verify(unb64(message), unb64(signature)) };
  },
  async agree({ publicKey }) {
    const pk = S.PrivateKey.generate();
    return {
      publicKey: b64(pk.getPublicKey().serialize()),
      shared: b64(pk.agree(S.PublicKey.deserialize(unb64(publicKey)))),
    };
  },
  // Serialized records made by the reference, to be parsed by our side.
  async makeRecords({ keyId: id = 7, timestamp = 1700000000123 }) {
    const st = need();
    const pk = S.PrivateKey.generate();
    const kyber = S.KEMKeyPair.generate();
    const sig = st.identity.privateKey.sign(pk.getPublicKey().serialize());
    const kyberSig = st.identity.privateKey.sign(kyber.getPublicKey().serialize());
    return {
      identityKeyPair: b64(st.identity.serialize()),
      identityKey: b64(st.identity.publicKey.serialize()),
      preKey: b64(S.PreKeyRecord.new(id, pk.getPublicKey(), pk).serialize()),
      signedPreKey: b64(S.SignedPreKeyRecord.new(id, timestamp, pk.getPublicKey(), pk, sig).serialize()),
      kyberPreKey: b64(S.KyberPreKeyRecord.new(id, timestamp, kyber, kyberSig).serialize()),
      publicKey: b64(pk.getPublicKey().serialize()),
      kyberPublicKey: b64(kyber.getPublicKey().serialize()),
    };
  },
  // Parses records made by our side and reads their fields back.
  async parseRecords({ identityKeyPair, preKey, signedPreKey, kyberPreKey }) {
    const ikp = S.IdentityKeyPair.deserialize(unb64(identityKeyPair));
    const p = S.PreKeyRecord.deserialize(unb64(preKey));
    const s = S.SignedPreKeyRecord.deserialize(unb64(signedPreKey));
    const k = S.KyberPreKeyRecord.deserialize(unb64(kyberPreKey));
    return {
      identityKey: b64(ikp.publicKey.serialize()),
      identityMatches: ikp.privateKey.getPublicKey().equals(ikp.publicKey),
      preKeyId: p.id(), preKeyPublic: b64(p.publicKey().serialize()),
      preKeyMatches: p.privateKey().getPublicKey().equals(p.publicKey()),
      signedPreKeyId: s.id(), signedPreKeyTimestamp: s.timestamp(), signedPreKeySignature: b64(s.signature()),
      signedPreKeyMatches: s.privateKey().getPublicKey().equals(s.publicKey()),
      kyberPreKeyId: k.id(), kyberPreKeyTimestamp: k.timestamp(), kyberPreKeySignature: b64(k.signature()),
      kyberPublicKey: b64(k.publicKey().serialize()),
    };
  },
  async bench(req) { return bench(req); },
};

const rl = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
// Requests are answered strictly in order, one at a time.
let chain = Promise.resolve();
rl.on('line', (line) => {
  chain = chain.then(async () => {
    let req = {};
    try {
      req = JSON.parse(line);
      const op = ops[req.op];
      if (!op) throw new Error(`unknown op ${req.op}`);
      const res = await op(req);
      process.stdout.write(JSON.stringify({ id: req.id, ok: true, ...res }) + '\n');
    } catch (e) {
      process.stdout.write(JSON.stringify({
        id: req.id, ok: false, code: e.code ?? -1, error: e.name ?? 'Error', message: String(e.message ?? e),
      }) + '\n');
    }
  });
});
rl.on('close', () => { chain.then(() => process.exit(0)); });
