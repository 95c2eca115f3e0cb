// Kyber1024 peer for the C++ tests: one JSON request per line on stdin, one JSON answer per line on
// stdout. Byte strings are hex. Uses two independent implementations: crystals-kyber and the
// reference Signal library's KEM keys.
//
// Requests:
//   {"op":"keypair","coins":hex64?}          -> {"pk","sk"}   (coins = d || z; random when absent)
//   {"op":"encaps","pk","coins":hex32?}      -> {"ct","ss"}
//   {"op":"decaps","ct","sk"}                -> {"ss"}
//   {"op":"signalKeypair"}                   -> {"pk","sk"}   (serialized, type byte first)
//   {"op":"signalReserialize","pk","sk"}     -> {"pk","sk"}   (deserialize, then serialize again)
import { createRequire } from 'node:module';
import * as readline from 'node:readline';

const require = createRequire(import.meta.url);

// crystals-kyber draws its coins from webcrypto.getRandomValues at the points where the reference
// draws them (d, then z; the message). Queued coins are handed out first, so that its deterministic
// output can be compared byte for byte.
const webcrypto = require('node:crypto').webcrypto;
const systemRandom = webcrypto.getRandomValues.bind(webcrypto);
const queued = [];
webcrypto.getRandomValues = (array) => {
  if (queued.length === 0) return systemRandom(array);
  const next = queued.shift();
  if (next.length !== array.length) throw new Error(`queued ${next.length} coin bytes, ${array.length} wanted`);
  array.set(next);
  return array;
};

const kyber = require('crystals-kyber');
const signal = await import('@signalapp/libsignal-client');

const fromHex = (text, length) => {
  if (typeof text !== 'string' || !/^([0-9a-fA-F]{2})*$/.test(text)) throw new Error('bad hex');
  const bytes = Buffer.from(text, 'hex');
  if (length !== undefined && bytes.length !== length) throw new Error(`expected ${length} bytes`);
  return bytes;
};
const toHex = (bytes) => Buffer.from(bytes).toString('hex');

function handle(request) {
  switch (request.op) {
    case 'keypair': {
      if (request.coins !== undefined) {
        const coins = fromHex(request.coins, 64);
        queued.push(coins.subarray(0, 32), coins.subarray(32));
      }
      const [pk, sk] = kyber.KeyGen1024();
      return { pk: toHex(pk), sk: toHex(sk) };
    }
    case 'encaps': {
      if (request.coins !== undefined) queued.push(fromHex(request.coins, 32));
      const [ct, ss] = kyber.Encrypt1024(Array.from(fromHex(request.pk, 1568)));
      return { ct: toHex(ct), ss: toHex(ss) };
    }
    case 'decaps': {
      const ss = kyber.Decrypt1024(Array.from(fromHex(request.ct, 1568)), Array.from(fromHex(request.sk, 3168)));
      return { ss: toHex(ss) };
    }
    case 'signalKeypair': {
      const pair = signal.KEMKeyPair.generate();
      return { pk: toHex(pair.getPublicKey().serialize()), sk: toHex(pair.getSecretKey().serialize()) };
    }
    case 'signalReserialize': {
      const pk = signal.KEMPublicKey.deserialize(fromHex(request.pk));
      const sk = signal.KEMSecretKey.deserialize(fromHex(request.sk));
      return { pk: toHex(pk.serialize()), sk: toHex(sk.serialize()) };
    }
    default:
      throw new Error(`unknown op ${request.op}`);
  }
}

const lines = readline.createInterface({ input: process.stdin, terminal: false });
for await (const line of lines) {
  if (line.trim() === '') continue;
  let answer;
  try {
    answer = handle(JSON.parse(line));
  } catch (error) {
    queued.length = 0;
    answer = { error: String(error && error.message ? error.message : error) };
  }
  process.stdout.write(JSON.stringify(answer) + '\n');
}
