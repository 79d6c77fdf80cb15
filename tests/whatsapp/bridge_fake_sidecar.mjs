// A stand-in for wa-bridge/bridge.mjs in the backend's tests: speaks the same JSON-lines
// protocol without any WhatsApp library or network. Scenario flags:
//   --record FILE    append every line received from the parent to FILE
//   --pair           without credentials: two QR codes, pairing success, then the restart close;
//                    a start with "pairing_phone" also gets a pairing code after the first QR
//                    code, with the credentials the library saves when it asks for one
//                    (Socket/socket.js, requestPairingCode: "me" is the bare phone number)
//   --pair-timeout   without credentials: one QR code, then the codes run out (close 408)
//   --offline        every start ends in a close 408 (no route to WhatsApp)
//   --close-at-login N   a stored login ends in a close with status N before it opens: the
//                    server answers the login with a `failure` node whose reason the library
//                    turns into the close status (baileys lib/Socket/socket.js, 'CB:failure':
//                    `end(new Boom('Connection Failure', { statusCode: reason }))`): 401 for a
//                    device unlinked while the assistant was down, 405 for a refused version
//   --die-mid-send HOW   the first life of the sidecar (no FILE.died marker beside the --record
//                    file yet) dies on receiving a send, before answering it: `exit` leaves with
//                    status 3, `kill` is killed by SIGKILL, `partial` writes half an answer and is
//                    killed. Later lives answer normally.
//   --die-at N       with --die-mid-send: the first N-1 sends are held unanswered (each announced
//                    by a message event with the text "held N"), the Nth send kills the sidecar
// Test hooks through ordinary sends: a text to fake-emit@s.whatsapp.net is written to the
// parent verbatim as one line (any event, or garbage); a text to fake-crash@s.whatsapp.net
// makes the sidecar exit with status 3 without answering.
import { appendFileSync, existsSync } from 'node:fs';
import { createInterface } from 'node:readline';

const args = process.argv.slice(2);
const flag = (name) => args.includes(name);
const recordFile = args.includes('--record') ? args[args.indexOf('--record') + 1] : '';

const OWN = '6281100000000:7@s.whatsapp.net';
const send = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');
let nextId = 1;
const waiting = new Map();
const request = (op, payload) =>
  new Promise((resolve, reject) => {
    const id = nextId++;
    waiting.set(id, { resolve, reject });
    send({ id, op, ...payload });
  });
let sent = 0;
const dieHow = args.includes('--die-mid-send') ? args[args.indexOf('--die-mid-send') + 1] : '';
const dieAt = args.includes('--die-at') ? Number(args[args.indexOf('--die-at') + 1]) : 1;
const diedMarker = recordFile ? `${recordFile}.died` : '';
let sendsSeen = 0;

// Dies (or holds the send for later) as --die-mid-send says; never answers `id`.
function dieMidSend(id) {
  if (++sendsSeen < dieAt) {
    send({ ev: 'message', chat: '628555@s.whatsapp.net', sender: '628555@s.whatsapp.net', id: `HELD-${sendsSeen}`,
           timestamp: 1767225600, conversation: `held ${sendsSeen}` });
    return new Promise(() => {});  // never answered
  }
  appendFileSync(diedMarker, `${process.pid}\n`);
  if (dieHow === 'exit') process.exit(3);
  if (dieHow === 'partial') process.stdout.write(`{"re":${id},"ok":tr`);
  // SIGKILL after the write is flushed: the parent sees half a line and then the end.
  process.stdout.write('', () => process.kill(process.pid, 'SIGKILL'));
  return new Promise(() => {});
}
const dying = () => dieHow !== '' && diedMarker !== '' && !existsSync(diedMarker);

async function start(req) {
  if (flag('--offline')) {
    send({ ev: 'close', status: 408, logged_out: false, reason: 'WebSocket Error (connect ECONNREFUSED)' });
    return;
  }
  if (!req.creds) {
    send({ ev: 'creds', creds: JSON.stringify({ noiseKey: 'fresh' }) });
    if (flag('--pair-timeout')) {
      send({ ev: 'qr', code: 'CODE-1' });
      send({ ev: 'close', status: 408, logged_out: false, reason: 'QR refs attempts ended' });
      return;
    }
    if (flag('--pair')) {
      send({ ev: 'qr', code: 'CODE-1' });
      if (req.pairing_phone) {
        send({ ev: 'creds', creds: JSON.stringify({ noiseKey: 'fresh', me: { id: `${req.pairing_phone}@s.whatsapp.net`, name: '~' } }) });
        send({ ev: 'pairing_code', code: 'ABCD2345' });
      }
      send({ ev: 'qr', code: 'CODE-2' });
      send({ ev: 'creds', creds: JSON.stringify({ noiseKey: 'fresh', me: { id: OWN, name: 'Velmora' }, account: { details: 'signed' } }) });
      send({ ev: 'paired', jid: OWN, lid: '', push_name: 'Velmora' });
      send({ ev: 'close', status: 515, logged_out: false, reason: 'Stream Errored (restart required)' });
    }
    return;
  }
  if (flag('--close-at-login')) {
    const status = Number(args[args.indexOf('--close-at-login') + 1]);
    send({ ev: 'close', status, logged_out: status === 401, reason: 'Connection Failure' });
    return;
  }
  // A stored login: keys go through the parent's store like the real library's do.
  await request('keys_set', { data: { 'pre-key': { 1: '{"k":1}', 2: '{"k":2}' }, session: { gone: null } } });
  const got = await request('keys_get', { type: 'pre-key', ids: ['1', '2', '3'] });
  if (got.data?.['1'] !== '{"k":1}' || got.data?.['3'] !== undefined) {
    send({ ev: 'close', status: 500, logged_out: false, reason: 'key store mismatch' });
    return;
  }
  send({ ev: 'open', jid: OWN, lid: '', push_name: 'Velmora' });
}

async function handle(req) {
  if (req.op.startsWith('send_') && dying()) return dieMidSend(req.id);
  switch (req.op) {
    case 'start':
      setImmediate(() => start(req).catch(() => {}));
      return {};
    case 'send_text':
      if (req.to === 'fake-emit@s.whatsapp.net') {
        process.stdout.write(req.text + '\n');
        return {};
      }
      if (req.to === 'fake-crash@s.whatsapp.net') process.exit(3);
      return { msg_id: `SENT-${++sent}`, timestamp: 1767225600 };
    case 'send_image':
    case 'send_document':
      return { msg_id: `SENT-${++sent}`, timestamp: 1767225600 };
    case 'presence':
      // A sidecar whose socket is slow to take a typing state: its answer never comes.
      if (req.to === 'fake-silent@s.whatsapp.net') return new Promise(() => {});
      return {};
    case 'download':
      return { data: Buffer.from(`media:${req.media?.direct_path}`).toString('base64') };
    case 'logout':
      setImmediate(() => send({ ev: 'close', status: 401, logged_out: true, reason: 'Intentional Logout' }));
      return {};
    case 'stop':
      return {};
    default:
      throw new Error(`unknown op ${req.op}`);
  }
}

const rl = createInterface({ input: process.stdin, crlfDelay: Infinity });
rl.on('line', async (line) => {
  if (recordFile) appendFileSync(recordFile, line + '\n');
  const req = JSON.parse(line);
  if (req.re !== undefined) {
    const w = waiting.get(req.re);
    waiting.delete(req.re);
    if (w) (req.ok ? w.resolve : w.reject)(req);
    return;
  }
  try {
    const result = await handle(req);
    send({ re: req.id, ok: true, ...result });
  } catch (err) {
    send({ re: req.id, ok: false, error: err.message });
  }
  if (req.op === 'stop') setImmediate(() => process.exit(0));
});
rl.on('close', () => process.exit(0));
send({ ev: 'ready', pid: process.pid });
