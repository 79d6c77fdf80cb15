// The sidecar without a network: messages built by the library's own builders and delivered
// through its own event buffer, checked as the protocol lines the parent reads.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { EventEmitter } from 'node:events';
import { Readable } from 'node:stream';

import { Boom } from '@hapi/boom';
import { LIDMappingStore } from '@whiskeysockets/baileys/lib/Signal/lid-mapping.js';

import { Bridge, ServerAcks, escapeLogText, guardOwnNumber, makeLogger, normalizeInbound, rememberAbsentKeys, undecryptableRecord } from '../bridge.mjs';

const B = await import('@whiskeysockets/baileys');
const {
  generateWAMessage,
  generateWAMessageFromContent,
  makeEventBuffer,
  proto,
  DEFAULT_CONNECTION_CONFIG,
  generateRegistrationNode,
  getCompanionPlatformId,
  CompanionWebClientType,
  initAuthCreds,
  assertMediaContent,
  getUrlFromDirectPath,
} = B;

const OWN = '6281100000000:7@s.whatsapp.net';
const GUEST = '628123456789@s.whatsapp.net';
const silent = makeLogger('silent');

// A message as if received: the builders make outgoing ones, so flip the key.
function inbound(msg, { remoteJid, participant, remoteJidAlt, participantAlt, pushName = 'Budi' } = {}) {
  msg.key.fromMe = false;
  if (remoteJid) msg.key.remoteJid = remoteJid;
  if (participant) msg.key.participant = participant;
  if (remoteJidAlt) msg.key.remoteJidAlt = remoteJidAlt;
  if (participantAlt) msg.key.participantAlt = participantAlt;
  msg.pushName = pushName;
  return msg;
}

function fromContent(jid, content, opts = {}) {
  return generateWAMessageFromContent(jid, content, { userJid: OWN, timestamp: new Date(1767225600000), ...opts });
}

const mediaFields = {
  url: 'https://mmg.whatsapp.net/d/f/abc.enc',
  directPath: '/v/t62.7119-24/abc.enc',
  mediaKey: Buffer.from('0123456789abcdef0123456789abcdef'),
  fileSha256: Buffer.from('plain-sha'),
  fileEncSha256: Buffer.from('enc-sha'),
  fileLength: 2048,
};

test('text, quoted reply and wrappers are normalised', async () => {
  const plain = inbound(await generateWAMessage(GUEST, { text: 'halo' }, { userJid: OWN, logger: silent }));
  const n = normalizeInbound(plain, OWN);
  assert.equal(n.chat, GUEST);
  assert.equal(n.sender, GUEST);
  assert.equal(n.from_me, false);
  assert.equal(n.group, false);
  assert.equal(n.push_name, 'Budi');
  assert.ok(n.timestamp > 0);
  const text = n.conversation ?? n.extended_text?.text;
  assert.equal(text, 'halo');

  const reply = inbound(
    await generateWAMessage(GUEST, { text: 'yang ini kak' }, { userJid: OWN, quoted: plain, logger: silent }),
  );
  const q = normalizeInbound(reply, OWN);
  assert.equal(q.extended_text.text, 'yang ini kak');
  assert.equal(q.extended_text.quote.id, plain.key.id);

  // Disappearing-message and view-once wrappers are unwrapped before the kind is read.
  const eph = inbound(fromContent(GUEST, { ephemeralMessage: { message: { extendedTextMessage: { text: 'rahasia' } } } }));
  assert.equal(normalizeInbound(eph, OWN).extended_text.text, 'rahasia');
  const once = inbound(fromContent(GUEST, { viewOnceMessageV2: { message: { imageMessage: { ...mediaFields, caption: 'sekali' } } } }));
  assert.equal(normalizeInbound(once, OWN).image.caption, 'sekali');
});

test('captioned documents and images carry their media reference', () => {
  const doc = inbound(
    fromContent(GUEST, {
      documentWithCaptionMessage: {
        message: {
          documentMessage: {
            ...mediaFields,
            caption: 'bukti transfer',
            title: 'bukti',
            fileName: 'bukti.pdf',
            mimetype: 'application/pdf',
          },
        },
      },
    }),
  );
  const d = normalizeInbound(doc, OWN);
  assert.equal(d.kind, 'documentMessage');
  assert.deepEqual(
    { caption: d.document.caption, title: d.document.title, file_name: d.document.file_name },
    { caption: 'bukti transfer', title: 'bukti', file_name: 'bukti.pdf' },
  );
  assert.equal(Buffer.from(d.document.media.media_key, 'base64').toString(), mediaFields.mediaKey.toString());
  assert.equal(d.document.media.direct_path, mediaFields.directPath);
  assert.equal(d.document.media.file_length, 2048);
  assert.equal(d.document.media.mimetype, 'application/pdf');

  const img = inbound(fromContent(GUEST, { imageMessage: { ...mediaFields, mimetype: 'image/jpeg' } }));
  const i = normalizeInbound(img, OWN);
  assert.equal(i.image.caption, '');
  assert.equal(i.image.media.url, mediaFields.url);
});

test('addresses: linked identities, groups, own messages; nothing for protocol messages', () => {
  const lid = inbound(fromContent('99887766@lid', { conversation: 'halo' }), { remoteJidAlt: GUEST });
  const l = normalizeInbound(lid, OWN);
  assert.equal(l.chat, '99887766@lid');
  assert.equal(l.sender, '99887766@lid');
  assert.equal(l.sender_alt, GUEST);

  const grp = inbound(fromContent('120363000000@g.us', { conversation: 'rapat' }), { participant: GUEST });
  const g = normalizeInbound(grp, OWN);
  assert.equal(g.group, true);
  assert.equal(g.sender, GUEST);

  const mine = fromContent(GUEST, { conversation: '!handover 628123456789' });
  const m = normalizeInbound(mine, OWN);
  assert.equal(m.from_me, true);
  assert.equal(m.sender, OWN);

  const sticker = inbound(fromContent(GUEST, { stickerMessage: { ...mediaFields } }));
  assert.equal(normalizeInbound(sticker, OWN).other_kind, 'stickerMessage');

  const revoke = inbound(fromContent(GUEST, { protocolMessage: { type: proto.Message.ProtocolMessage.Type.REVOKE } }));
  assert.equal(normalizeInbound(revoke, OWN), null);
  assert.equal(normalizeInbound({ key: { remoteJid: GUEST, id: 'X' }, message: null }, OWN), null);
});

// Lets queued ticks and immediates run (the library emits some events on the next tick), then
// waits until the bridge has handed on every message upserted so far.
async function settled(bridge) {
  await new Promise((resolve) => setImmediate(resolve));
  await bridge.idle();
}

// A bridge started on a socket made by `makeSocket(config)`; the config it passed is kept.
async function startedBridge(makeSocket, start = {}, options = {}) {
  const lines = [];
  const configs = [];
  const bridge = new Bridge({
    write: (text) => lines.push(JSON.parse(text)),
    makeSocket: (config) => {
      configs.push(config);
      return makeSocket(config);
    },
    ...options,
  });
  await bridge.onLine(JSON.stringify({ id: 1, op: 'start', creds: null, ...start }));
  return { bridge, lines, config: configs[0], sock: bridge.sock };
}

const messageLines = (lines) => lines.filter((l) => l.ev === 'message');

// A bridge whose "socket" is the library's event buffer and a recorder of sends.
function bridgeWithBuffer() {
  const lines = [];
  const sends = [];
  const ev = makeEventBuffer(silent);
  const bridge = new Bridge({
    write: (text) => lines.push(JSON.parse(text)),
    makeSocket: () => ({
      ev,
      user: { id: OWN },
      sendMessage: async (jid, content, opts) => {
        sends.push({ jid, content, opts });
        return fromContent(jid, { conversation: content.text ?? '' }, { messageId: `OUT-${sends.length}` });
      },
      end: () => {},
    }),
  });
  return { bridge, ev, lines, sends };
}

test('offline deliveries through the event buffer arrive once each, in order', async () => {
  const { bridge, ev, lines } = bridgeWithBuffer();
  await bridge.onLine(JSON.stringify({ id: 1, op: 'start', creds: null }));
  lines.length = 0;
  const a = inbound(fromContent(GUEST, { conversation: 'satu' }, { messageId: 'A1' }));
  const b = inbound(fromContent(GUEST, { conversation: 'dua' }, { messageId: 'B2' }));
  ev.buffer();
  ev.emit('messages.upsert', { messages: [a], type: 'append' });
  ev.emit('messages.upsert', { messages: [b, a], type: 'append' });
  ev.flush();
  await settled(bridge);
  const msgs = lines.filter((l) => l.ev === 'message');
  assert.deepEqual(
    msgs.map((m) => [m.id, m.upsert]),
    [
      ['A1', 'append'],
      ['B2', 'append'],
    ],
  );
});

test('connection updates become qr, paired, open and close lines', async () => {
  const { bridge, ev, lines } = bridgeWithBuffer();
  await bridge.onLine(JSON.stringify({ id: 1, op: 'start', creds: null }));
  assert.deepEqual(lines[0].ev, 'creds');  // fresh credentials are saved at once
  assert.deepEqual(lines[1], { re: 1, ok: true });
  lines.length = 0;
  bridge.creds.me = { id: OWN, name: 'Velmora' };
  ev.emit('connection.update', { qr: '2@abc' });
  ev.emit('connection.update', { isNewLogin: true, qr: undefined });
  ev.emit('connection.update', { connection: 'open' });
  const err = Object.assign(new Error('Intentional Logout'), { output: { statusCode: 401 } });
  ev.emit('connection.update', { connection: 'close', lastDisconnect: { error: err, date: new Date() } });
  assert.deepEqual(lines, [
    { ev: 'qr', code: '2@abc' },
    { ev: 'paired', jid: OWN, lid: '', push_name: 'Velmora' },
    { ev: 'open', jid: OWN, lid: '', push_name: '' },
    { ev: 'close', status: 401, logged_out: true, reason: 'Intentional Logout' },
  ]);
});

test('replies quote the received message when it is still known', async () => {
  const { bridge, ev, lines, sends } = bridgeWithBuffer();
  await bridge.onLine(JSON.stringify({ id: 1, op: 'start', creds: null }));
  const guestMsg = inbound(fromContent('99887766@lid', { conversation: 'ada kamar?' }, { messageId: 'IN-1' }));
  ev.emit('messages.upsert', { messages: [guestMsg], type: 'notify' });
  await bridge.onLine(
    JSON.stringify({ id: 2, op: 'send_text', to: '99887766@lid', text: 'ada kak', quote: { id: 'IN-1', participant: '99887766@lid' } }),
  );
  await bridge.onLine(
    JSON.stringify({ id: 3, op: 'send_text', to: '99887766@lid', text: 'lagi', quote: { id: 'OLD', participant: '99887766@lid', text: 'lama' } }),
  );
  assert.equal(sends[0].opts.quoted, guestMsg);
  assert.equal(sends[1].opts.quoted.key.id, 'OLD');
  assert.equal(sends[1].opts.quoted.message.conversation, 'lama');
  const replies = lines.filter((l) => l.re === 2 || l.re === 3);
  assert.deepEqual(replies.map((r) => [r.ok, r.msg_id]), [
    [true, 'OUT-1'],
    [true, 'OUT-2'],
  ]);
});

test('requests without a socket fail with an answer, never silence', async () => {
  const lines = [];
  const bridge = new Bridge({ write: (t) => lines.push(JSON.parse(t)) });
  await bridge.onLine(JSON.stringify({ id: 7, op: 'send_text', to: GUEST, text: 'x' }));
  await bridge.onLine(JSON.stringify({ id: 8, op: 'bogus' }));
  await bridge.onLine('not json');
  assert.deepEqual(lines.map((l) => [l.re, l.ok]), [
    [7, false],
    [8, false],
  ]);
});

test('key store values round-trip through the parent', async (t) => {
  // Utils/process-message.js (APP_STATE_SYNC_KEY_SHARE) stores the decoded AppStateSyncKeyData;
  // Socket/chats.js (getAppStateSyncKey) reads it back and Utils/chat-utils.js uses its keyData.
  const AppKey = proto.Message.AppStateSyncKeyData;
  const appKey = AppKey.decode(
    AppKey.encode({
      keyData: Buffer.alloc(32, 7),
      fingerprint: { rawId: 1, currentIndex: 2, deviceIndexes: [0, 1] },
      timestamp: 1767225600000,
    }).finish(),
  );
  const rows = [
    {
      type: 'pre-key',
      id: '1',
      value: { public: Buffer.from([1, 2, 3]) },
      check: (got) => {
        assert.ok(Buffer.isBuffer(got.public));
        assert.deepEqual([...got.public], [1, 2, 3]);
      },
    },
    {
      type: 'app-state-sync-key',
      id: 'AAAAAQ==',
      value: appKey,
      check: (got) => {
        assert.ok(got instanceof AppKey);
        assert.deepEqual(Buffer.from(got.keyData), Buffer.alloc(32, 7));
      },
    },
  ];
  // The parent: keeps the texts it is given, per type and id; null removes a row.
  const table = {};
  let bridge;
  const write = (text) => {
    const req = JSON.parse(text);
    const data = {};
    if (req.op === 'keys_set') {
      for (const [type, entries] of Object.entries(req.data)) {
        for (const [id, value] of Object.entries(entries)) table[`${type}/${id}`] = value;
      }
    } else if (req.op === 'keys_get') {
      for (const id of req.ids) if (typeof table[`${req.type}/${id}`] === 'string') data[id] = table[`${req.type}/${id}`];
    }
    queueMicrotask(() => void bridge.onLine(JSON.stringify({ re: req.id, ok: true, data })));
  };
  bridge = new Bridge({ write });
  const store = bridge.keyStore();
  for (const row of rows) {
    await t.test(row.type, async () => {
      await store.set({ [row.type]: { [row.id]: row.value, gone: null } });
      assert.equal(typeof table[`${row.type}/${row.id}`], 'string');
      assert.equal(table[`${row.type}/gone`], null);
      const got = await store.get(row.type, [row.id, 'gone']);
      assert.deepEqual(Object.keys(got), [row.id]);
      row.check(got[row.id]);
    });
  }
});

// The parent's key store as BridgeKeyStore keeps it: a get answers the ids it holds, a null
// value removes a row. Its answers can be held back to let a write overtake a read, and a
// write can be refused (the parent's transaction failed: nothing changed).
function parentKeyStore() {
  const rows = new Map();
  const parent = { asked: [], hold: null, refuse: false };
  parent.get = async (type, ids) => {
    parent.asked.push(...ids.map((id) => `${type}/${id}`));
    const data = {};
    for (const id of ids) if (rows.has(`${type}/${id}`)) data[id] = rows.get(`${type}/${id}`);
    if (parent.hold) await parent.hold;
    return data;
  };
  parent.set = async (data) => {
    if (parent.refuse) throw new Error('keys_set refused');
    for (const [type, entries] of Object.entries(data)) {
      for (const [id, value] of Object.entries(entries)) {
        if (value) rows.set(`${type}/${id}`, value);
        else rows.delete(`${type}/${id}`);
      }
    }
  };
  return parent;
}

test('ids the parent does not hold are asked for once, and a write makes them asked for again', async (t) => {
  await t.test('an absent id is asked for once; a stored one is asked for again', async () => {
    const parent = parentKeyStore();
    const store = rememberAbsentKeys(parent);
    assert.deepEqual(await store.get('tctoken', ['a@lid']), {});
    assert.deepEqual(await store.get('tctoken', ['a@lid']), {});
    assert.deepEqual(parent.asked, ['tctoken/a@lid']);
    await store.set({ tctoken: { 'a@lid': { token: 'T' } } });
    assert.deepEqual(await store.get('tctoken', ['a@lid']), { 'a@lid': { token: 'T' } });
    // A type of its own: the same id of another type is still asked for.
    await store.get('session', ['a@lid']);
    assert.deepEqual(parent.asked, ['tctoken/a@lid', 'tctoken/a@lid', 'session/a@lid']);
  });

  await t.test('a removal the parent applied makes the id absent; a refused one does not', async () => {
    const parent = parentKeyStore();
    const store = rememberAbsentKeys(parent);
    await store.set({ session: { s1: 'x', s2: 'y' } });
    await store.set({ session: { s1: null } });
    assert.deepEqual(await store.get('session', ['s1']), {});
    assert.deepEqual(parent.asked, []);
    parent.refuse = true;
    await assert.rejects(store.set({ session: { s2: null } }));
    parent.refuse = false;
    assert.deepEqual(await store.get('session', ['s2']), { s2: 'y' });
  });

  await t.test('an answer that a write of its type overtook is not remembered as absence', async () => {
    const parent = parentKeyStore();
    const store = rememberAbsentKeys(parent);
    let release;
    parent.hold = new Promise((r) => (release = r));
    const reading = store.get('tctoken', ['b@lid']);
    parent.hold = null;
    await store.set({ tctoken: { 'b@lid': { token: 'U' } } });
    release();
    assert.deepEqual(await reading, {});
    assert.deepEqual(await store.get('tctoken', ['b@lid']), { 'b@lid': { token: 'U' } });
  });

  await t.test('only the newest absent ids are kept', async () => {
    const parent = parentKeyStore();
    const store = rememberAbsentKeys(parent, 2);
    for (const id of ['x', 'y', 'z']) await store.get('tctoken', [id]);
    parent.asked.length = 0;
    await store.get('tctoken', ['x', 'y', 'z']);
    assert.deepEqual(parent.asked, ['tctoken/x']);
  });
});

test('the logger prints messages and error texts, never objects', () => {
  const out = [];
  const log = makeLogger('trace', (l) => out.push(l));
  log.info({ creds: { privKey: 'SECRET' } }, 'saving creds');
  log.error({ err: new Error('boom') }, 'failed');
  log.child({ class: 'x' }).debug('plain');
  makeLogger('warn', (l) => out.push(l)).info('hidden');
  assert.deepEqual(out, ['[wa-bridge] info: saving creds', '[wa-bridge] error: failed: boom', '[wa-bridge] debug: plain']);
});

test('log texts cannot forge lines or flood the log', () => {
  const cases = [
    ['plain teks biasa', 'plain teks biasa'],
    ['a\n2026/01/01 [ADMIN] palsu', 'a\\n2026/01/01 [ADMIN] palsu'],
    ['nul\u0000 cr\r tab\t del\u007f', 'nul\\x00 cr\\r tab\\t del\\x7f'],
    ['rtl \u202e txt.exe \u2066', 'rtl \\u202e txt.exe \\u2066'],
    ['c1 \u0085 ls \u2028', 'c1 \\u0085 ls \\u2028'],
    ['emoji 😀 ok', 'emoji 😀 ok'],
  ];
  for (const [input, want] of cases) assert.equal(escapeLogText(input), want, input);
  const long = 'x'.repeat(2000) + '😀'.repeat(5);
  assert.equal(escapeLogText(long), 'x'.repeat(2000) + '…[+5]');
  const out = [];
  makeLogger('error', (l) => out.push(l)).error({ err: new Error('bad\nline') }, 'failed');
  assert.deepEqual(out, ['[wa-bridge] error: failed: bad\\nline']);
});

// What sendMessage builds for each kind of content the sidecar sends (no upload here).
function sentContent(content) {
  if (content.image) return { imageMessage: { ...mediaFields, caption: content.caption } };
  if (content.document) return { documentMessage: { ...mediaFields, fileName: content.fileName } };
  return { extendedTextMessage: { text: content.text } };
}

// Socket/messages-send.js, sendMessage: after relayMessage, when emitOwnEvents is on, the sent
// message (key.fromMe true) is upserted as 'append' on the next tick, then it is returned. The
// config is merged over the library defaults (emitOwnEvents: true) as Socket/index.js does.
// With `echoAlways` the echo comes whatever the config says.
function echoingSocket(config, { echoAlways = false } = {}) {
  const { emitOwnEvents } = { ...DEFAULT_CONNECTION_CONFIG, ...config };
  const ev = makeEventBuffer(silent);
  let sent = 0;
  return {
    ev,
    user: { id: OWN },
    sendMessage: async (jid, content) => {
      const fullMsg = fromContent(jid, sentContent(content), { messageId: `OUT-${++sent}` });
      await Promise.resolve(); // relayMessage
      if (emitOwnEvents || echoAlways) {
        process.nextTick(() => ev.emit('messages.upsert', { messages: [fullMsg], type: 'append' }));
      }
      return fullMsg;
    },
    end: () => {},
  };
}

test('own sends are not handed back; staff replies and offline deliveries are', async (t) => {
  for (const [name, echoAlways] of [
    ['the library echoes per its config', false],
    ['an echo arrives anyway', true],
  ]) {
    await t.test(name, async () => {
      const { bridge, lines, sock } = await startedBridge((config) => echoingSocket(config, { echoAlways }));
      const png = Buffer.from('png').toString('base64');
      await bridge.onLine(JSON.stringify({ id: 2, op: 'send_text', to: GUEST, text: 'selamat datang' }));
      await bridge.onLine(JSON.stringify({ id: 3, op: 'send_image', to: GUEST, data: png, mimetype: 'image/png' }));
      await bridge.onLine(JSON.stringify({ id: 4, op: 'send_document', to: GUEST, data: png, file_name: 'tarif.pdf' }));
      await settled(bridge);
      // Typed on the hotel's phone: from-me too, but not sent by this process.
      const staff = fromContent(GUEST, { conversation: 'saya bantu ya kak' }, { messageId: 'STAFF-1' });
      // Received while offline (Socket/messages-recv.js: node.attrs.offline ? 'append' : 'notify').
      const offline = inbound(fromContent(GUEST, { conversation: 'halo?' }, { messageId: 'OFF-1' }));
      sock.ev.emit('messages.upsert', { messages: [staff], type: 'notify' });
      sock.ev.emit('messages.upsert', { messages: [offline], type: 'append' });
      await settled(bridge);
      assert.deepEqual(
        messageLines(lines).map((m) => [m.id, m.from_me, m.upsert]),
        [
          ['STAFF-1', true, 'notify'],
          ['OFF-1', false, 'append'],
        ],
      );
    });
  }
});

// The library's own LID-to-phone-number store (Signal/lid-mapping.js) over a key store holding
// `<lid user>_reverse` -> phone user rows, as storeLIDPNMappings writes them. Lookups of users
// in `slow` answer after 40 ms, of users in `broken` fail.
function lidMapping(reverse, { slow = [], broken = [] } = {}) {
  const keys = {
    get: async (type, ids) => {
      assert.equal(type, 'lid-mapping');
      if (ids.some((id) => broken.includes(id))) throw new Error('key store unavailable');
      if (ids.some((id) => slow.includes(id))) await new Promise((resolve) => setTimeout(resolve, 40));
      return Object.fromEntries(ids.filter((id) => reverse[id]).map((id) => [id, reverse[id]]));
    },
    set: async () => {},
    transaction: async (work) => work(),
  };
  return new LIDMappingStore(keys, silent, async () => undefined);
}

// A socket with the library's event buffer and a mapping store where signalRepository has it.
const lidSocket = (mapping) => () => ({
  ev: makeEventBuffer(silent),
  user: { id: OWN },
  signalRepository: { lidMapping: mapping },
  end: () => {},
});

// An own message as decoded by the library: remoteJidAlt comes from the stanza's sender_pn
// (Utils/decode-wa-message.js, extractAddressingContext), which on own messages is this account.
function ownWithAlt(msg, alt) {
  msg.key.remoteJidAlt = alt;
  return msg;
}

test('lid chats and senders get their phone-number address from the key or the mapping store', async () => {
  const GROUP = '120363000000@g.us';
  const mapping = lidMapping(
    { '22222_reverse': '628222', '55555_reverse': '628555', '66666_reverse': '6281100000000' },
    { broken: ['44444_reverse'] },
  );
  const { bridge, lines, sock } = await startedBridge(lidSocket(mapping));
  const said = (chat, text, key) => inbound(fromContent(chat, { conversation: text }), key);
  const own = (chat, text) => fromContent(chat, { conversation: text });
  const cases = [
    { name: 'alt on the key', msg: said('11111@lid', 'a', { remoteJidAlt: '628111@s.whatsapp.net' }), alt: '628111@s.whatsapp.net' },
    { name: 'mapping knows it', msg: said('22222@lid', 'b'), alt: '628222@s.whatsapp.net' },
    { name: 'nobody knows it', msg: said('33333@lid', 'c'), alt: '' },
    { name: 'lookup fails', msg: said('44444@lid', 'd'), alt: '' },
    { name: 'group sender, device dropped', msg: said(GROUP, 'e', { participant: '55555:3@lid' }), alt: '628555@s.whatsapp.net' },
    { name: 'own message in a lid chat', msg: own('22222@lid', 'f'), alt: '628222@s.whatsapp.net' },
    {
      name: 'own message whose alt is this account',
      msg: ownWithAlt(own('22222@lid', 'g'), '6281100000000@s.whatsapp.net'),
      alt: '628222@s.whatsapp.net',
    },
    { name: 'phone-number chat', msg: said(GUEST, 'h'), alt: '' },
    {
      name: 'own message whose chat the library mapped to this account',
      msg: ownWithAlt(own('66666@lid', 'i'), '6281100000000@s.whatsapp.net'),
      alt: '',
    },
  ];
  for (const c of cases) {
    sock.ev.emit('messages.upsert', { messages: [c.msg], type: 'notify' });
  }
  await settled(bridge);
  assert.deepEqual(
    messageLines(lines).map((m) => [m.conversation, m.sender_alt]),
    cases.map((c) => [c.msg.message.conversation, c.alt]),
    cases.map((c) => c.name).join(', '),
  );
});

// The key store of the library's signal repository in memory, as the parent keeps it.
function memoryKeys() {
  const data = {};
  return {
    data,
    get: async (type, ids) => Object.fromEntries(ids.filter((id) => data[type]?.[id] != null).map((id) => [id, data[type][id]])),
    set: async (writes) => {
      for (const [type, entries] of Object.entries(writes)) {
        data[type] ??= {};
        for (const [id, value] of Object.entries(entries)) {
          if (value == null) delete data[type][id];
          else data[type][id] = value;
        }
      }
    },
    transaction: async (work) => work(),
  };
}

test('the LID mapping never pairs another LID with this account\'s own number', async () => {
  const OWN_LID = '99000000000001:7@lid';
  const creds = JSON.stringify({ ...initAuthCreds(), me: { id: OWN, lid: OWN_LID } });
  const keys = memoryKeys();
  let repo;
  await startedBridge(
    (config) => {
      // What makeSocket does with the config's factory (Socket/socket.js).
      repo = config.makeSignalRepository({ creds: config.auth.creds, keys }, silent, async () => undefined);
      return lidSocket(repo.lidMapping)();
    },
    { creds },
  );
  const cases = [
    // handleMessage (Socket/messages-recv.js) on a guest's message: its LID and its number.
    { name: 'a guest', pairs: [{ lid: '11111@lid', pn: '628111@s.whatsapp.net' }], stored: { '628111': '11111', '11111_reverse': '628111' } },
    // At login (Socket/socket.js, CB:success): the account's own pair.
    { name: 'the account itself', pairs: [{ lid: OWN_LID, pn: OWN }], stored: { '6281100000000': '99000000000001', '99000000000001_reverse': '6281100000000' } },
    // handleMessage on a staff reply in that guest's chat: sender_pn named the hotel's number.
    { name: 'a staff reply in a LID chat', pairs: [{ lid: '11111@lid', pn: '6281100000000@s.whatsapp.net' }], stored: {} },
    { name: 'the same, the other way round', pairs: [{ lid: '6281100000000@s.whatsapp.net', pn: '22222@lid' }], stored: {} },
    {
      name: 'a refused pair among good ones',
      pairs: [
        { lid: '33333@lid', pn: '6281100000000:3@s.whatsapp.net' },
        { lid: '44444@lid', pn: '628444@s.whatsapp.net' },
      ],
      stored: { '628444': '44444', '44444_reverse': '628444' },
    },
  ];
  for (const c of cases) {
    const before = { ...keys.data['lid-mapping'] };
    await repo.lidMapping.storeLIDPNMappings(c.pairs);
    const added = Object.fromEntries(
      Object.entries(keys.data['lid-mapping'] || {}).filter(([id, v]) => before[id] !== v),
    );
    assert.deepEqual(added, c.stored, c.name);
  }
  // Read back, the guest's LID is still the guest's number and the hotel's number its own LID.
  assert.equal(await repo.lidMapping.getPNForLID('11111@lid'), '628111:0@s.whatsapp.net');
  assert.equal(await repo.lidMapping.getLIDForPN('6281100000000@s.whatsapp.net'), '99000000000001@lid');
});

test('sessions of this account\'s own number move only to its own LID', async () => {
  const migrations = [];
  const repo = guardOwnNumber(
    { migrateSession: async (from, to) => migrations.push([from, to]) && { migrated: 1 } },
    () => ({ pn: OWN, lid: '99000000000001:7@lid' }),
  );
  const cases = [
    ['6281100000000@s.whatsapp.net', '11111@lid', false],
    ['6281100000000:3@s.whatsapp.net', '99000000000001@lid', true],
    ['628111@s.whatsapp.net', '11111@lid', true],
  ];
  for (const [from, to] of cases) await repo.migrateSession(from, to);
  assert.deepEqual(migrations, cases.filter(([, , moved]) => moved).map(([from, to]) => [from, to]));
});

test('a message the server refused is reported with its code; other updates are not', async () => {
  const { lines, sock } = await startedBridge(lidSocket(lidMapping({})));
  const ERROR = proto.WebMessageInfo.Status.ERROR;
  const cases = [
    { name: 'refused', key: { remoteJid: GUEST, fromMe: true, id: 'OUT-1' }, update: { status: ERROR, messageStubParameters: ['463'] }, code: '463' },
    { name: 'delivered', key: { remoteJid: GUEST, fromMe: true, id: 'OUT-2' }, update: { status: proto.WebMessageInfo.Status.DELIVERY_ACK } },
    { name: 'a guest message', key: { remoteJid: GUEST, fromMe: false, id: 'IN-3' }, update: { status: ERROR, messageStubParameters: ['479'] } },
  ];
  sock.ev.emit('messages.update', cases.map(({ key, update }) => ({ key, update })));
  await new Promise((resolve) => setImmediate(resolve));
  assert.deepEqual(
    lines.filter((l) => l.ev === 'send_error'),
    cases.filter((c) => c.code).map((c) => ({ ev: 'send_error', chat: GUEST, id: c.key.id, code: c.code })),
  );
});

test('a websocket upgrade answered with an HTTP status ends in a close with that status', async () => {
  const ws = new EventEmitter();
  const ev = makeEventBuffer(silent);
  const ended = [];
  const { lines } = await startedBridge(() => ({
    ev,
    ws,
    end: (err) => {
      ended.push(err);
      ev.emit('connection.update', { connection: 'close', lastDisconnect: { error: err } });
    },
  }));
  ws.emit('unexpected-response', {}, Object.assign(Readable.from([]), { statusCode: 503 }));
  await new Promise((resolve) => setImmediate(resolve));
  assert.equal(ended.length, 1);
  const close = lines.find((l) => l.ev === 'close');
  assert.equal(close.status, 503);
  assert.equal(close.logged_out, false);
});

test('a connection attempt that neither opens nor closes in time ends in one close 408', async (t) => {
  const cases = [
    { name: 'nothing arrives', update: undefined, closes: [408], ended: 1 },
    { name: 'the connection opens', update: { connection: 'open' }, closes: [], ended: 0 },
    { name: 'a QR code is on offer', update: { qr: 'ref,noise,identity,adv' }, closes: [], ended: 0 },
    {
      name: 'the library closes it first',
      update: { connection: 'close', lastDisconnect: { error: new Boom('Connection Failure', { statusCode: 503 }) } },
      closes: [503],
      ended: 0,
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const ended = [];
      const { lines, sock } = await startedBridge(
        () => {
          const ev = makeEventBuffer(silent);
          return {
            ev,
            // As the library's end (Socket/socket.js): its own close follows.
            end: async (err) => {
              ended.push(err);
              ev.emit('connection.update', { connection: 'close', lastDisconnect: { error: err } });
            },
          };
        },
        { connect_timeout_ms: 30 },
      );
      if (c.update) sock.ev.emit('connection.update', c.update);
      await new Promise((resolve) => setTimeout(resolve, 90));
      assert.deepEqual(lines.filter((l) => l.ev === 'close').map((l) => l.status), c.closes);
      assert.equal(ended.length, c.ended);
    });
  }
});

test('a message waiting for its address lookup keeps its place', async () => {
  const mapping = lidMapping({ '77777_reverse': '628777' }, { slow: ['77777_reverse'] });
  const { bridge, lines, sock } = await startedBridge(lidSocket(mapping));
  const first = inbound(fromContent('77777@lid', { conversation: 'satu' }, { messageId: 'SLOW-1' }));
  const second = inbound(fromContent(GUEST, { conversation: 'dua' }, { messageId: 'FAST-2' }));
  sock.ev.emit('messages.upsert', { messages: [first], type: 'notify' });
  sock.ev.emit('messages.upsert', { messages: [second], type: 'notify' });
  await settled(bridge);
  assert.deepEqual(
    messageLines(lines).map((m) => [m.id, m.sender_alt]),
    [
      ['SLOW-1', '628777@s.whatsapp.net'],
      ['FAST-2', ''],
    ],
  );
});

test('the device registers as Chrome under the operator\'s name', async (t) => {
  for (const [browser, name] of [
    ['Hotel Velmora Ubud', 'Hotel Velmora Ubud'],
    [undefined, 'Velmora Assistant'],
  ]) {
    await t.test(name, async () => {
      const { config } = await startedBridge(lidSocket(undefined), { browser });
      const full = { ...DEFAULT_CONNECTION_CONFIG, ...config };
      // What pairing tells the phone (Utils/validate-connection.js, generateRegistrationNode):
      // DeviceProps.os is the name in its list of linked devices, the platform comes from the
      // browser name; the pairing QR carries the web client type (getCompanionPlatformId).
      const node = generateRegistrationNode(initAuthCreds(), full);
      const props = proto.DeviceProps.decode(node.devicePairingData.deviceProps);
      assert.equal(props.os, name);
      assert.equal(props.platformType, proto.DeviceProps.PlatformType.CHROME);
      assert.equal(getCompanionPlatformId(full.browser), String(CompanionWebClientType.CHROME));
      assert.equal(config.emitOwnEvents, false);
    });
  }
});

test('a WhatsApp Web version from start is used only when it is three integers', async () => {
  const cases = [
    [[2, 3000, 1027934701], [2, 3000, 1027934701]],
    [['2', '3000', '1027934701'], undefined],
    [[2, 3000], undefined],
    [[2, 3000, -1], undefined],
    [[2, 3000.5, 1], undefined],
    ['2.3000.1027934701', undefined],
    [null, undefined],
  ];
  for (const [version, used] of cases) {
    const { config } = await startedBridge(lidSocket(undefined), { version });
    assert.deepEqual(config.version, used, JSON.stringify(version));
  }
});

test('stop answers and exits only after the close and the key writes issued before it', async () => {
  const timeline = [];
  let bridge;
  const write = (text) => {
    const line = JSON.parse(text);
    if (line.op === 'keys_set') {
      timeline.push('keys_set asked');
      // The parent keeps answering key requests while it waits for the answer to stop.
      setTimeout(() => {
        timeline.push('keys_set answered');
        void bridge.onLine(JSON.stringify({ re: line.id, ok: true }));
      }, 30);
    }
    if (line.re === 2) timeline.push(`stop answered ${line.ok}`);
  };
  // Socket/socket.js, end: closes the websocket and runs the end handlers before it emits the
  // close; a message being decrypted meanwhile still commits its session through auth.keys.
  const makeSocket = (config) => {
    const ev = makeEventBuffer(silent);
    const end = () => {
      setTimeout(() => void config.auth.keys.set({ session: { [`${GUEST}.0`]: Buffer.from('sesi') } }), 5);
      setTimeout(() => {
        timeline.push('closed');
        ev.emit('connection.update', { connection: 'close', lastDisconnect: { error: undefined, date: new Date() } });
      }, 10);
    };
    return { ev, user: { id: OWN }, end };
  };
  bridge = new Bridge({ write, makeSocket });
  bridge.exit = () => timeline.push('exit');
  await bridge.onLine(JSON.stringify({ id: 1, op: 'start', creds: null }));
  await bridge.onLine(JSON.stringify({ id: 2, op: 'stop' }));
  assert.deepEqual(timeline, ['keys_set asked', 'closed', 'keys_set answered', 'stop answered true', 'exit']);
});

test('media is fetched only from the media hosts, whatever the url or direct path says', async () => {
  const PATH = '/v/t62.7118-24/abc.enc?ccb=11-4';
  const cases = [
    { name: 'the default host, no url', media: { directPath: PATH }, hosts: undefined, refused: '' },
    { name: 'a CDN host of the default family', media: { directPath: PATH, url: 'https://media-sin6-1.cdn.whatsapp.net/x' }, hosts: undefined, refused: '' },
    { name: 'a url naming another host', media: { directPath: PATH, url: 'https://files.example.org/x' }, hosts: undefined, refused: 'files.example.org' },
    { name: 'a look-alike name', media: { directPath: PATH, url: 'https://evilcdn.whatsapp.net.example.org/x' }, hosts: undefined, refused: 'evilcdn.whatsapp.net.example.org' },
    { name: 'a direct path that changes the host', media: { directPath: '@files.example.org/x' }, hosts: undefined, refused: 'files.example.org' },
    { name: 'a url alone, plain HTTP', media: { url: 'http://mmg.whatsapp.net/x' }, hosts: undefined, refused: 'mmg.whatsapp.net' },
    { name: 'the default host on another port', media: { url: 'https://mmg.whatsapp.net:8443/x' }, hosts: undefined, refused: 'mmg.whatsapp.net:8443' },
    { name: 'a configured host with its port', media: { directPath: PATH, url: 'https://127.0.0.1:4431/x' }, hosts: ['127.0.0.1:4431'], refused: '' },
    { name: 'the same address, another port', media: { directPath: PATH, url: 'https://127.0.0.1:4432/x' }, hosts: ['127.0.0.1:4431'], refused: '127.0.0.1:4432' },
    { name: 'the default host when another is configured', media: { directPath: PATH }, hosts: ['127.0.0.1:4431'], refused: 'mmg.whatsapp.net' },
  ];
  for (const c of cases) {
    const fetched = [];
    const downloadContent = async (media) => {
      fetched.push(media);
      return Readable.from([Buffer.from('jpeg')]);
    };
    const { bridge, lines } = await startedBridge(lidSocket(undefined), c.hosts ? { media_hosts: c.hosts } : {}, { downloadContent });
    const ref = { type: 'image', url: c.media.url || '', direct_path: c.media.directPath || '', media_key: mediaFields.mediaKey.toString('base64') };
    await bridge.onLine(JSON.stringify({ id: 9, op: 'download', media: ref, max_bytes: 1024 }));
    const answer = lines.find((l) => l.re === 9);
    if (c.refused) {
      assert.equal(answer.ok, false, c.name);
      assert.match(answer.error, new RegExp(`host media ${c.refused.replace(/\./g, '\\.')} bukan host media WhatsApp`), c.name);
      assert.equal(fetched.length, 0, `${c.name}: fetched anyway`);
    } else {
      assert.equal(answer.ok, true, `${c.name}: ${answer.error}`);
      assert.equal(fetched.length, 1, c.name);
    }
  }
});

test('expired media is uploaded again by the phone and fetched once more', async (t) => {
  const HOST = '127.0.0.1:9';
  const OLD_PATH = '/v/t62.7119-24/old.enc';
  const NEW_PATH = '/v/t62.7119-24/new.enc';
  const cases = [
    { name: 'not found (404)', status: 404, known: true, reuploads: 1 },
    { name: 'gone (410)', status: 410, known: true, reuploads: 1 },
    { name: 'message no longer known', status: 404, known: false, reuploads: 0, error: /tidak dikenal/ },
    { name: 'forbidden (403) is no expiry', status: 403, known: true, reuploads: 0, error: /Failed to fetch stream/ },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const guestImage = inbound(
        fromContent(GUEST, {
          imageMessage: { ...mediaFields, url: `https://${HOST}${OLD_PATH}`, directPath: OLD_PATH, mimetype: 'image/jpeg' },
        }),
      );
      const fetched = [];
      const reuploaded = [];
      // Utils/messages-media.js: downloadContentFromMessage fetches https://<host><directPath>;
      // getHttpStream throws a Boom with the HTTP status (output.statusCode) when it is not ok.
      const downloadContent = async ({ mediaKey, directPath }) => {
        fetched.push(directPath);
        assert.deepEqual(Buffer.from(mediaKey), mediaFields.mediaKey);
        const url = getUrlFromDirectPath(directPath, HOST);
        if (directPath === OLD_PATH) throw new Boom(`Failed to fetch stream from ${url}`, { statusCode: c.status, data: { url } });
        return Readable.from([Buffer.from('bukti transfer')]);
      };
      // Socket/messages-send.js, updateMediaMessage: once the phone answers, the message's own
      // media content gets the new directPath and url, and the same message is returned.
      const makeSocket = () => ({
        ev: makeEventBuffer(silent),
        user: { id: OWN },
        updateMediaMessage: async (message) => {
          reuploaded.push(message.key.id);
          const content = assertMediaContent(message.message);
          content.directPath = NEW_PATH;
          content.url = getUrlFromDirectPath(NEW_PATH, HOST);
          return message;
        },
        end: () => {},
      });
      const { bridge, lines, sock } = await startedBridge(makeSocket, { media_hosts: [HOST] }, { downloadContent });
      const ref = normalizeInbound(guestImage, OWN).image.media;
      if (c.known) sock.ev.emit('messages.upsert', { messages: [guestImage], type: 'notify' });
      await bridge.onLine(
        JSON.stringify({ id: 5, op: 'download', media: { type: 'image', url: ref.url, direct_path: ref.direct_path, media_key: ref.media_key } }),
      );
      const answer = lines.find((l) => l.re === 5);
      assert.equal(reuploaded.length, c.reuploads);
      if (c.error) {
        assert.equal(answer.ok, false);
        assert.match(answer.error, c.error);
      } else {
        assert.equal(answer.ok, true, answer.error);
        assert.equal(Buffer.from(answer.data, 'base64').toString(), 'bukti transfer');
        assert.deepEqual(fetched, [OLD_PATH, NEW_PATH]);
        assert.deepEqual(reuploaded, [guestImage.key.id]);
      }
    });
  }
});

// With a pairing phone number the sidecar asks the library for a code once per socket, after the
// first QR code (the server then waits for a new device), and only for a device not yet
// registered. The stand-in's requestPairingCode answers as the library's does
// (Socket/socket.js: the eight characters of the code, or a rejected promise).
test('a pairing code is asked once per socket for the configured number', async (t) => {
  const cases = [
    { name: 'configured', phone: '6281100000000', asked: ['6281100000000'], line: { ev: 'pairing_code', code: 'ABCD2345' } },
    { name: 'not configured', phone: undefined, asked: [], line: null },
    { name: 'not digits', phone: '+62 811', asked: [], line: null },
    { name: 'already registered', phone: '6281100000000', registered: true, asked: [], line: null },
    { name: 'library refuses', phone: '6281100000000', fails: true, asked: ['6281100000000'],
      line: { ev: 'pairing_code_error', reason: 'Connection Closed' } },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const ev = makeEventBuffer(silent);
      const asked = [];
      const lines = [];
      const bridge = new Bridge({
        write: (text) => lines.push(JSON.parse(text)),
        makeSocket: () => ({
          ev,
          end: () => {},
          requestPairingCode: async (phone) => {
            asked.push(phone);
            if (c.fails) throw new Boom('Connection Closed', { statusCode: 428 });
            return 'ABCD2345';
          },
        }),
      });
      await bridge.onLine(JSON.stringify({ id: 1, op: 'start', creds: null, pairing_phone: c.phone }));
      if (c.registered) bridge.creds.registered = true;
      lines.length = 0;
      ev.emit('connection.update', { qr: '2@first' });
      ev.emit('connection.update', { qr: '2@second' });
      await new Promise((resolve) => setImmediate(resolve));
      assert.deepEqual(asked, c.asked);
      const codeLines = lines.filter((l) => l.ev.startsWith('pairing_code'));
      assert.deepEqual(codeLines, c.line ? [c.line] : []);
      assert.deepEqual(lines.filter((l) => l.ev === 'qr').map((l) => l.code), ['2@first', '2@second']);
    });
  }
});

test('a message the library could not decrypt is reported by its addressing, nothing else is', () => {
  const key = { remoteJid: '628111@s.whatsapp.net', id: 'X1', fromMe: false };
  const CIPHERTEXT = proto.WebMessageInfo.StubType.CIPHERTEXT;
  const cases = [
    [{ key, messageStubType: CIPHERTEXT, pushName: 'Rina', messageTimestamp: 7 }, true],
    [{ key, messageStubType: CIPHERTEXT, message: { conversation: 'halo' } }, false], // readable after all
    [{ key, messageStubType: proto.WebMessageInfo.StubType.REVOKE }, false],
    [{ key: { ...key, id: '' }, messageStubType: CIPHERTEXT }, false],
  ];
  for (const [msg, reported] of cases) {
    const rec = undecryptableRecord(msg);
    assert.equal(!!rec, reported, JSON.stringify(msg));
    if (rec) {
      assert.equal(rec.ev, 'undecryptable');
      assert.equal(rec.chat, key.remoteJid);
      assert.equal(rec.sender, key.remoteJid);
      assert.equal(rec.id, 'X1');
      assert.equal(rec.push_name, 'Rina');
      assert.equal(rec.kind, undefined);
    }
  }
});

test('server acks: before or after the send waits for them, refusals carry their code, none is a timeout', async () => {
  const acks = new ServerAcks();
  acks.record('EARLY', undefined);
  assert.deepEqual(await acks.wait('EARLY', 1000), { acked: true, code: '' });
  const late = acks.wait('LATE', 1000);
  acks.record('LATE', '463');
  assert.deepEqual(await late, { acked: true, code: '463' });
  assert.deepEqual(await acks.wait('NEVER', 20), { acked: false, code: '' });
});

test('edits, videos and audio: the edit as its new text, media kinds as their own records', () => {
  const EDIT = proto.Message.ProtocolMessage.Type.MESSAGE_EDIT;
  const edited = (editedMessage) =>
    inbound(
      fromContent(GUEST, { protocolMessage: { type: EDIT, key: { remoteJid: GUEST, fromMe: true, id: 'ORIG-1' }, editedMessage } }, { messageId: 'EDIT-1' }),
    );
  const cases = [
    {
      name: 'edit of a text',
      msg: edited({ extendedTextMessage: { text: 'kamar 21' } }),
      want: { id: 'EDIT-1', kind: 'extendedTextMessage', edit_of: 'ORIG-1', extended_text: { text: 'kamar 21' } },
    },
    {
      name: 'edit as plain conversation',
      msg: edited({ conversation: 'jam 3 sore' }),
      want: { id: 'EDIT-1', kind: 'conversation', edit_of: 'ORIG-1', conversation: 'jam 3 sore' },
    },
    {
      name: 'video with a caption',
      msg: inbound(fromContent(GUEST, { videoMessage: { ...mediaFields, caption: 'kerannya bocor', mimetype: 'video/mp4', seconds: 7 } })),
      want: { kind: 'videoMessage', video: { caption: 'kerannya bocor', media: { mimetype: 'video/mp4', file_length: 2048 } } },
    },
    {
      name: 'voice note',
      msg: inbound(fromContent(GUEST, { audioMessage: { ...mediaFields, ptt: true, seconds: 12, mimetype: 'audio/ogg; codecs=opus' } })),
      want: { kind: 'audioMessage', audio: { seconds: 12, ptt: true, media: { mimetype: 'audio/ogg; codecs=opus' } } },
    },
    {
      name: 'audio file',
      msg: inbound(fromContent(GUEST, { audioMessage: { ...mediaFields, seconds: 61, mimetype: 'audio/mpeg' } })),
      want: { kind: 'audioMessage', audio: { seconds: 61, ptt: false, media: { mimetype: 'audio/mpeg' } } },
    },
    { name: 'location', msg: inbound(fromContent(GUEST, { locationMessage: { degreesLatitude: -8.5 } })), want: { other_kind: 'locationMessage' } },
  ];
  // Only the fields the case names are compared, nested objects included.
  const pick = (got, want) =>
    Object.fromEntries(Object.entries(want).map(([k, v]) => [k, v && typeof v === 'object' ? pick(got?.[k] ?? {}, v) : got?.[k]]));
  for (const c of cases) {
    const out = normalizeInbound(c.msg, OWN);
    assert.deepEqual(pick(out, c.want), c.want, c.name);
    if (!c.want.edit_of) assert.equal(out.edit_of, undefined, c.name);
  }
  const v = normalizeInbound(cases[2].msg, OWN);
  assert.equal(Buffer.from(v.video.media.media_key, 'base64').toString(), mediaFields.mediaKey.toString());
  // An edit without its new content and other protocol messages stay out.
  const bare = inbound(fromContent(GUEST, { protocolMessage: { type: proto.Message.ProtocolMessage.Type.MESSAGE_EDIT, key: { id: 'X' } } }));
  assert.equal(normalizeInbound(bare, OWN), null);
});

test('a message asked for again is served from the parent once the sidecar forgot it', async () => {
  // First process: the send answers the content as sent, base64 of the protobuf.
  const first = await startedBridge((config) => echoingSocket(config));
  await first.bridge.onLine(JSON.stringify({ id: 2, op: 'send_text', to: GUEST, text: 'Wifi: velmora-tamu' }));
  const answer = first.lines.find((l) => l.re === 2);
  assert.equal(answer.chat, GUEST);
  assert.equal(proto.Message.decode(Buffer.from(answer.message, 'base64')).extendedTextMessage.text, 'Wifi: velmora-tamu');
  // The same process still knows it without asking.
  assert.equal((await first.config.getMessage({ remoteJid: GUEST, id: answer.msg_id })).extendedTextMessage.text, 'Wifi: velmora-tamu');
  assert.equal(first.lines.filter((l) => l.op === 'sent_get').length, 0);

  // A new process: getMessage asks the parent (sent_get) and decodes its answer; an unknown
  // message, or a parent that answers nothing usable, is undefined (the library sends nothing).
  const second = await startedBridge((config) => echoingSocket(config));
  const cases = [
    { id: answer.msg_id, reply: { message: answer.message }, want: 'Wifi: velmora-tamu' },
    { id: 'UNKNOWN', reply: {}, want: undefined },
    { id: 'GARBLED', reply: { message: 42 }, want: undefined },
  ];
  for (const c of cases) {
    const asked = second.config.getMessage({ remoteJid: GUEST, id: c.id, fromMe: true });
    await new Promise((resolve) => setImmediate(resolve));
    const req = second.lines.filter((l) => l.op === 'sent_get').at(-1);
    assert.deepEqual([req.msg_id, req.chat], [c.id, GUEST]);
    await second.bridge.onLine(JSON.stringify({ re: req.id, ok: true, ...c.reply }));
    assert.equal((await asked)?.extendedTextMessage?.text, c.want, c.id);
  }
});

test('read marks the named messages read through the library, a request without keys fails', async () => {
  const reads = [];
  const { bridge, lines } = await startedBridge((config) => ({
    ...echoingSocket(config),
    readMessages: async (keys) => reads.push(keys),
  }));
  const keys = [
    { chat: '99887766@lid', id: 'IN-1' },
    { chat: '99887766@lid', id: 'IN-2' },
    { chat: 'x' }, // no id: left out
  ];
  await bridge.onLine(JSON.stringify({ id: 2, op: 'read', keys }));
  await bridge.onLine(JSON.stringify({ id: 3, op: 'read', keys: [] }));
  assert.deepEqual(reads, [
    [
      { remoteJid: '99887766@lid', id: 'IN-1', participant: undefined, fromMe: false },
      { remoteJid: '99887766@lid', id: 'IN-2', participant: undefined, fromMe: false },
    ],
  ]);
  assert.deepEqual(lines.filter((l) => l.re >= 2).map((l) => [l.re, l.ok]), [
    [2, true],
    [3, false],
  ]);
});
