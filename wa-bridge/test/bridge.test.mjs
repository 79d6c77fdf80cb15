// The sidecar without a network: messages built by the library's own builders and delivered
// through its own event buffer, checked as the protocol lines the parent reads.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { Bridge, makeLogger, normalizeInbound } from '../bridge.mjs';

const B = await import('@whiskeysockets/baileys');
const { generateWAMessage, generateWAMessageFromContent, makeEventBuffer, proto } = B;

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

test('key store requests round-trip buffers through the parent', async () => {
  const lines = [];
  const bridge = new Bridge({ write: (t) => lines.push(JSON.parse(t)) });
  const store = bridge.keyStore();
  const setting = store.set({ 'pre-key': { 1: { public: Buffer.from([1, 2, 3]) }, 2: null } });
  const setReq = lines.at(-1);
  assert.equal(setReq.op, 'keys_set');
  assert.equal(setReq.data['pre-key']['2'], null);
  const stored = setReq.data['pre-key']['1'];
  assert.equal(typeof stored, 'string');
  await bridge.onLine(JSON.stringify({ re: setReq.id, ok: true }));
  await setting;

  const getting = store.get('pre-key', ['1']);
  const getReq = lines.at(-1);
  await bridge.onLine(JSON.stringify({ re: getReq.id, ok: true, data: { 1: stored } }));
  const got = await getting;
  assert.ok(Buffer.isBuffer(got['1'].public));
  assert.deepEqual([...got['1'].public], [1, 2, 3]);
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
