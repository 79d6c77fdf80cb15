// Answers to the iq queries a logged-in client sends, each as the server gives it: only the
// parts the library reads, with values that are true for the emulated accounts. The client's
// query code is cited at each answer.
import {
  Curve,
  KEY_BUNDLE_TYPE,
  encodeBigEndian,
  generateSignalPubKey,
  getBinaryNodeChild,
  getBinaryNodeChildBuffer,
  getBinaryNodeChildren,
  jidDecode,
} from '@whiskeysockets/baileys';
import { LID_SERVER, PN_SERVER, jid } from './accounts.mjs';

const SERVER = 's.whatsapp.net';
const children = (node) => (Array.isArray(node?.content) ? node.content : []);
const uint = (buf) => [...(buf || [])].reduce((n, b) => n * 256 + b, 0);

export function resultIq(node, content) {
  return { tag: 'iq', attrs: { from: SERVER, type: 'result', id: node.attrs.id }, content };
}

export function errorIq(node, code, text) {
  return {
    tag: 'iq',
    attrs: { from: SERVER, type: 'error', id: node.attrs.id },
    content: [{ tag: 'error', attrs: { code: String(code), text } }],
  };
}

// A key bundle as one <user> of the answer to a key fetch (parseAndInjectE2ESessions in
// Utils/signal.js reads registration, identity, skey and key).
function bundleUser(address, b) {
  const content = [
    { tag: 'registration', attrs: {}, content: encodeBigEndian(b.registrationId) },
    { tag: 'type', attrs: {}, content: Buffer.from(KEY_BUNDLE_TYPE) },
    { tag: 'identity', attrs: {}, content: b.identity },
    {
      tag: 'skey',
      attrs: {},
      content: [
        { tag: 'id', attrs: {}, content: encodeBigEndian(b.signedPreKey.id, 3) },
        { tag: 'value', attrs: {}, content: b.signedPreKey.public },
        { tag: 'signature', attrs: {}, content: b.signedPreKey.signature },
      ],
    },
  ];
  if (b.preKey) {
    content.push({
      tag: 'key',
      attrs: {},
      content: [
        { tag: 'id', attrs: {}, content: encodeBigEndian(b.preKey.id, 3) },
        { tag: 'value', attrs: {}, content: b.preKey.public },
      ],
    });
  }
  return { tag: 'user', attrs: { jid: address }, content };
}

// The companion's pre-key upload (getNextPreKeysNode in Utils/signal.js, uploadPreKeys in
// Socket/socket.js) and signed pre-key rotation (rotateSignedPreKey): keys must belong to the
// identity the device registered with, and signed pre-keys must carry its signature.
function readSignedPreKey(skey, identity) {
  const signedPreKey = {
    id: uint(getBinaryNodeChildBuffer(skey, 'id')),
    public: Buffer.from(getBinaryNodeChildBuffer(skey, 'value') || []),
    signature: Buffer.from(getBinaryNodeChildBuffer(skey, 'signature') || []),
  };
  if (!Curve.verify(identity, generateSignalPubKey(signedPreKey.public), signedPreKey.signature))
    throw new Error('signed pre-key signature invalid');
  return signedPreKey;
}

function storeUpload(companion, node) {
  const identity = getBinaryNodeChildBuffer(node, 'identity');
  if (!identity || !Buffer.from(identity).equals(companion.identity)) throw new Error('pre-keys of another identity');
  const registration = uint(getBinaryNodeChildBuffer(node, 'registration'));
  if (registration !== companion.registrationId) throw new Error('pre-keys of another registration id');
  companion.signedPreKey = readSignedPreKey(getBinaryNodeChild(node, 'skey'), companion.identity);
  for (const key of getBinaryNodeChildren(getBinaryNodeChild(node, 'list'), 'key')) {
    const value = Buffer.from(getBinaryNodeChildBuffer(key, 'value') || []);
    if (value.length !== 32) throw new Error('pre-key malformed');
    companion.preKeys.set(uint(getBinaryNodeChildBuffer(key, 'id')), value);
  }
}

// usync (executeUSyncQuery in Socket/socket.js, the protocols in WAUSync/Protocols): for each
// <user> one answer per requested protocol. Devices: the account's device list, companions with
// their key index (extractDeviceJids in Utils/signal.js skips non-zero devices without one).
// LID: the LID of a user asked for by phone number. Contact: whether a number is on WhatsApp.
function usyncAnswer(emu, node) {
  const usync = getBinaryNodeChild(node, 'usync');
  const protocols = children(getBinaryNodeChild(usync, 'query')).map((p) => p.tag);
  const users = [];
  for (const user of getBinaryNodeChildren(getBinaryNodeChild(usync, 'list'), 'user')) {
    let address = user.attrs.jid;
    const contact = getBinaryNodeChild(user, 'contact');
    if (!address && contact?.content) address = `${String(Buffer.from(contact.content)).replace(/\D/g, '')}@${PN_SERVER}`;
    if (!address) continue;
    const found = emu.accounts.resolve(address);
    const account = found?.account;
    const content = [];
    for (const protocol of protocols) {
      if (protocol === 'devices') {
        const devices = account ? [{ tag: 'device', attrs: { id: '0' } }] : [];
        const companion = account?.kind === 'hotel' ? account.companion : null;
        if (companion) devices.push({ tag: 'device', attrs: { id: String(companion.id), 'key-index': String(companion.keyIndex) } });
        content.push({ tag: 'devices', attrs: {}, content: [{ tag: 'device-list', attrs: {}, content: devices }] });
      } else if (protocol === 'lid') {
        if (account && !found.isLid) content.push({ tag: 'lid', attrs: { val: jid(account.lid, LID_SERVER) } });
      } else if (protocol === 'contact') {
        content.push({ tag: 'contact', attrs: { type: account ? 'in' : 'out' } });
      }
    }
    if (!account) emu.log.debug(`usync: nobody has ${address}`);
    users.push({ tag: 'user', attrs: { jid: address }, content });
  }
  return resultIq(node, [
    {
      tag: 'usync',
      attrs: { sid: usync?.attrs.sid || '', mode: usync?.attrs.mode || 'query', context: usync?.attrs.context || '', last: 'true', index: '0' },
      content: [{ tag: 'list', attrs: {}, content: users }],
    },
  ]);
}

// Key fetch (assertSessions in Socket/messages-send.js): one bundle per requested device,
// taking a one-time pre-key; an error child for an address nobody has.
async function keyAnswer(emu, node) {
  const out = [];
  for (const user of getBinaryNodeChildren(getBinaryNodeChild(node, 'key'), 'user')) {
    const address = user.attrs.jid;
    const bundle = await emu.routing.takeBundle(address);
    out.push(
      bundle
        ? bundleUser(address, bundle)
        : { tag: 'user', attrs: { jid: address }, content: [{ tag: 'error', attrs: { code: '404', text: 'item-not-found' } }] },
    );
  }
  return resultIq(node, [{ tag: 'list', attrs: {}, content: out }]);
}

// The key bundle the server holds for the companion (digestKeyBundle only checks that a digest
// comes back).
function digestAnswer(companion, node) {
  const s = companion.signedPreKey;
  return resultIq(node, [
    {
      tag: 'digest',
      attrs: {},
      content: [
        { tag: 'type', attrs: {}, content: Buffer.from(KEY_BUNDLE_TYPE) },
        { tag: 'registration', attrs: {}, content: encodeBigEndian(companion.registrationId) },
        { tag: 'identity', attrs: {}, content: companion.identity },
        {
          tag: 'skey',
          attrs: {},
          content: [
            { tag: 'id', attrs: {}, content: encodeBigEndian(s.id, 3) },
            { tag: 'value', attrs: {}, content: s.public },
            { tag: 'signature', attrs: {}, content: s.signature },
          ],
        },
        { tag: 'list', attrs: {}, content: [...companion.preKeys.keys()].map((id) => ({ tag: 'id', attrs: {}, content: encodeBigEndian(id, 3) })) },
      ],
    },
  ]);
}

const PRIVACY = ['last', 'online', 'profile', 'status', 'groupadd', 'readreceipts', 'calladd', 'messages'];

// The answer to one iq of a logged-in client, or null when the query is not known here (the
// caller answers 501 and logs it).
export async function answerIq(emu, conn, node) {
  const companion = conn.companion;
  const first = children(node)[0];
  switch (node.attrs.xmlns) {
    case 'w:p': // keep-alive ping (startKeepAliveRequest in Socket/socket.js)
      return resultIq(node);
    case 'passive': // sendPassiveIq('active') after login
      return resultIq(node);
    case 'encrypt':
      if (first?.tag === 'count') // getAvailablePreKeysOnServer
        return resultIq(node, [{ tag: 'count', attrs: { value: String(companion.preKeys.size) } }]);
      if (first?.tag === 'digest') return digestAnswer(companion, node);
      if (first?.tag === 'key') return keyAnswer(emu, node);
      if (first?.tag === 'rotate') {
        companion.signedPreKey = readSignedPreKey(getBinaryNodeChild(first, 'skey'), companion.identity);
        return resultIq(node);
      }
      if (node.attrs.type === 'set' && getBinaryNodeChild(node, 'list')) {
        storeUpload(companion, node);
        emu.log.debug(`companion uploaded pre-keys, ${companion.preKeys.size} on the server`);
        return resultIq(node);
      }
      return null;
    case 'usync':
      return usyncAnswer(emu, node);
    case 'abt': // fetchProps in Socket/chats.js
      return resultIq(node, [{ tag: 'props', attrs: { protocol: '1', hash: 'emulator-1', refresh: '86400' } }]);
    case 'blocklist': // fetchBlocklist
      return resultIq(node, [{ tag: 'list', attrs: {} }]);
    case 'privacy':
      if (first?.tag === 'privacy' && node.attrs.type === 'get') // fetchPrivacySettings
        return resultIq(node, [
          { tag: 'privacy', attrs: {}, content: PRIVACY.map((name) => ({ tag: 'category', attrs: { name, value: 'all' } })) },
        ]);
      return resultIq(node); // privacy token issue (issuePrivacyTokens) and settings changes
    case 'w:m': // refreshMediaConn in Socket/messages-send.js
      return resultIq(node, [emu.media.mediaConnNode()]);
    case 'w:sync:app:state': {
      // resyncAppState in Socket/chats.js: the emulated account has no app state, so every
      // collection comes back at the version asked for, without snapshot or patches.
      const sync = getBinaryNodeChild(node, 'sync');
      return resultIq(node, [
        {
          tag: 'sync',
          attrs: {},
          content: getBinaryNodeChildren(sync, 'collection').map((c) => ({
            tag: 'collection',
            attrs: { name: c.attrs.name, version: c.attrs.version || '0' },
          })),
        },
      ]);
    }
    case 'md':
      if (first?.tag === 'remove-companion-device') {
        // logout in Socket/socket.js: the device unlinks itself, then closes.
        const target = jidDecode(first.attrs.jid);
        if (target?.user === emu.accounts.hotel.pn && target.device === companion.id) emu.removeCompanion('logout');
        return resultIq(node);
      }
      return null;
    case 'urn:xmpp:whatsapp:dirty':
      return resultIq(node);
    case 'w:profile:picture':
      return errorIq(node, 404, 'item-not-found');
    default:
      return null;
  }
}
