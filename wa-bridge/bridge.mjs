// WhatsApp Web sidecar of the Velmora assistant. The C++ process runs this script as a child
// and talks to it in JSON lines over the child's standard input and output:
//
//   parent -> sidecar   {"id": N, "op": "start" | "send_text" | "send_image" | "send_document"
//                                     | "presence" | "read" | "download" | "logout" | "stop", ...}
//                       {"re": N, "ok": true, ...} answers to the sidecar's own requests
//   sidecar -> parent   {"ev": "ready" | "qr" | "pairing_code" | "pairing_code_error" | "paired"
//                              | "open" | "close" | "creds" | "message" | "undecryptable" | "send_error"}
//                       {"re": N, "ok": true|false, ...} answers to the parent's requests; a send
//                       the server refused answers {"ok": false, "error", "code": <server code>}
//                       {"id": N, "op": "keys_get" | "keys_set", ...} key store requests
//                       {"id": N, "op": "sent_get", "msg_id", "chat"} a sent message asked for again
//
// The parent owns the session file: credentials arrive with "start" and every change goes back
// as a "creds" event; signal keys are read and written through keys_get / keys_set.
//
// Standard output carries protocol lines only. Baileys and libsignal print to the console,
// sometimes with session key material, so every console method is silenced before the library
// is loaded and the library's logger writes bare messages (never objects) to standard error.

import { realpathSync } from 'node:fs';
import { pathToFileURL } from 'node:url';

for (const name of Object.keys(console)) {
  if (typeof console[name] === 'function') console[name] = () => {};
}

// Run as the sidecar (not imported by the tests)?
const IS_MAIN = (() => {
  try {
    return !!process.argv[1] && pathToFileURL(realpathSync(process.argv[1])).href === import.meta.url;
  } catch {
    return false;
  }
})();

const protocolWrite = process.stdout.write.bind(process.stdout);
// Anything else that tries process.stdout (a stray library print) goes to standard error.
if (IS_MAIN) process.stdout.write = (chunk, encoding, cb) => process.stderr.write(chunk, encoding, cb);

const B = await import('@whiskeysockets/baileys');
const {
  makeWASocket,
  initAuthCreds,
  BufferJSON,
  makeCacheableSignalKeyStore,
  normalizeMessageContent,
  getContentType,
  downloadContentFromMessage,
  getUrlFromDirectPath,
  isJidGroup,
  areJidsSameUser,
  jidNormalizedUser,
  proto,
  DEFAULT_CONNECTION_CONFIG,
} = B;

// Baileys builds a default pino logger writing straight to file descriptor 1 when it is
// loaded. It is only used where no logger is passed, but mute its stream all the same.
(function muteDefaultLogger() {
  const parent = DEFAULT_CONNECTION_CONFIG?.logger;
  if (!parent) return;
  for (const sym of Object.getOwnPropertySymbols(parent)) {
    if (String(sym) === 'Symbol(pino.stream)' && parent[sym]) parent[sym].write = () => true;
  }
})();

const LEVELS = { trace: 10, debug: 20, info: 30, warn: 40, error: 50, fatal: 60 };

// A log text as the assistant's own logger shows outside values: control characters, the line
// and paragraph separators and direction marks written visibly (\n, \x00, \u202e), and the
// text cut at LOG_TEXT_MAX characters with the count left. An error's message can carry what a
// peer sent (a server's reason, a file name), and the sidecar writes to the assistant's stderr.
const LOG_TEXT_MAX = 2000;
const HIDDEN_CONTROL = /[\u0000-\u001f\u007f-\u009f\u061c\u200e\u200f\u2028\u2029\u202a-\u202e\u2066-\u2069]/gu;
export function escapeLogText(text) {
  const chars = Array.from(String(text));
  const shown = chars.slice(0, LOG_TEXT_MAX).join('').replace(HIDDEN_CONTROL, (c) => {
    if (c === '\n') return '\\n';
    if (c === '\r') return '\\r';
    if (c === '\t') return '\\t';
    const code = c.codePointAt(0);
    if (code < 0x20 || code === 0x7f) return '\\x' + code.toString(16).padStart(2, '0');
    return '\\u' + code.toString(16).padStart(4, '0');
  });
  return chars.length > LOG_TEXT_MAX ? `${shown}…[+${chars.length - LOG_TEXT_MAX}]` : shown;
}

// A pino-shaped logger that prints only the message text and an error's message, so no
// object (keys, creds, stanzas) can ever reach a log.
export function makeLogger(level = 'silent', write = (line) => process.stderr.write(line + '\n')) {
  const min = LEVELS[level] ?? Infinity;
  const logger = { level, child: () => logger };
  for (const [name, value] of Object.entries(LEVELS)) {
    logger[name] = (obj, msg) => {
      if (value < min) return;
      let text = typeof obj === 'string' ? obj : typeof msg === 'string' ? msg : '';
      const err = obj && typeof obj === 'object' ? obj.err || obj.error : undefined;
      if (err && typeof err.message === 'string') text += (text ? ': ' : '') + err.message;
      write(`[wa-bridge] ${name}: ${escapeLogText(text)}`);
    };
  }
  return logger;
}

const b64 = (v) => (v && v.length ? Buffer.from(v).toString('base64') : '');
const toNumber = (v) => {
  if (v === null || v === undefined) return 0;
  if (typeof v === 'number') return v;
  if (typeof v === 'object' && typeof v.toNumber === 'function') return v.toNumber();
  const n = Number(v);
  return Number.isFinite(n) ? n : 0;
};

function mediaRef(m) {
  return {
    url: m.url || '',
    direct_path: m.directPath || '',
    media_key: b64(m.mediaKey),
    file_sha256: b64(m.fileSha256),
    file_enc_sha256: b64(m.fileEncSha256),
    file_length: toNumber(m.fileLength),
    mimetype: m.mimetype || '',
  };
}

// Message kinds that carry nothing for a conversation (key distribution, protocol control).
const SKIPPED_KINDS = new Set(['protocolMessage', 'senderKeyDistributionMessage', 'messageContextInfo']);

// Turns a received WAMessage into the flat record the parent reads, or null when there is
// nothing to hand on. Wrappers (ephemeral, view-once, captioned documents, edits) are unwrapped
// first. `ownJid` is the linked account's address, the sender of messages typed on it.
export function normalizeInbound(msg, ownJid = '') {
  if (!msg?.key?.remoteJid || !msg.key.id) return null;
  let content = normalizeMessageContent(msg.message);
  if (!content) return null;
  // A guest's edit comes as a protocolMessage of type MESSAGE_EDIT naming the edited message's
  // key, with the new content in editedMessage (generateWAMessageContent in Utils/messages.js
  // builds the same shape for the library's own edits; processMessage in
  // Utils/process-message.js reads it). It is handed on as the guest's new message under the
  // edit's own id, so a redelivery of the same edit is still one message for the parent, and
  // `edit_of` names the message it replaces.
  let editOf = '';
  const protocol = content.protocolMessage;
  if (protocol && protocol.type === proto.Message.ProtocolMessage.Type.MESSAGE_EDIT && protocol.editedMessage) {
    editOf = protocol.key?.id || '';
    content = normalizeMessageContent(protocol.editedMessage);
    if (!content) return null;
  }
  const kind = getContentType(content);
  if (!kind || SKIPPED_KINDS.has(kind)) return null;
  const out = { ev: 'message', ...addressOf(msg, ownJid), kind };
  if (editOf) out.edit_of = editOf;
  if (kind === 'conversation') {
    out.conversation = content.conversation || '';
  } else if (kind === 'extendedTextMessage') {
    const ext = content.extendedTextMessage;
    out.extended_text = { text: ext.text || '' };
    const ctx = ext.contextInfo;
    if (ctx?.stanzaId) out.extended_text.quote = { id: ctx.stanzaId, participant: ctx.participant || '' };
  } else if (kind === 'imageMessage') {
    const img = content.imageMessage;
    out.image = { caption: img.caption || '', media: mediaRef(img) };
  } else if (kind === 'documentMessage') {
    const doc = content.documentMessage;
    out.document = {
      caption: doc.caption || '',
      title: doc.title || '',
      file_name: doc.fileName || '',
      media: mediaRef(doc),
    };
  } else if (kind === 'videoMessage') {
    const vid = content.videoMessage;
    out.video = { caption: vid.caption || '', media: mediaRef(vid) };
  } else if (kind === 'audioMessage') {
    // `seconds` is the length the sender's phone declared in the message itself.
    const aud = content.audioMessage;
    out.audio = { seconds: toNumber(aud.seconds), ptt: !!aud.ptt, media: mediaRef(aud) };
  } else {
    out.other_kind = kind;
  }
  return out;
}

// Who a received message is from and where, as the parent reads it.
function addressOf(msg, ownJid) {
  const key = msg.key;
  const chat = key.remoteJid;
  const group = !!isJidGroup(chat);
  const fromMe = !!key.fromMe;
  let sender;
  if (fromMe) sender = ownJid || '';
  else sender = group ? key.participant || '' : chat;
  let senderAlt = group ? key.participantAlt || '' : key.remoteJidAlt || '';
  // The library fills remoteJidAlt from the stanza's sender_pn (Utils/decode-wa-message.js,
  // extractAddressingContext): on an own message that can be this account's number rather
  // than the guest's, which would file the staff's reply under the wrong conversation.
  if (fromMe && !group && ownJid && areJidsSameUser(senderAlt, ownJid)) senderAlt = '';
  return {
    chat,
    sender,
    sender_alt: chat.endsWith('@lid') || sender.endsWith('@lid') ? senderAlt : '',
    from_me: fromMe,
    group,
    id: key.id,
    push_name: msg.pushName || '',
    timestamp: toNumber(msg.messageTimestamp),
  };
}

// A message the library could not decrypt reaches the socket's events as a stub without
// content (CIPHERTEXT, set in decryptMessageNode of Utils/decode-wa-message.js); the library has
// asked the sender's phone for it again (handleMessage in Socket/messages-recv.js), and a
// readable copy comes later under the same id. The parent hears of the stub as "undecryptable".
export function undecryptableRecord(msg, ownJid = '') {
  if (!msg?.key?.remoteJid || !msg.key.id || msg.message) return null;
  if (msg.messageStubType !== proto.WebMessageInfo.StubType.CIPHERTEXT) return null;
  return { ev: 'undecryptable', ...addressOf(msg, ownJid) };
}

// normalizeInbound with `sender_alt` looked up in the library's LID-to-phone-number mapping
// store when a "lid" chat (or group sender) came without its phone-number address. A failed
// lookup leaves it empty: the message is still handed on under its "lid" address.
export async function normalizeWithSenderAlt(msg, ownJid = '', lidMapping = undefined) {
  const out = normalizeInbound(msg, ownJid) || undecryptableRecord(msg, ownJid);
  if (!out || out.sender_alt) return out;
  const lid = lidToResolve(out);
  if (!lid) return out;
  const pn = await pnForLid(lidMapping, lid);
  // The library fills the mapping store from the stanza as well (handleMessage in
  // Socket/messages-recv.js stores the key's alternative address for its chat): an own message
  // whose sender_pn names this account leaves the chat's LID mapped to this account's number.
  // That is never the guest's number.
  out.sender_alt = ownJid && areJidsSameUser(pn, ownJid) ? '' : pn;
  return out;
}

// Whose phone number the parent needs: the sender in a group (unless it is this account),
// the chat otherwise, which for own messages is the guest's.
function lidToResolve(out) {
  const jid = out.group ? (out.from_me ? '' : out.sender) : out.chat;
  return jid.endsWith('@lid') ? jid : '';
}

// The mapping answers "628...:0@s.whatsapp.net" (Signal/lid-mapping.js, getPNsForLIDs); the
// parent wants the account address without the device part.
async function pnForLid(lidMapping, lid) {
  try {
    const pn = await lidMapping?.getPNForLID(lid);
    return pn ? jidNormalizedUser(pn) : '';
  } catch {
    return '';
  }
}

// The user part of an address ("628...:7@s.whatsapp.net" -> "628..."), "" for none.
const userOf = (jid) => (typeof jid === 'string' ? jid.split('@')[0].split(':')[0] : '');

// The library's signal repository with its LID mapping kept free of this account's own number.
// A message staff type on the hotel's phone in a chat addressed by linked identity carries the
// account's own number in sender_pn; extractAddressingContext (Utils/decode-wa-message.js)
// makes that the chat's remoteJidAlt, and handleMessage (Socket/messages-recv.js) then stores
// the pair {guest's LID, hotel's number} with lidMapping.storeLIDPNMappings and moves the
// hotel number's sessions to the guest's LID with migrateSession. Stored, the guest's LID
// would read back as the hotel's number (getPNForLID) and the hotel's number as the guest's
// LID (getLIDForPN, which also picks the Signal sessions: signalStorage in
// Signal/libsignal.js). A pair whose phone number is the account's own is stored only with
// the account's own LID (the pair socket.js stores at login, CB:success); a migration from the
// own number is done only to the own LID. `own()` gives the account's {pn, lid} addresses as
// they are known at the time of the call (creds.me).
export function guardOwnNumber(repository, own, logger = undefined) {
  const refused = (pn, lid) => {
    const me = own() || {};
    const ownPn = userOf(me.pn);
    return !!ownPn && userOf(pn) === ownPn && userOf(lid) !== userOf(me.lid);
  };
  const mapping = repository?.lidMapping;
  if (mapping && typeof mapping.storeLIDPNMappings === 'function') {
    const store = mapping.storeLIDPNMappings.bind(mapping);
    // An own property: the store's own calls (this.storeLIDPNMappings after a usync lookup in
    // getLIDsForPNs) go through it as well.
    mapping.storeLIDPNMappings = async (pairs) => {
      const kept = (pairs || []).filter(({ lid, pn }) => {
        // The store accepts either order ({lid: pn-address, pn: lid-address} as well).
        const [p, l] = String(lid).endsWith('@lid') ? [pn, lid] : [lid, pn];
        if (!refused(p, l)) return true;
        logger?.warn('pemetaan LID ke nomor akun sendiri ditolak');
        return false;
      });
      return store(kept);
    };
  }
  if (typeof repository?.migrateSession === 'function') {
    const migrate = repository.migrateSession.bind(repository);
    repository.migrateSession = async (fromJid, toJid) =>
      refused(fromJid, toJid) ? { migrated: 0, skipped: 0, total: 0 } : migrate(fromJid, toJid);
  }
  return repository;
}

// The media fields of a message (image, document, ...), or undefined for anything else.
function mediaOf(msg) {
  const content = normalizeMessageContent(msg?.message);
  const kind = content && getContentType(content);
  const media = kind ? content[kind] : undefined;
  return media && typeof media === 'object' && media.mediaKey ? media : undefined;
}

// The HTTP status of a failed media download: the library throws a Boom carrying it in
// output.statusCode (Utils/messages-media.js, getHttpStream).
const httpStatus = (err) => toNumber(err?.output?.statusCode ?? err?.status);

// The media types the parent may ask to download.
const DOWNLOAD_TYPES = new Set(['image', 'document', 'video', 'audio']);

// Media hosts answer these once a file has expired; the phone can upload it again.
const MEDIA_GONE = new Set([404, 410]);

// WhatsApp's media hosts, when the parent names none: the library's default download host
// (DEF_MEDIA_HOST in Utils/messages-media.js) and the family media_conn hands out.
export const DEFAULT_MEDIA_HOSTS = ['mmg.whatsapp.net', 'cdn.whatsapp.net'];

// The address the library fetches a media reference from, built as downloadContentFromMessage
// (Utils/messages-media.js) builds it: the direct path on the host of the message's url (the
// library's default host when the url names none), else the url itself.
export function mediaDownloadUrl({ directPath, url }) {
  let host;
  try {
    host = url ? new URL(url).host : undefined;
  } catch {
    host = undefined;
  }
  return directPath ? getUrlFromDirectPath(directPath, host) : url || '';
}

// The host of `downloadUrl` when it is not one of `hosts` (an entry "name" allows that host and
// its subdomains on the HTTPS port, "name:port" that address alone), "" when it is. What is not
// an HTTPS address at all is refused by its whole text.
export function refusedMediaHost(downloadUrl, hosts) {
  let u;
  try {
    u = new URL(downloadUrl);
  } catch {
    return String(downloadUrl || '(kosong)');
  }
  if (u.protocol !== 'https:' || u.username || u.password) return u.host || String(downloadUrl);
  const hostname = u.hostname.toLowerCase();
  const allowed = hosts.some((entry) => {
    const e = String(entry).toLowerCase();
    if (e.includes(':')) return u.host.toLowerCase() === e;
    return u.port === '' && (hostname === e || hostname.endsWith('.' + e));
  });
  return allowed ? '' : u.host;
}

// Reads a download stream into one buffer, refusing more than `max` bytes.
async function readAtMost(stream, max) {
  const chunks = [];
  let size = 0;
  for await (const chunk of stream) {
    size += chunk.length;
    if (size > max) {
      stream.destroy();
      throw new Error(`media lebih besar dari ${max} byte`);
    }
    chunks.push(chunk);
  }
  return Buffer.concat(chunks);
}

// A WhatsApp Web version pinned by the parent: three non-negative integers, nothing else.
function waVersion(v) {
  return Array.isArray(v) && v.length === 3 && v.every((n) => Number.isSafeInteger(n) && n >= 0) ? v : undefined;
}

// Resolves when the socket's events report its close, or after `timeoutMs` at the latest.
function closeOf(ev, timeoutMs) {
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, timeoutMs);
    ev.on('connection.update', (u) => {
      if (u.connection !== 'close') return;
      clearTimeout(timer);
      resolve();
    });
  });
}

// The device as the phone lists it: the operator's name as the "operating system" (DeviceProps
// os), Chrome as the browser, which selects the web platform (Utils/validate-connection.js).
const BROWSER_NAME = 'Chrome';
const BROWSER_VERSION = '124.0.6367.207';
const STOP_CLOSE_WAIT_MS = 3000;
// DisconnectReason.timedOut (Types/index.js): what the library reports for a connection that
// timed out.
const CONNECT_TIMED_OUT = 408;

// The ids of the last messages this process sent itself.
class RecentIds {
  constructor(limit = 4096) {
    this.limit = limit;
    this.ids = new Set();
  }
  add(id) {
    if (!id) return;
    this.ids.delete(id);
    this.ids.add(id);
    while (this.ids.size > this.limit) this.ids.delete(this.ids.values().next().value);
  }
  has(id) {
    return this.ids.has(id);
  }
}

// A bounded map of recent messages by id: what outgoing replies quote and what the library
// asks for when a recipient requests a retry.
class RecentMessages {
  constructor(limit = 512) {
    this.limit = limit;
    this.map = new Map();
  }
  add(msg) {
    const id = msg?.key?.id;
    if (!id) return;
    this.map.delete(id);
    this.map.set(id, msg);
    while (this.map.size > this.limit) this.map.delete(this.map.keys().next().value);
  }
  get(id) {
    return this.map.get(id);
  }
  values() {
    return this.map.values();
  }
}

// The server's acknowledgements of the messages this device sent: <ack class="message" id=…>,
// with an `error` code when the server refused the message (the library reads the same stanzas:
// handleBadAck in Socket/messages-recv.js, on 'CB:ack,class:message'). An ack may arrive before
// the send that waits for it has its id, so recent ones are kept for a while.
export class ServerAcks {
  constructor(limit = 1024) {
    this.limit = limit;
    this.seen = new Map(); // id -> error code ('' for success)
    this.waiting = new Map(); // id -> resolve
  }
  record(id, error) {
    if (!id) return;
    const code = error ? String(error) : '';
    const resolve = this.waiting.get(id);
    if (resolve) {
      this.waiting.delete(id);
      resolve({ acked: true, code });
      return;
    }
    this.seen.set(id, code);
    while (this.seen.size > this.limit) this.seen.delete(this.seen.keys().next().value);
  }
  // Resolves with {acked, code} once the server acknowledged `id`, or {acked: false} after
  // `timeoutMs`.
  wait(id, timeoutMs) {
    if (this.seen.has(id)) {
      const code = this.seen.get(id);
      this.seen.delete(id);
      return Promise.resolve({ acked: true, code });
    }
    return new Promise((resolve) => {
      const timer = setTimeout(() => {
        this.waiting.delete(id);
        resolve({ acked: false, code: '' });
      }, timeoutMs);
      this.waiting.set(id, (r) => {
        clearTimeout(timer);
        resolve(r);
      });
    });
  }
}

// A key store (the parent's, through keys_get / keys_set) that remembers which ids it does not
// hold. The library looks up keys that do not exist again and again: the contact's privacy token
// (`tctoken`) before every one-to-one send and after receipts (relayMessage in
// Socket/messages-send.js), and the cacheable store in front (makeCacheableSignalKeyStore in
// Utils/auth-utils.js) keeps only what it found, so each of those look-ups was a round trip to
// the parent, queued behind whatever key write the parent was applying. Every write to the
// parent's store goes through here (the parent changes the keys itself only when the login is
// forgotten, with this process stopped), so a write of an id forgets its absence and a removal
// records it. At most `limit` absent ids are kept, the oldest forgotten first.
export function rememberAbsentKeys(store, limit = 4096) {
  const absent = new Map(); // "type/id" -> true
  const keyOf = (type, id) => `${type}/${id}`;
  const writes = new Map(); // type -> writes issued so far
  const writesOf = (type) => writes.get(type) || 0;
  const remember = (k) => {
    absent.delete(k);
    absent.set(k, true);
    while (absent.size > limit) absent.delete(absent.keys().next().value);
  };
  return {
    async get(type, ids) {
      const ask = ids.filter((id) => !absent.has(keyOf(type, id)));
      if (!ask.length) return {};
      const writesBefore = writesOf(type);
      const data = await store.get(type, ask);
      // A write of this type issued while the answer was on its way may have stored one of
      // these ids since: then nothing is remembered from this answer.
      if (writesOf(type) === writesBefore) {
        for (const id of ask) if (data[id] === undefined || data[id] === null) remember(keyOf(type, id));
      }
      return data;
    },
    async set(data) {
      const mine = new Map();
      const removed = [];
      for (const [type, entries] of Object.entries(data)) {
        mine.set(type, writesOf(type) + 1);
        writes.set(type, writesOf(type) + 1);
        for (const [id, value] of Object.entries(entries || {})) {
          absent.delete(keyOf(type, id));
          if (!value) removed.push([type, keyOf(type, id)]);
        }
      }
      await store.set(data);
      // Absent once the parent has applied the removal (a refused write changed nothing), and
      // only when no other write was issued meanwhile (it may have stored one of these ids).
      for (const [type, k] of removed) if (writesOf(type) === mine.get(type)) remember(k);
    },
  };
}

// How long a send waits for the server's acknowledgement before it is reported as sent all the
// same (the server acknowledges every message at once; a missing ack is not a refusal).
const ACK_WAIT_MS = 5000;
// How long the library's getMessage waits for the parent's copy of a sent message: the retry
// receipt is answered only after it.
const SENT_GET_TIMEOUT_MS = 5000;

// A message the server refused: the parent gets its code.
export class RefusedError extends Error {
  constructor(code) {
    super(`pesan ditolak server WhatsApp (kode ${code})`);
    this.code = Number(code) || 0;
  }
}

// The sidecar itself: one Baileys socket at a time, driven by the parent's requests.
export class Bridge {
  constructor({
    write,
    makeSocket = makeWASocket,
    makeSignalRepository = DEFAULT_CONNECTION_CONFIG.makeSignalRepository,
    downloadContent = downloadContentFromMessage,
    logLevel = 'silent',
    logWrite,
    ackWaitMs = ACK_WAIT_MS,
  } = {}) {
    this.write = write;
    this.acks = new ServerAcks();
    this.ackWaitMs = ackWaitMs;
    this.makeSocket = makeSocket;
    this.makeSignalRepository = makeSignalRepository;
    this.downloadContent = downloadContent;
    this.logger = makeLogger(logLevel, logWrite);
    this.sock = null;
    this.creds = null;
    this.recent = new RecentMessages();
    this.ownSends = new RecentIds();
    this.keyWrites = new Set();
    this.forwarding = Promise.resolve();
    this.nextId = 1;
    this.pending = new Map();
    this.stopping = false;
    this.pairingPhone = '';
    this.pairingCodeAsked = null;  // the socket a pairing code was asked on
    this.mediaHosts = DEFAULT_MEDIA_HOSTS;  // where media may be downloaded from
  }

  send(obj) {
    this.write(JSON.stringify(obj) + '\n');
  }

  // A request to the parent (key store); resolves with its answer.
  request(op, payload, timeoutMs = 30000) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending.delete(id);
        reject(new Error(`${op}: no answer from the parent`));
      }, timeoutMs);
      this.pending.set(id, { resolve, reject, timer });
      this.send({ id, op, ...payload });
    });
  }

  // Key store of the library: reads and writes go to the parent, which keeps them in the
  // session file (each write applied as one transaction there).
  keyStore() {
    return {
      get: async (type, ids) => {
        const res = await this.request('keys_get', { type, ids });
        const data = {};
        for (const [id, text] of Object.entries(res.data || {})) {
          if (typeof text !== 'string') continue;
          let value = JSON.parse(text, BufferJSON.reviver);
          if (type === 'app-state-sync-key' && value) value = proto.Message.AppStateSyncKeyData.fromObject(value);
          data[id] = value;
        }
        return data;
      },
      set: async (data) => {
        const out = {};
        for (const [type, entries] of Object.entries(data)) {
          out[type] = {};
          for (const [id, value] of Object.entries(entries || {})) {
            out[type][id] = value ? JSON.stringify(value, BufferJSON.replacer) : null;
          }
        }
        await this.request('keys_set', { data: out });
      },
    };
  }

  // The key store handed to the library: cached in front of the parent's, and every write
  // remembered until the parent has applied it, so that stop can wait for it.
  libraryKeys() {
    const store = makeCacheableSignalKeyStore(rememberAbsentKeys(this.keyStore()), this.logger);
    return { ...store, set: (data) => this.trackKeyWrite(store.set(data)) };
  }

  trackKeyWrite(writing) {
    this.keyWrites.add(writing);
    const done = () => this.keyWrites.delete(writing);
    writing.then(done, done);
    return writing;
  }

  async keyWritesDone() {
    while (this.keyWrites.size) await Promise.allSettled([...this.keyWrites]);
  }

  saveCreds() {
    this.send({ ev: 'creds', creds: JSON.stringify(this.creds, BufferJSON.replacer) });
  }

  ownJid() {
    return this.sock?.user?.id || this.creds?.me?.id || '';
  }

  // The account's phone-number and LID addresses as the credentials hold them now.
  ownAddresses() {
    return { pn: this.creds?.me?.id || '', lid: this.creds?.me?.lid || '' };
  }

  // Wires one socket's events to protocol lines. Also used by the tests with a bare event
  // emitter standing in for a socket's.
  attach(ev, isCurrent = () => true) {
    ev.on('connection.update', (u) => {
      if (!isCurrent()) return;
      if (u.qr) {
        this.send({ ev: 'qr', code: u.qr });
        this.askPairingCode();
      }
      if (u.isNewLogin) {
        const me = this.creds?.me || {};
        this.send({ ev: 'paired', jid: me.id || '', lid: me.lid || '', push_name: me.name || '' });
      }
      if (u.connection === 'open') {
        const me = this.sock?.user || this.creds?.me || {};
        this.send({ ev: 'open', jid: me.id || '', lid: me.lid || '', push_name: me.name || '' });
      } else if (u.connection === 'close') {
        const err = u.lastDisconnect?.error;
        const status = toNumber(err?.output?.statusCode);
        this.sock = null;
        this.send({ ev: 'close', status, logged_out: status === 401, reason: err?.message || '' });
      }
    });
    ev.on('creds.update', () => {
      if (isCurrent() && this.creds) this.saveCreds();
    });
    // The server refused a message this device sent: the library reports the error ack as an
    // update to status ERROR with the server's code first in messageStubParameters
    // (handleBadAck in Socket/messages-recv.js).
    ev.on('messages.update', (updates) => {
      if (!isCurrent()) return;
      for (const { key, update } of updates || []) {
        if (!key?.fromMe || !key.id || update?.status !== proto.WebMessageInfo.Status.ERROR) continue;
        this.send({ ev: 'send_error', chat: key.remoteJid || '', id: key.id, code: String(update.messageStubParameters?.[0] ?? '') });
      }
    });
    ev.on('messages.upsert', ({ messages, type }) => {
      if (!isCurrent()) return;
      const lidMapping = this.sock?.signalRepository?.lidMapping;
      for (const msg of messages || []) {
        this.recent.add(msg);
        this.forward(msg, type || '', lidMapping);
      }
    });
  }

  // With a pairing phone number, asks the library once per socket for the code to type on that
  // phone. The first QR code shows that the server is waiting for a new device to pair, which is
  // when the library's requestPairingCode may be called (Socket/socket.js: it sends the
  // link_code_companion_reg stage "companion_hello" over the open socket and answers the eight
  // characters of the code).
  askPairingCode() {
    const sock = this.sock;
    if (!this.pairingPhone || !sock || this.pairingCodeAsked === sock || this.creds?.registered) return;
    this.pairingCodeAsked = sock;
    Promise.resolve()
      .then(() => sock.requestPairingCode(this.pairingPhone))
      .then((code) => {
        if (this.sock === sock) this.send({ ev: 'pairing_code', code: String(code) });
      })
      .catch((err) => {
        if (this.sock === sock) this.send({ ev: 'pairing_code_error', reason: err?.message || String(err) });
      });
  }

  // Hands one upserted message to the parent after every message before it: looking up a
  // phone-number address may wait for the key store, and the parent must see them in order.
  // Offline deliveries come as 'append' too (Socket/messages-recv.js) and are handed on.
  forward(msg, upsert, lidMapping) {
    const ownJid = this.ownJid();
    this.forwarding = this.forwarding
      .then(async () => {
        if (this.isOwnSend(msg)) return;
        const out = await normalizeWithSenderAlt(msg, ownJid, lidMapping);
        if (out) this.send({ ...out, upsert });
      })
      .catch((err) => this.logger.warn({ err }, 'pesan tidak dapat diteruskan'));
  }

  // A message this process sent coming back as an upsert (the library echoes own sends when
  // emitOwnEvents is on: Socket/messages-send.js, sendMessage). The parent would take it for a
  // staff reply; what the staff type on the hotel's phone has other ids and is handed on.
  isOwnSend(msg) {
    return !!msg?.key?.fromMe && this.ownSends.has(msg.key.id);
  }

  // Resolves once every message upserted so far has been handed on.
  idle() {
    return this.forwarding;
  }

  async start(req) {
    if (this.sock) this.endSocket();
    if (req.creds) {
      this.creds = JSON.parse(req.creds, BufferJSON.reviver);
    } else {
      this.creds = initAuthCreds();
      this.saveCreds();
    }
    const config = {
      auth: { creds: this.creds, keys: this.libraryKeys() },
      logger: this.logger,
      browser: [req.browser || 'Velmora Assistant', BROWSER_NAME, BROWSER_VERSION],
      // Own sends would come back as from-me upserts, which the parent reads as staff replies.
      emitOwnEvents: false,
      markOnlineOnConnect: false,
      syncFullHistory: false,
      getMessage: (key) => this.sentMessage(key),
      // The library's own repository, its LID mapping guarded against this account's number.
      makeSignalRepository: (auth, logger, pnToLID) =>
        guardOwnNumber(this.makeSignalRepository(auth, logger, pnToLID), () => this.ownAddresses(), this.logger),
    };
    if (req.ws_url) config.waWebSocketUrl = req.ws_url;
    if (req.connect_timeout_ms) config.connectTimeoutMs = req.connect_timeout_ms;
    const version = waVersion(req.version);
    if (version) config.version = version;
    else if (req.version != null) this.logger.warn('versi WhatsApp Web tidak sah, versi bawaan pustaka dipakai');
    if (Array.isArray(req.media_hosts)) {
      const hosts = req.media_hosts.filter((h) => typeof h === 'string' && h);
      if (hosts.length) this.mediaHosts = hosts;
    }
    // Digits only, as the library puts it into the device address.
    this.pairingPhone = typeof req.pairing_phone === 'string' && /^\d+$/.test(req.pairing_phone) ? req.pairing_phone : '';
    const sock = this.makeSocket(config);
    this.sock = sock;
    this.attach(sock.ev, () => this.sock === sock);
    sock.ws?.on?.('CB:ack,class:message', (node) => this.acks.record(node?.attrs?.id, node?.attrs?.error));
    this.watchUpgrade(sock);
    this.watchConnect(sock, toNumber(req.connect_timeout_ms) || DEFAULT_CONNECTION_CONFIG.connectTimeoutMs);
    return {};
  }

  // Every connection attempt has a deadline. The library bounds its own steps (the websocket
  // handshake, the Noise exchange: connectTimeoutMs in Socket/socket.js and
  // Socket/Client/websocket.js), but a step it does not bound would leave the parent waiting for
  // an outcome that never comes. When neither "open" nor "close" (nor a QR code, which shows
  // the server is there and waiting for a scan) arrives within `timeoutMs`, the socket stops
  // being this process's, the parent gets a close 408 (the library's timedOut) at once, and the
  // socket is ended; its own close, should it come later, is not reported again.
  watchConnect(sock, timeoutMs) {
    let settled = false;
    const timer = setTimeout(() => {
      if (settled || this.sock !== sock) return;
      this.sock = null;
      const reason = `koneksi tidak terbuka dalam ${timeoutMs} ms`;
      this.send({ ev: 'close', status: CONNECT_TIMED_OUT, logged_out: false, reason });
      const err = Object.assign(new Error(reason), { output: { statusCode: CONNECT_TIMED_OUT } });
      Promise.resolve()
        .then(() => sock.end(err))
        .catch(() => {});
    }, timeoutMs);
    timer.unref?.();
    sock.ev?.on?.('connection.update', (u) => {
      if (u.connection === 'open' || u.connection === 'close' || u.qr) {
        settled = true;
        clearTimeout(timer);
      }
    });
  }

  // A websocket upgrade answered with an HTTP status instead of 101. The library's websocket
  // client passes the "unexpected-response" event on (Socket/Client/websocket.js), and with a
  // listener there the ws package raises no error, so the library would wait for the
  // connection forever. The socket is ended with the status as the library reports a failed
  // connection (Socket/socket.js, mapWebSocketError: a Boom carrying the status), so the
  // parent sees a close it can act on.
  watchUpgrade(sock) {
    sock.ws?.on?.('unexpected-response', (req, res) => {
      const status = toNumber(res?.statusCode);
      res?.resume?.();
      const err = Object.assign(new Error(`Unexpected server response: ${status}`), { output: { statusCode: status } });
      Promise.resolve()
        .then(() => sock.end(err))
        .catch(() => {});
    });
  }

  endSocket() {
    const sock = this.sock;
    this.sock = null;
    try {
      sock?.end(undefined);
    } catch {
      // already closed
    }
  }

  requireSocket() {
    if (!this.sock) throw new Error('tidak terhubung ke WhatsApp');
    return this.sock;
  }

  // The message an outgoing reply quotes: the received one when still known, else a minimal
  // stand-in built from its id, sender and text.
  quoted(to, q) {
    if (!q?.id) return undefined;
    const known = this.recent.get(q.id);
    if (known) return known;
    return {
      key: { remoteJid: to, id: q.id, fromMe: false, participant: q.participant || undefined },
      message: { conversation: q.text || '' },
    };
  }

  async sendContent(req, content) {
    const sock = this.requireSocket();
    const quoted = this.quoted(req.to, req.quote);
    const sent = await sock.sendMessage(req.to, content, quoted ? { quoted } : {});
    if (sent) this.recent.add(sent);
    this.ownSends.add(sent?.key?.id);
    // The library resolves once the stanza is written; whether the server took it is its ack.
    // (A socket without a websocket to listen on, as in unit tests, gets no acks to wait for.)
    const ack = sent?.key?.id && sock.ws ? await this.acks.wait(sent.key.id, this.ackWaitMs) : { acked: false };
    if (ack.code) throw new RefusedError(ack.code);
    const out = { msg_id: sent?.key?.id || '', timestamp: toNumber(sent?.messageTimestamp), acked: ack.acked };
    // The content as sent, for the parent to keep: a guest's phone that cannot decrypt it asks
    // for it again, perhaps after this process is gone (see sentMessage).
    if (sent?.message) {
      out.chat = sent.key.remoteJid || req.to;
      out.message = Buffer.from(proto.Message.encode(sent.message).finish()).toString('base64');
    }
    return out;
  }

  // What the library's getMessage answers when a recipient asks for a message again
  // (sendMessagesAgain in Socket/messages-recv.js, after its own recent-message cache): the
  // content this process still holds, else the copy the parent kept of its sends (sent_get),
  // so a retry is served after the sidecar or the whole process restarted. Undefined when
  // neither knows the message (the library then sends nothing).
  async sentMessage(key) {
    const known = this.recent.get(key?.id)?.message;
    if (known) return known;
    if (!key?.id) return undefined;
    try {
      const res = await this.request('sent_get', { msg_id: key.id, chat: key.remoteJid || '' }, SENT_GET_TIMEOUT_MS);
      if (typeof res.message !== 'string' || !res.message) return undefined;
      return proto.Message.decode(Buffer.from(res.message, 'base64'));
    } catch (err) {
      this.logger.warn({ err }, 'pesan terkirim tidak dapat diambil dari parent');
      return undefined;
    }
  }

  // Marks guests' messages read (blue ticks): the library's readMessages sends a receipt of type
  // "read" per chat, "read-self" when the account's privacy settings hide read receipts
  // (Socket/messages-send.js). `keys`: [{chat, id, participant}].
  async markRead(keys) {
    const sock = this.requireSocket();
    const list = (Array.isArray(keys) ? keys : [])
      .filter((k) => k && typeof k.chat === 'string' && k.chat && typeof k.id === 'string' && k.id)
      .map((k) => ({ remoteJid: k.chat, id: k.id, participant: k.participant || undefined, fromMe: false }));
    if (!list.length) throw new Error('read: tidak ada pesan');
    await sock.readMessages(list);
    return {};
  }

  // A download stream for the parent's media reference. When the media host no longer has the
  // file (404 / 410), the phone is asked to upload it again and the new copy is fetched, as the
  // library's downloadMediaMessage does (Utils/messages.js); that needs the received message.
  async openMedia(sock, ref) {
    // The media type picks the keys the file was encrypted with (MEDIA_HKDF_KEY_MAPPING in
    // Defaults/index.js; a voice note uses the audio keys).
    const type = DOWNLOAD_TYPES.has(ref.type) ? ref.type : 'image';
    const mediaKey = Buffer.from(ref.media_key || '', 'base64');
    try {
      return await this.download({ mediaKey, directPath: ref.direct_path, url: ref.url }, type);
    } catch (err) {
      if (!MEDIA_GONE.has(httpStatus(err))) throw err;
    }
    const original = this.findMediaMessage(ref);
    if (!original) {
      throw new Error('media sudah kedaluwarsa dan pesannya tidak dikenal lagi: tidak dapat diunggah ulang');
    }
    const media = mediaOf(await sock.updateMediaMessage(original));
    return this.download({ mediaKey: media.mediaKey, directPath: media.directPath, url: media.url }, type);
  }

  // Fetches media only from WhatsApp's media hosts: the address the library would fetch (see
  // mediaDownloadUrl) is checked first, so neither a url naming another host nor a direct path
  // that changes the host reaches the network.
  async download(media, type) {
    const refused = refusedMediaHost(mediaDownloadUrl(media), this.mediaHosts);
    if (refused) throw new Error(`host media ${refused} bukan host media WhatsApp (WA_MEDIA_HOSTS); tidak diunduh`);
    return this.downloadContent(media, type);
  }

  // The recent message a media reference came from. The media key is compared as well: a
  // re-upload gives the message a new direct path and URL but keeps the key.
  findMediaMessage(ref) {
    for (const msg of this.recent.values()) {
      const media = mediaOf(msg);
      if (!media) continue;
      const known = mediaRef(media);
      if (
        (ref.direct_path && known.direct_path === ref.direct_path) ||
        (ref.url && known.url === ref.url) ||
        (ref.media_key && known.media_key === ref.media_key)
      ) {
        return msg;
      }
    }
    return undefined;
  }

  // Ends the socket, then waits (its close bounded in time) for the key writes the library
  // issued before the end to be applied by the parent, which keeps answering them until it has
  // the answer to stop, and for the messages still being handed on.
  async stop() {
    this.stopping = true;
    const sock = this.sock;
    const closed = sock ? closeOf(sock.ev, STOP_CLOSE_WAIT_MS) : undefined;
    this.endSocket();
    await closed;
    await this.keyWritesDone();
    await this.idle();
    return {};
  }

  async handle(req) {
    switch (req.op) {
      case 'start':
        return this.start(req);
      case 'send_text':
        return this.sendContent(req, { text: req.text || '' });
      case 'send_image':
        return this.sendContent(req, {
          image: Buffer.from(req.data || '', 'base64'),
          caption: req.caption || undefined,
          mimetype: req.mimetype || undefined,
        });
      case 'send_document':
        return this.sendContent(req, {
          document: Buffer.from(req.data || '', 'base64'),
          fileName: req.file_name || undefined,
          caption: req.caption || undefined,
          mimetype: req.mimetype || 'application/octet-stream',
        });
      case 'presence':
        await this.requireSocket().sendPresenceUpdate(req.state === 'composing' ? 'composing' : 'paused', req.to);
        return {};
      case 'download': {
        const stream = await this.openMedia(this.requireSocket(), req.media || {});
        const data = await readAtMost(stream, toNumber(req.max_bytes) || Infinity);
        return { data: data.toString('base64') };
      }
      case 'read':
        return this.markRead(req.keys);
      case 'logout':
        await this.requireSocket().logout();
        return {};
      case 'stop':
        return this.stop();
      default:
        throw new Error(`operasi tidak dikenal: ${req.op}`);
    }
  }

  // One line from the parent.
  async onLine(line) {
    let req;
    try {
      req = JSON.parse(line);
    } catch {
      this.logger.warn('baris dari parent bukan JSON, diabaikan');
      return;
    }
    if (req === null || typeof req !== 'object') return;
    if (req.re !== undefined) {
      const p = this.pending.get(req.re);
      if (!p) return;
      this.pending.delete(req.re);
      clearTimeout(p.timer);
      if (req.ok) p.resolve(req);
      else p.reject(new Error(req.error || 'request failed'));
      return;
    }
    try {
      const result = await this.handle(req);
      this.send({ re: req.id, ok: true, ...result });
    } catch (err) {
      const reply = { re: req.id, ok: false, error: err?.message || String(err) };
      if (err instanceof RefusedError) reply.code = err.code;
      this.send(reply);
    }
    if (req.op === 'stop') this.exit(0);
  }

  exit(code) {
    // Writes to a pipe or socket are synchronous on Linux: the last lines are out already.
    setImmediate(() => process.exit(code));
  }
}

async function main() {
  const { createInterface } = await import('node:readline');
  const bridge = new Bridge({
    write: (text) => protocolWrite(text),
    logLevel: process.env.WA_BRIDGE_LOG_LEVEL || 'silent',
  });
  process.on('uncaughtException', (err) => {
    process.stderr.write(`[wa-bridge] fatal: ${escapeLogText(err?.message || err)}\n`);
    process.exit(1);
  });
  process.on('unhandledRejection', (err) => {
    bridge.logger.error({ err }, 'unhandled rejection');
  });
  const rl = createInterface({ input: process.stdin, crlfDelay: Infinity });
  rl.on('line', (line) => {
    if (line.trim()) void bridge.onLine(line);
  });
  // The parent went away: nothing left to serve.
  rl.on('close', () => {
    bridge.endSocket();
    setImmediate(() => process.exit(0));
  });
  bridge.send({ ev: 'ready', pid: process.pid });
}

if (IS_MAIN) await main();
