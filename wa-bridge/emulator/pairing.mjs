// Linking the assistant as a companion device of the hotel's account by QR code.
//
// Client side: a connection without credentials registers (generateRegistrationNode in
// Utils/validate-connection.js: registration id, identity key and signed pre-key in the
// ClientPayload); the server answers with a pair-device iq of refs and the client shows
// "ref,noiseKey,identityKey,advSecret,platform" as the QR code (CB:iq,type:set,pair-device in
// Socket/socket.js, buildPairingQRData in Utils/companion-reg-client-utils.js). When the phone
// has scanned it, the server sends pair-success with a device identity signed by the account
// and authenticated with the advSecret from the QR; the client checks both, countersigns and
// answers with pair-device-sign (configureSuccessfulPairing in validate-connection.js). The
// server then asks for a restart (stream error 515) and the client logs in with its new
// credentials.
import { randomBytes } from 'node:crypto';
import {
  Curve,
  WA_ADV_ACCOUNT_SIG_PREFIX,
  WA_ADV_DEVICE_SIG_PREFIX,
  generateSignalPubKey,
  getBinaryNodeChild,
  hmacSign,
  proto,
} from '@whiskeysockets/baileys';
import { LID_SERVER, PN_SERVER, jid } from './accounts.mjs';

const QR_PREFIX = 'https://wa.me/settings/linked_devices#';
const REF_COUNT = 6;

export class HttpError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

const bigEndian = (bytes) => [...(bytes || [])].reduce((n, b) => n * 256 + b, 0);

// Reads and checks the registration data of a connection without credentials. The signed
// pre-key must carry a valid signature by the identity key (xmppSignedPreKey / signedKeyPair).
export function readRegistration(payload) {
  const d = payload.devicePairingData;
  if (!d) throw new Error('registration without device pairing data');
  const identity = Buffer.from(d.eIdent || []);
  const skeyPub = Buffer.from(d.eSkeyVal || []);
  const skeySig = Buffer.from(d.eSkeySig || []);
  if (identity.length !== 32 || skeyPub.length !== 32) throw new Error('registration keys malformed');
  if (!Buffer.from(d.eKeytype || []).equals(Buffer.from([5]))) throw new Error('registration key type is not 5');
  if (!Curve.verify(identity, generateSignalPubKey(skeyPub), skeySig)) throw new Error('signed pre-key signature invalid');
  let props = {};
  try {
    props = proto.DeviceProps.decode(d.deviceProps || Buffer.alloc(0));
  } catch {
    // the props only name the device in the phone's list
  }
  return {
    registrationId: bigEndian(d.eRegid),
    identity,
    signedPreKey: { id: bigEndian(d.eSkeyId), public: skeyPub, signature: skeySig },
    os: props.os || '',
    platformType: props.platformType ?? 0,
  };
}

// The pair-device iq with fresh refs for a registering connection.
export function offerPairing(conn, registration) {
  const refs = Array.from({ length: REF_COUNT }, () => '2@' + randomBytes(36).toString('base64'));
  conn.pairing = { refs, registration };
  conn.send({
    tag: 'iq',
    attrs: { from: 's.whatsapp.net', type: 'set', id: randomBytes(6).toString('hex'), xmlns: 'md' },
    content: [{ tag: 'pair-device', attrs: {}, content: refs.map((ref) => ({ tag: 'ref', attrs: {}, content: Buffer.from(ref) })) }],
  });
}

// What the phone's camera reads off the QR code, checked against what the server offered on
// that connection: one of its refs, its noise key, its registered identity key.
export function parseQr(code, conn) {
  const text = String(code || '').startsWith(QR_PREFIX) ? code.slice(QR_PREFIX.length) : String(code || '');
  const [ref, noiseB64, identityB64, advB64] = text.split(',');
  if (!ref || !noiseB64 || !identityB64 || !advB64) throw new HttpError(400, 'not a linking QR code');
  const { refs, registration } = conn.pairing;
  if (!refs.includes(ref)) throw new HttpError(400, 'QR ref was not offered on this connection');
  if (!Buffer.from(noiseB64, 'base64').equals(conn.clientStatic)) throw new HttpError(400, 'QR noise key is not the connection\'s');
  if (!Buffer.from(identityB64, 'base64').equals(registration.identity))
    throw new HttpError(400, 'QR identity key is not the registered one');
  const advSecret = Buffer.from(advB64, 'base64');
  if (advSecret.length !== 32) throw new HttpError(400, 'QR adv secret malformed');
  return { advSecret };
}

// The phone signs the new device into the account and the server sends pair-success; resolves
// with the companion record once the client's countersigned identity checks out.
export async function completePairing(conn, hotel, advSecret) {
  const { registration } = conn.pairing;
  const deviceId = hotel.nextDeviceId++;
  const keyIndex = hotel.nextKeyIndex++;
  const details = proto.ADVDeviceIdentity.encode({
    rawId: hotel.rawId,
    timestamp: Math.floor(Date.now() / 1000),
    keyIndex,
    accountType: proto.ADVEncryptionType.E2EE,
    deviceType: proto.ADVEncryptionType.E2EE,
  }).finish();
  const accountSignature = Curve.sign(
    hotel.accountKey.private,
    Buffer.concat([WA_ADV_ACCOUNT_SIG_PREFIX, details, registration.identity]),
  );
  const signedIdentity = proto.ADVSignedDeviceIdentity.encode({
    details,
    accountSignatureKey: hotel.accountKey.public,
    accountSignature,
  }).finish();
  const container = proto.ADVSignedDeviceIdentityHMAC.encode({
    details: signedIdentity,
    hmac: hmacSign(signedIdentity, advSecret),
    accountType: proto.ADVEncryptionType.E2EE,
  }).finish();

  const now = Math.floor(Date.now() / 1000);
  const reply = await conn.query({
    tag: 'iq',
    attrs: { from: 's.whatsapp.net', type: 'set', xmlns: 'md', t: String(now) },
    content: [
      {
        tag: 'pair-success',
        attrs: {},
        content: [
          { tag: 'device-identity', attrs: { 'key-index': String(keyIndex) }, content: container },
          { tag: 'platform', attrs: { name: 'smba' } },
          { tag: 'device', attrs: { jid: jid(hotel.pn, PN_SERVER, deviceId), lid: jid(hotel.lid, LID_SERVER, deviceId) } },
          { tag: 'biz', attrs: { name: hotel.name } },
        ],
      },
    ],
  });
  if (reply.attrs.type !== 'result') {
    const err = getBinaryNodeChild(reply, 'error');
    throw new HttpError(502, `client refused the pairing: ${err?.attrs.code || ''} ${err?.attrs.text || ''}`.trim());
  }
  const signNode = getBinaryNodeChild(getBinaryNodeChild(reply, 'pair-device-sign'), 'device-identity');
  if (!signNode?.content) throw new HttpError(502, 'pair-device-sign without device identity');
  if (signNode.attrs['key-index'] !== String(keyIndex)) throw new HttpError(502, 'pair-device-sign names another key index');
  const account = verifyDeviceIdentity(Buffer.from(signNode.content), hotel.accountKey.public, registration.identity);
  if (!Buffer.from(account.details).equals(details)) throw new HttpError(502, 'pair-device-sign signs other details');
  return {
    id: deviceId,
    keyIndex,
    noisePublic: conn.clientStatic,
    identity: registration.identity,
    registrationId: registration.registrationId,
    signedPreKey: registration.signedPreKey,
    preKeys: new Map(),
    accountEncoded: Buffer.from(signNode.content),
    created: Math.floor(Date.now() / 1000),
    firstLoginDone: false,
    conn: null,
    live: false,
    // Message stanzas waiting for the device to come online, and those sent to it that it has
    // not acknowledged yet (see Emulator.deliver).
    queue: [],
    unacked: new Map(),
  };
}

// Checks an ADVSignedDeviceIdentity of a companion: the account's signature over the device
// details and the device's identity key, and the device's own countersignature
// (configureSuccessfulPairing in Utils/validate-connection.js writes both). The account key may
// be left out of the encoding (encodeSignedDeviceIdentity without the signature key).
export function verifyDeviceIdentity(encoded, accountPublic, deviceIdentity) {
  const account = proto.ADVSignedDeviceIdentity.decode(encoded);
  if (account.accountSignatureKey?.length && !Buffer.from(account.accountSignatureKey).equals(accountPublic))
    throw new HttpError(502, 'device identity signed by another account');
  const details = Buffer.from(account.details || []);
  if (!Curve.verify(accountPublic, Buffer.concat([WA_ADV_ACCOUNT_SIG_PREFIX, details, deviceIdentity]), account.accountSignature))
    throw new HttpError(502, 'account signature invalid');
  const deviceMsg = Buffer.concat([WA_ADV_DEVICE_SIG_PREFIX, details, deviceIdentity, accountPublic]);
  if (!account.deviceSignature?.length || !Curve.verify(deviceIdentity, deviceMsg, account.deviceSignature))
    throw new HttpError(502, 'device signature invalid');
  return account;
}
