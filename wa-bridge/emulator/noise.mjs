// Server side of the Noise XX handshake and the framed, encrypted transport that follows it.
//
// Mirror image of the library's client (Utils/noise-handler.js, makeNoiseHandler, driven by
// validateConnection in Socket/socket.js): the same handshake hash, the same HKDF chaining of
// the three Diffie-Hellman results, one shared nonce counter while handshaking, and 3-byte
// length-prefixed frames. The client opens its first frame with the "WA" intro header (or an
// "ED" routing header in front of it); server frames carry no header.
import {
  Curve,
  NOISE_MODE,
  NOISE_WA_HEADER,
  aesDecryptGCM,
  aesEncryptGCM,
  hkdf,
  proto,
  sha256,
} from '@whiskeysockets/baileys';

const EMPTY = Buffer.alloc(0);

function nonce(counter) {
  const iv = Buffer.alloc(12);
  iv.writeUInt32BE(counter >>> 0, 8);
  return iv;
}

// The certificate chain sent in the server hello. The client (processHandshake in
// noise-handler.js) checks the intermediate's signature against its fixed root key and the
// root serial, and the leaf's signature against the intermediate's key. The leaf names the
// server's static key.
export function makeCertChain(root, staticPublic, now = Math.floor(Date.now() / 1000)) {
  const Details = proto.CertChain.NoiseCertificate.Details;
  const intermediate = Curve.generateKeyPair();
  const intermediateDetails = Details.encode({
    serial: 1,
    issuerSerial: root.serial,
    key: intermediate.public,
    notBefore: now - 3600,
    notAfter: now + 30 * 86400,
  }).finish();
  const leafDetails = Details.encode({
    serial: 2,
    issuerSerial: 1,
    key: staticPublic,
    notBefore: now - 3600,
    notAfter: now + 30 * 86400,
  }).finish();
  return proto.CertChain.encode({
    intermediate: { details: intermediateDetails, signature: Curve.sign(root.private, intermediateDetails) },
    leaf: { details: leafDetails, signature: Curve.sign(intermediate.private, leafDetails) },
  }).finish();
}

export class NoiseServer {
  constructor({ staticKeyPair, certChain }) {
    this.static = staticKeyPair;
    this.certChain = certChain;
    const mode = Buffer.from(NOISE_MODE);
    this.hash = mode.length === 32 ? mode : sha256(mode);
    this.salt = this.hash;
    this.key = this.hash;
    this.counter = 0;
    this.transport = null;
    this.inBytes = EMPTY;
    this.introRead = false;
    this.ephemeral = null;
  }

  authenticate(data) {
    this.hash = sha256(Buffer.concat([this.hash, data]));
  }

  mixIntoKey(data) {
    const key = hkdf(Buffer.from(data), 64, { salt: this.salt, info: '' });
    this.salt = Buffer.from(key.subarray(0, 32));
    this.key = Buffer.from(key.subarray(32));
    this.counter = 0;
  }

  encryptHandshake(plaintext) {
    const out = aesEncryptGCM(plaintext, this.key, nonce(this.counter++), this.hash);
    this.authenticate(out);
    return out;
  }

  decryptHandshake(ciphertext) {
    const out = aesDecryptGCM(ciphertext, this.key, nonce(this.counter++), this.hash);
    this.authenticate(ciphertext);
    return out;
  }

  // Bytes from the socket in, whole frames out, still as sent: handshake messages, then
  // transport frames for decryptTransport. Throws on a malformed intro (the caller drops the
  // connection).
  receive(data) {
    this.inBytes = this.inBytes.length ? Buffer.concat([this.inBytes, data]) : Buffer.from(data);
    if (!this.introRead) {
      if (this.inBytes.length >= 2 && this.inBytes.subarray(0, 2).toString() === 'ED') {
        if (this.inBytes.length < 7) return [];
        const routingLength = (this.inBytes[4] << 16) | this.inBytes.readUInt16BE(5);
        if (this.inBytes.length < 7 + routingLength) return [];
        this.inBytes = this.inBytes.subarray(7 + routingLength);
      }
      if (this.inBytes.length < NOISE_WA_HEADER.length) return [];
      const header = this.inBytes.subarray(0, NOISE_WA_HEADER.length);
      if (!header.equals(NOISE_WA_HEADER)) throw new Error('bad intro header');
      this.inBytes = this.inBytes.subarray(NOISE_WA_HEADER.length);
      this.introRead = true;
      // The client starts its handshake hash with the header it sent.
      this.authenticate(NOISE_WA_HEADER);
    }
    const frames = [];
    while (this.inBytes.length >= 3) {
      const size = (this.inBytes[0] << 16) | (this.inBytes[1] << 8) | this.inBytes[2];
      if (this.inBytes.length < size + 3) break;
      frames.push(Buffer.from(this.inBytes.subarray(3, size + 3)));
      this.inBytes = this.inBytes.subarray(size + 3);
    }
    return frames;
  }

  // The client hello's ephemeral key in, the server hello out (framed).
  serverHello(clientHelloFrame) {
    const { clientHello } = proto.HandshakeMessage.decode(clientHelloFrame);
    if (!clientHello?.ephemeral || clientHello.ephemeral.length !== 32) throw new Error('client hello without ephemeral key');
    this.clientEphemeral = Buffer.from(clientHello.ephemeral);
    this.authenticate(this.clientEphemeral);
    this.ephemeral = Curve.generateKeyPair();
    this.authenticate(this.ephemeral.public);
    this.mixIntoKey(Curve.sharedKey(this.ephemeral.private, this.clientEphemeral));
    const staticEnc = this.encryptHandshake(this.static.public);
    this.mixIntoKey(Curve.sharedKey(this.static.private, this.clientEphemeral));
    const payloadEnc = this.encryptHandshake(this.certChain);
    const hello = proto.HandshakeMessage.encode({
      serverHello: { ephemeral: this.ephemeral.public, static: staticEnc, payload: payloadEnc },
    }).finish();
    return this.frame(hello);
  }

  // The client finish in: its static (noise) key and its ClientPayload; switches to transport.
  clientFinish(clientFinishFrame) {
    const { clientFinish } = proto.HandshakeMessage.decode(clientFinishFrame);
    if (!clientFinish?.static || !clientFinish?.payload) throw new Error('client finish incomplete');
    const clientStatic = this.decryptHandshake(clientFinish.static);
    this.mixIntoKey(Curve.sharedKey(this.ephemeral.private, clientStatic));
    const payload = proto.ClientPayload.decode(this.decryptHandshake(clientFinish.payload));
    // finishInit in noise-handler.js: the client writes with the first half, reads with the second.
    const keys = hkdf(EMPTY, 64, { salt: this.salt, info: '' });
    this.transport = {
      encKey: Buffer.from(keys.subarray(32)),
      decKey: Buffer.from(keys.subarray(0, 32)),
      readCounter: 0,
      writeCounter: 0,
    };
    return { clientStatic: Buffer.from(clientStatic), payload };
  }

  decryptTransport(ciphertext) {
    return aesDecryptGCM(ciphertext, this.transport.decKey, nonce(this.transport.readCounter++), EMPTY);
  }

  frame(data) {
    if (this.transport) data = aesEncryptGCM(data, this.transport.encKey, nonce(this.transport.writeCounter++), EMPTY);
    const out = Buffer.alloc(3 + data.length);
    out[0] = (data.length >>> 16) & 0xff;
    out[1] = (data.length >>> 8) & 0xff;
    out[2] = data.length & 0xff;
    out.set(data, 3);
    return out;
  }
}
