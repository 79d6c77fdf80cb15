// One emulated WhatsApp device (a guest's phone, the hotel's own phone) with a real Signal
// identity. The sessions are the library's own: its libsignal wrapper (Signal/libsignal.js,
// makeLibSignalRepository) over an in-memory key store, so what such a device encrypts is
// exactly what a Baileys client would send, and what it decrypts went through the same code.
import { makeLibSignalRepository } from '@whiskeysockets/baileys/lib/Signal/libsignal.js';
import {
  Curve,
  encodeWAMessage,
  generateSignalPubKey,
  initAuthCreds,
  proto,
  signedKeyPair,
  unpadRandomMax16,
} from '@whiskeysockets/baileys';

const quiet = { level: 'silent', trace() {}, debug() {}, info() {}, warn() {}, error() {} };
quiet.child = () => quiet;

// The library's SignalKeyStore shape (get / set / transaction), kept in memory.
function memoryKeyStore() {
  const data = new Map();
  return {
    async get(type, ids) {
      const table = data.get(type);
      const out = {};
      for (const id of ids) {
        const value = table?.get(id);
        if (value !== undefined) out[id] = value;
      }
      return out;
    },
    async set(update) {
      for (const [type, entries] of Object.entries(update)) {
        if (!data.has(type)) data.set(type, new Map());
        const table = data.get(type);
        for (const [id, value] of Object.entries(entries || {})) {
          if (value === null || value === undefined) table.delete(id);
          else table.set(id, value);
        }
      }
    },
    async transaction(work) {
      return work();
    },
    isInTransaction: () => false,
  };
}

const PRE_KEY_BATCH = 20;

export class SignalPeer {
  // identityKeyPair: the device's Signal identity (a primary phone's is its account key).
  constructor({ identityKeyPair } = {}) {
    this.creds = initAuthCreds();
    if (identityKeyPair) {
      this.creds.signedIdentityKey = identityKeyPair;
      this.creds.signedPreKey = signedKeyPair(identityKeyPair, 1);
    }
    this.keys = memoryKeyStore();
    this.repo = makeLibSignalRepository({ creds: this.creds, keys: this.keys }, quiet, async () => []);
    this.nextPreKeyId = 1;
    // One-time pre-keys "uploaded" to the server and not yet handed out: id -> public key.
    this.published = new Map();
    // Operations on one device run one at a time, as its ratchets require.
    this.chain = Promise.resolve();
  }

  get identityPublic() {
    return this.creds.signedIdentityKey.public;
  }

  serial(work) {
    const run = this.chain.then(work, work);
    this.chain = run.catch(() => {});
    return run;
  }

  async publishPreKeys(count) {
    const update = {};
    for (let i = 0; i < count; i++) {
      const id = this.nextPreKeyId++;
      const pair = Curve.generateKeyPair();
      update[id] = pair;
      this.published.set(id, pair.public);
    }
    await this.keys.set({ 'pre-key': update });
  }

  // The key bundle the server hands out for this device, taking one of its one-time pre-keys
  // (a device tops its stock up when it runs low, as the library does on a pre-key count
  // notification).
  async takeBundle() {
    if (this.published.size < 2) await this.publishPreKeys(PRE_KEY_BATCH);
    const [id, pub] = this.published.entries().next().value;
    this.published.delete(id);
    const skey = this.creds.signedPreKey;
    return {
      registrationId: this.creds.registrationId,
      identity: this.identityPublic,
      signedPreKey: { id: skey.keyId, public: skey.keyPair.public, signature: skey.signature },
      preKey: { id, public: pub },
    };
  }

  // Starts an outgoing session from a bundle of the other device (as parseAndInjectE2ESessions
  // in Utils/signal.js does with the server's answer).
  async startSession(address, bundle) {
    await this.repo.injectE2ESession({
      jid: address,
      session: {
        registrationId: bundle.registrationId,
        identityKey: generateSignalPubKey(bundle.identity),
        signedPreKey: {
          keyId: bundle.signedPreKey.id,
          publicKey: generateSignalPubKey(bundle.signedPreKey.public),
          signature: bundle.signedPreKey.signature,
        },
        preKey: bundle.preKey
          ? { keyId: bundle.preKey.id, publicKey: generateSignalPubKey(bundle.preKey.public) }
          : undefined,
      },
    });
  }

  // A new outgoing session from a bundle the other device handed over itself (the keys of a
  // retry receipt); the old session is dropped.
  replaceSession(address, session) {
    return this.serial(async () => {
      await this.repo.deleteSession([address]);
      await this.repo.injectE2ESession({ jid: address, session });
    });
  }

  async hasSession(address) {
    return (await this.repo.validateSession(address)).exists;
  }

  // A proto.Message (as an object) to the device at `address`, padded as encodeWAMessage does.
  // getBundle is called when there is no session yet.
  encrypt(address, message, getBundle) {
    return this.serial(async () => {
      if (!(await this.hasSession(address))) await this.startSession(address, await getBundle());
      return this.repo.encryptMessage({ jid: address, data: encodeWAMessage(message) });
    });
  }

  decrypt(address, type, ciphertext) {
    return this.serial(async () => {
      const plain = await this.repo.decryptMessage({ jid: address, type, ciphertext });
      return proto.Message.decode(unpadRandomMax16(plain));
    });
  }
}
