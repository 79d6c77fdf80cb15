// The real sidecar against the WhatsApp Web emulator (wa-bridge/emulator): the unmodified
// library over a loopback websocket, driven through the sidecar's JSON lines exactly as the C++
// parent drives it, with this file playing the parent (requests, answers to the key store
// requests, the credentials it keeps). The emulator plays the hotel's phone and the guests.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { createInterface } from 'node:readline';
import https from 'node:https';
import { fileURLToPath } from 'node:url';
import { MEDIA_TLS } from '../emulator/test-keys.mjs';

const EMULATOR = fileURLToPath(new URL('../emulator/server.mjs', import.meta.url));
const SIDECAR = fileURLToPath(new URL('../emulator/trusting-bridge.mjs', import.meta.url));
const WAIT_MS = 20000;
// EMULATOR_TEST_LOGS=1: verbose logs of both processes, printed at the end.
const LOGS = !!process.env.EMULATOR_TEST_LOGS;

const sha256 = (buf) => createHash('sha256').update(buf).digest('hex');
// A 1x1 PNG, so the library can also make its thumbnail.
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==',
  'base64',
);
const PDF = Buffer.from('%PDF-1.4\n% invoice of room 204\n%%EOF\n');

function lastLines(text, n = 40) {
  return text.split('\n').slice(-n).join('\n');
}

class EmulatorProcess {
  static async start() {
    const child = spawn(process.execPath, [EMULATOR, '--port', '0', ...(LOGS ? ['--verbose'] : [])], { stdio: ['ignore', 'pipe', 'pipe'] });
    const self = new EmulatorProcess(child);
    process.once('exit', () => child.kill());
    const line = await new Promise((resolve, reject) => {
      const rl = createInterface({ input: child.stdout });
      rl.once('line', resolve);
      child.once('exit', (code) => reject(new Error(`emulator exited (${code}): ${self.log}`)));
    });
    Object.assign(self, JSON.parse(line));
    return self;
  }

  constructor(child) {
    this.child = child;
    this.log = '';
    child.stderr.on('data', (d) => (this.log += d));
  }

  async call(method, path, body) {
    const res = await fetch(this.control + path, {
      method,
      headers: body ? { 'content-type': 'application/json' } : {},
      body: body ? JSON.stringify(body) : undefined,
    });
    return { status: res.status, body: await res.json() };
  }

  async ok(method, path, body) {
    const { status, body: out } = await this.call(method, path, body);
    assert.equal(status, 200, `${method} ${path}: ${JSON.stringify(out)}`);
    return out;
  }

  stop() {
    this.child.kill('SIGTERM');
  }
}

// The C++ parent's side of the sidecar protocol, with the key store kept in memory.
class Parent {
  constructor(wsUrl) {
    this.wsUrl = wsUrl;
    this.child = spawn(process.execPath, [SIDECAR], {
      stdio: ['pipe', 'pipe', 'pipe'],
      env: { PATH: process.env.PATH, HOME: process.env.HOME, WA_BRIDGE_LOG_LEVEL: LOGS ? 'debug' : 'warn' },
    });
    this.events = [];
    this.waiters = new Set();
    this.answers = new Map();
    this.keys = new Map();
    // The sent messages the parent keeps (msg_id -> base64 content), served to sent_get.
    this.sent = new Map();
    this.creds = null;
    // While set, key writes are parked unanswered and unapplied, as a parent that is stuck;
    // parked lists them.
    this.holdKeyWrites = false;
    this.parked = [];
    this.nextId = 1;
    this.log = '';
    this.child.stderr.on('data', (d) => (this.log += d));
    createInterface({ input: this.child.stdout }).on('line', (line) => this.onLine(line));
  }

  write(obj) {
    this.child.stdin.write(JSON.stringify(obj) + '\n');
  }

  onLine(line) {
    const msg = JSON.parse(line);
    if (msg.op === 'keys_get') {
      const data = {};
      for (const id of msg.ids) {
        const value = this.keys.get(`${msg.type}/${id}`);
        if (value !== undefined) data[id] = value;
      }
      return this.write({ re: msg.id, ok: true, data });
    }
    if (msg.op === 'keys_set') {
      if (this.holdKeyWrites) {
        this.parked.push(msg);
        for (const waiter of this.waiters) waiter();
        return;
      }
      for (const [type, entries] of Object.entries(msg.data)) {
        for (const [id, value] of Object.entries(entries)) {
          if (value === null) this.keys.delete(`${type}/${id}`);
          else this.keys.set(`${type}/${id}`, value);
        }
      }
      return this.write({ re: msg.id, ok: true });
    }
    if (msg.op === 'sent_get') {
      const message = this.sent.get(msg.msg_id);
      return this.write({ re: msg.id, ok: true, ...(message ? { message } : {}) });
    }
    if (msg.re !== undefined) {
      if (msg.ok && msg.msg_id && msg.message) this.sent.set(msg.msg_id, msg.message);
      const answer = this.answers.get(msg.re);
      this.answers.delete(msg.re);
      return answer?.(msg);
    }
    if (msg.ev === 'creds') this.creds = msg.creds;
    this.events.push(msg);
    for (const waiter of this.waiters) waiter();
  }

  async request(op, fields = {}) {
    const res = await this.answer(op, fields);
    assert.equal(res.ok, true, `${op}: ${res.error}`);
    return res;
  }

  // The sidecar's answer to a request, whether ok or not.
  answer(op, fields = {}) {
    const id = this.nextId++;
    const answer = new Promise((resolve) => this.answers.set(id, resolve));
    this.write({ id, op, ...fields });
    return answer;
  }

  start(creds = this.creds) {
    // Media only from the emulator's upload host, as the assistant's tests set WA_MEDIA_HOSTS.
    return this.request('start', { creds, ws_url: this.wsUrl, media_hosts: mediaHosts });
  }

  // The first event from index `from` on that matches.
  async waitFor(pred, from = 0, what = 'event') {
    let hit;
    await this.until(() => (hit = this.events.slice(from).find(pred)) !== undefined, what);
    return hit;
  }

  // Resolves once a condition on this parent holds (checked on every line it reads).
  until(pred, what) {
    return new Promise((resolve, reject) => {
      const check = () => {
        if (!pred()) return false;
        this.waiters.delete(check);
        clearTimeout(timer);
        resolve();
        return true;
      };
      const timer = setTimeout(() => {
        this.waiters.delete(check);
        reject(new Error(`no ${what} within ${WAIT_MS} ms; sidecar log:\n${lastLines(this.log)}`));
      }, WAIT_MS);
      if (!check()) this.waiters.add(check);
    });
  }

  stop() {
    this.child.stdin.end();
  }

  exited() {
    return new Promise((resolve) => (this.child.exitCode !== null ? resolve() : this.child.once('exit', resolve)));
  }
}

// A new sidecar process in place of the running one, with the credentials and keys the parent
// kept. `crash`: the old one is killed outright (nothing it had in hand is finished), else it is
// stopped as the parent stops it. Resolves with the outcome of the new one's login.
async function restartSidecar({ crash = false } = {}) {
  const old = parent;
  if (crash) old.child.kill('SIGKILL');
  else await old.request('stop');
  await old.exited();
  parent = new Parent(emu.ws);
  parent.creds = old.creds;
  parent.keys = old.keys;
  parent.sent = old.sent;
  await parent.waitFor((e) => e.ev === 'ready', 0, 'ready');
  return reconnect();
}

let emu;
let parent;
let mediaHosts = [];

before(async () => {
  emu = await EmulatorProcess.start();
  mediaHosts = [new URL((await emu.ok('GET', '/emu/state')).media.upload).host];
  parent = new Parent(emu.ws);
  await parent.waitFor((e) => e.ev === 'ready', 0, 'ready');
});

after(() => {
  if (LOGS) process.stderr.write(`--- emulator\n${emu?.log}\n--- sidecar\n${parent?.log}\n`);
  parent?.stop();
  emu?.stop();
});

// Reconnects with the stored credentials; resolves with the outcome, the open or close event.
async function reconnect() {
  const from = parent.events.length;
  await parent.start();
  return parent.waitFor((e) => e.ev === 'open' || e.ev === 'close', from, 'open');
}

async function guestSays(guest, body) {
  const from = parent.events.length;
  const { id } = await emu.ok('POST', '/emu/send', { from: guest, ...body });
  return parent.waitFor((e) => e.ev === 'message' && e.id === id, from, `message ${id}`);
}

// The status of a GET to one of the emulator's media hosts, trusting its test certificate.
function httpsStatus(url) {
  return new Promise((resolve, reject) => {
    https
      .get(url, { ca: MEDIA_TLS.cert }, (res) => {
        res.resume();
        resolve(res.statusCode);
      })
      .on('error', reject);
  });
}

async function pollState(pred, what) {
  for (let i = 0; i < 100; i++) {
    const st = await emu.ok('GET', '/emu/state');
    if (pred(st)) return st;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`emulator state never showed ${what}`);
}

async function inboxEntry(phone, id) {
  for (let i = 0; i < 100; i++) {
    const entry = (await emu.ok('GET', `/emu/inbox?phone=${phone}`)).find((e) => e.id === id);
    if (entry) return entry;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`message ${id} never reached ${phone}; emulator log:\n${lastLines(emu.log)}`);
}

test('linking by QR: pair, restart, log in with the stored credentials', async () => {
  await parent.start(null);
  const { code } = await parent.waitFor((e) => e.ev === 'qr', 0, 'qr');
  const [ref, noise, identity, adv] = code.split('#')[1].split(',');
  assert.ok(ref && noise && identity && adv);
  const offered = await emu.ok('GET', '/emu/state');
  assert.equal(offered.paired, false);
  assert.equal(offered.qr, ref);

  // The phone refuses codes that were not offered on this connection.
  for (const bad of ['not a code', code.replace(ref, `${ref}x`), code.replace(noise, identity)]) {
    const { status } = await emu.call('POST', '/emu/scan', { code: bad });
    assert.equal(status, 400, bad);
  }
  assert.equal((await emu.ok('GET', '/emu/state')).paired, false);

  const { device_jid } = await emu.ok('POST', '/emu/scan', { code });
  assert.match(device_jid, new RegExp(`^${emu.hotel}:\\d+@s\\.whatsapp\\.net$`));
  const paired = await parent.waitFor((e) => e.ev === 'paired', 0, 'paired');
  assert.equal(paired.jid, device_jid);
  assert.match(paired.lid, /^\d+:\d+@lid$/);
  const closed = await parent.waitFor((e) => e.ev === 'close', 0, 'close after pairing');
  assert.equal(closed.status, 515);
  assert.equal(closed.logged_out, false);
  assert.equal(JSON.parse(parent.creds).me.id, device_jid);

  const open = await reconnect();
  assert.equal(open.ev, 'open');
  assert.equal(open.jid, device_jid);
  assert.equal(open.lid, paired.lid);
  // The initial history from the phone ends the first sync: the counter that lets later logins
  // skip the wait is stored with the credentials.
  await parent.waitFor((e) => e.ev === 'creds' && JSON.parse(e.creds).accountSyncCounter === 1, 0, 'sync counter');
  const { paired: p, connected, qr, device_jid: linked } = await emu.ok('GET', '/emu/state');
  assert.deepEqual({ p, connected, qr, linked }, { p: true, connected: true, qr: '', linked: device_jid });
});

test('a guest writes, the assistant types and answers quoting the guest', async () => {
  const phone = '628123450001';
  await emu.ok('POST', '/emu/guests', { phone, push_name: 'Budi', address_by: 'pn' });
  const msg = await guestSays(phone, { text: 'Halo, kamar masih ada?' });
  assert.equal(msg.chat, `${phone}@s.whatsapp.net`);
  assert.equal(msg.sender, msg.chat);
  assert.equal(msg.from_me, false);
  assert.equal(msg.push_name, 'Budi');
  assert.equal(msg.conversation, 'Halo, kamar masih ada?');
  assert.equal(msg.upsert, 'notify');

  await parent.request('presence', { to: msg.chat, state: 'composing' });
  const sent = await parent.request('send_text', { to: msg.chat, text: 'Masih, kak.', quote: { id: msg.id, text: msg.conversation } });
  const entry = await inboxEntry(phone, sent.msg_id);
  assert.equal(entry.kind, 'text');
  assert.equal(entry.text, 'Masih, kak.');
  assert.equal(entry.quoted_id, msg.id);
  assert.equal(entry.error, undefined);
  assert.equal(entry.phone_copy, true, 'the hotel phone got its copy of the reply');
  assert.deepEqual((await emu.ok('GET', `/emu/presence?phone=${phone}`)).map((p) => p.state), ['composing']);

  // A second exchange runs on the sessions the first one set up.
  const again = await guestSays(phone, { text: 'Oke, saya pesan.' });
  const reply = await parent.request('send_text', { to: again.chat, text: 'Baik.' });
  assert.equal((await inboxEntry(phone, reply.msg_id)).text, 'Baik.');
});

test('staff writing on the hotel phone reach the assistant as its own messages', async () => {
  // In a LID chat the server names the hotel's own number in sender_pn; the library then maps
  // the guest's LID to the hotel's number, so the guest's number cannot be learnt from this
  // message and must never come out as the hotel's.
  const cases = [
    { phone: '628123450002', address_by: 'pn', chat: (g) => `${g.phone}@s.whatsapp.net`, senderPn: false },
    { phone: '628123450007', address_by: 'lid', chat: (g) => g.lid, senderPn: true },
  ];
  for (const c of cases) {
    const guest = await emu.ok('POST', '/emu/guests', { phone: c.phone, push_name: 'Sari', address_by: c.address_by });
    const from = parent.events.length;
    const sent = await emu.ok('POST', '/emu/phone/send', { to: c.phone, text: `Sudah kami proses (${c.address_by})` });
    assert.equal(sent.sender_pn, c.senderPn ? `${emu.hotel}@s.whatsapp.net` : undefined, c.address_by);
    const msg = await parent.waitFor((e) => e.ev === 'message' && e.id === sent.id, from, 'staff message');
    assert.equal(msg.from_me, true, c.address_by);
    assert.equal(msg.chat, c.chat(guest), c.address_by);
    assert.equal(msg.sender_alt, '', c.address_by);
    assert.equal(msg.sender, JSON.parse(parent.creds).me.id, c.address_by);
    assert.equal(msg.conversation, `Sudah kami proses (${c.address_by})`);
  }
});

test('guests addressed by LID, with and without their number', async () => {
  const cases = [
    { phone: '628123450003', address_by: 'lid', showsNumber: true },
    { phone: '628123450004', address_by: 'lid-no-pn', showsNumber: false },
  ];
  for (const c of cases) {
    const { lid } = await emu.ok('POST', '/emu/guests', { phone: c.phone, push_name: 'Tamu', address_by: c.address_by });
    const msg = await guestSays(c.phone, { text: `dari ${c.address_by}` });
    assert.equal(msg.chat, lid, c.address_by);
    assert.equal(msg.sender_alt, c.showsNumber ? `${c.phone}@s.whatsapp.net` : '', c.address_by);
    assert.equal(msg.conversation, `dari ${c.address_by}`);
    const sent = await parent.request('send_text', { to: msg.chat, text: `balasan ${c.address_by}` });
    const entry = await inboxEntry(c.phone, sent.msg_id);
    assert.equal(entry.text, `balasan ${c.address_by}`, c.address_by);
    assert.equal(entry.error, undefined, c.address_by);
  }
});

test('images and documents in both directions, hashes and MACs checked', async () => {
  const phone = '628123450005';
  await emu.ok('POST', '/emu/guests', { phone, push_name: 'Dewi', address_by: 'pn' });
  const cases = [
    { kind: 'image', data: PNG, mime: 'image/png', caption: 'foto kamar', op: 'send_image' },
    { kind: 'document', data: PDF, mime: 'application/pdf', caption: 'bukti bayar', file_name: 'bukti.pdf', op: 'send_document' },
  ];
  for (const c of cases) {
    const media = { data_base64: c.data.toString('base64'), mime: c.mime, caption: c.caption, file_name: c.file_name };
    const msg = await guestSays(phone, { [c.kind]: media });
    const got = msg[c.kind];
    assert.equal(msg.kind, `${c.kind}Message`);
    assert.equal(got.caption, c.caption);
    if (c.file_name) assert.equal(got.file_name, c.file_name);
    assert.match(got.media.url, /^https:\/\/127\.0\.0\.1:\d+\//);
    const { data } = await parent.request('download', {
      media: { type: c.kind, url: got.media.url, direct_path: got.media.direct_path, media_key: got.media.media_key },
      max_bytes: 1 << 20,
    });
    assert.deepEqual(Buffer.from(data, 'base64'), c.data, `${c.kind} downloaded`);

    const sent = await parent.request(c.op, {
      to: msg.chat,
      data: c.data.toString('base64'),
      mimetype: c.mime,
      caption: c.caption,
      file_name: c.file_name,
    });
    const entry = await inboxEntry(phone, sent.msg_id);
    assert.equal(entry.error, undefined, `${c.kind}: ${entry.error}`);
    assert.equal(entry.kind, c.kind);
    assert.equal(entry.sha256, sha256(c.data));
    assert.equal(entry.caption, c.caption);
    assert.equal(entry.mime, c.mime);
    if (c.file_name) assert.equal(entry.file_name, c.file_name);
  }
});

test('a dropped connection: what arrives meanwhile comes as offline messages on reconnect', async () => {
  const phone = '628123450006';
  await emu.ok('POST', '/emu/guests', { phone, push_name: 'Andi', address_by: 'pn' });
  let from = parent.events.length;
  await emu.ok('POST', '/emu/drop');
  const closed = await parent.waitFor((e) => e.ev === 'close', from, 'close');
  assert.equal(closed.status, 428);
  assert.equal(closed.logged_out, false);
  assert.equal((await emu.ok('GET', '/emu/state')).connected, false);

  const ids = [];
  for (const text of ['pesan pertama', 'pesan kedua']) ids.push((await emu.ok('POST', '/emu/send', { from: phone, text })).id);
  from = parent.events.length;
  assert.equal((await reconnect()).ev, 'open');
  const first = await parent.waitFor((e) => e.ev === 'message' && e.id === ids[0], from, 'first offline message');
  const second = await parent.waitFor((e) => e.ev === 'message' && e.id === ids[1], from, 'second offline message');
  assert.deepEqual([first.conversation, second.conversation], ['pesan pertama', 'pesan kedua']);
  assert.deepEqual([first.upsert, second.upsert], ['append', 'append']);
  assert.ok(parent.events.indexOf(first) < parent.events.indexOf(second));
});

test('the server restarts or replaces the connection', async () => {
  const cases = [
    { action: '/emu/restart', status: 515 },
    { action: '/emu/replace', status: 440 },
  ];
  for (const c of cases) {
    const from = parent.events.length;
    await emu.ok('POST', c.action);
    const closed = await parent.waitFor((e) => e.ev === 'close', from, `close after ${c.action}`);
    assert.equal(closed.status, c.status, c.action);
    assert.equal(closed.logged_out, false, c.action);
    assert.equal((await reconnect()).ev, 'open', `login after ${c.action}`);
  }
});

test('control requests: unknown fields and impossible options are refused', async () => {
  const phone = '628123450010';
  await emu.ok('POST', '/emu/guests', { phone, push_name: 'Lina', address_by: 'pn' });
  const { media } = await emu.ok('GET', '/emu/state');
  const png = { data_base64: PNG.toString('base64') };
  const cases = [
    { path: '/emu/send', body: { from: phone, text: 'x', colour: 'red' }, status: 400 },
    { path: '/emu/send', body: { from: phone, text: 'x', image: png }, status: 400 },
    { path: '/emu/send', body: { from: phone }, status: 400 },
    { path: '/emu/send', body: { from: phone, image: { ...png, width: 1 } }, status: 400 },
    { path: '/emu/send', body: { from: phone, text: 'x', url: media.download_elsewhere }, status: 400 },
    { path: '/emu/send', body: { from: phone, image: png, url: 'https://127.0.0.1:1' }, status: 400 },
    { path: '/emu/send', body: { from: phone, text: 'x', edit_of: 'NEVER-SENT' }, status: 404 },
    { path: '/emu/phone/send', body: { to: phone, text: 'x', from: phone }, status: 400 },
    { path: '/emu/retry', body: { phone, id: 'NEVER-SENT' }, status: 404 },
    { path: '/emu/retry', body: { phone, id: 'x', count: 2 }, status: 400 },
    { path: '/emu/reject-next', body: { phone, code: 463, times: 2 }, status: 400 },
    { path: '/emu/upgrade-fail', body: { status: 200, count: 1 }, status: 400 },
    { path: '/emu/drop', body: { now: true }, status: 400 },
  ];
  for (const c of cases) {
    const { status, body } = await emu.call('POST', c.path, c.body);
    assert.equal(status, c.status, `${c.path} ${JSON.stringify(c.body)}: ${JSON.stringify(body)}`);
  }
  assert.deepEqual(await emu.ok('GET', `/emu/inbox?phone=${phone}`), []);
});

test('a guest sends every kind a phone sends; media may name another download host', async () => {
  const phone = '628123450011';
  await emu.ok('POST', '/emu/guests', { phone, push_name: 'Yudi', address_by: 'lid' });
  const OGG = Buffer.from('OggS\0voice note of a guest');
  const WEBP = Buffer.from('RIFF\x10\0\0\0WEBPVP8 sticker');
  const MP4 = Buffer.from('\0\0\0\x18ftypmp42 video of the lobby');
  const cases = [
    { body: { audio: { data_base64: OGG.toString('base64'), seconds: 4, ptt: true } }, kind: 'audioMessage' },
    { body: { audio: { data_base64: OGG.toString('base64'), mime: 'audio/mpeg', seconds: 61 } }, kind: 'audioMessage' },
    { body: { video: { data_base64: MP4.toString('base64'), caption: 'lobi', seconds: 3 } }, kind: 'videoMessage' },
    { body: { sticker: { data_base64: WEBP.toString('base64') } }, kind: 'stickerMessage' },
    { body: { location: { lat: -8.5069, lng: 115.2625, name: 'Ubud' } }, kind: 'locationMessage' },
    { body: { contact: { name: 'Pak Made', phone: '628129876543' } }, kind: 'contactMessage' },
  ];
  for (const c of cases) {
    const from = parent.events.length;
    const sent = await emu.ok('POST', '/emu/send', { from: phone, ...c.body });
    assert.equal(sent.kind, Object.keys(c.body)[0]);
    assert.match(sent.sender_pn, new RegExp(`^${phone}@`));
    const msg = await parent.waitFor((e) => e.ev === 'message' && e.id === sent.id, from, c.kind);
    assert.equal(msg.kind, c.kind, JSON.stringify(c.body).slice(0, 60));
    // Video and audio come as records of their own, their files downloadable with their keys;
    // stickers, locations and contacts are named only.
    const [field, payload] = Object.entries(c.body)[0];
    if (field === 'video' || field === 'audio') {
      const rec = msg[field];
      if (field === 'video') assert.equal(rec.caption, payload.caption);
      else assert.deepEqual([rec.seconds, rec.ptt], [payload.seconds, !!payload.ptt]);
      const ref = { type: field, url: rec.media.url, direct_path: rec.media.direct_path, media_key: rec.media.media_key };
      const { data } = await parent.request('download', { media: ref, max_bytes: 1 << 20 });
      assert.equal(data, payload.data_base64, `${field} downloaded`);
    } else {
      assert.equal(msg.other_kind, c.kind);
    }
  }

  // An image whose url names the second download host: only that host has the file, and it
  // is not a media host the sidecar was given, so the download is refused without a request.
  const { media } = await emu.ok('GET', '/emu/state');
  const from = parent.events.length;
  const sent = await emu.ok('POST', '/emu/send', { from: phone, image: { data_base64: PNG.toString('base64') }, url: media.download_elsewhere });
  assert.ok(sent.url.startsWith(`${media.download_elsewhere}/`), sent.url);
  const msg = await parent.waitFor((e) => e.ev === 'message' && e.id === sent.id, from, 'image elsewhere');
  assert.equal(msg.image.media.url, sent.url);
  const ref = { type: 'image', url: msg.image.media.url, direct_path: msg.image.media.direct_path, media_key: msg.image.media.media_key };
  await assert.rejects(parent.request('download', { media: ref, max_bytes: 1 << 20 }), /bukan host media WhatsApp/);
  assert.equal((await emu.ok('GET', '/emu/state')).media.downloads.download_elsewhere, 0, 'the second host was asked');
  assert.equal(await httpsStatus(media.upload + msg.image.media.direct_path), 404, 'the upload host does not have it');
  assert.equal(await httpsStatus(media.download_elsewhere + msg.image.media.direct_path), 200);
});

test('a guest edits a message: handed on once as the new text, naming the edited message', async () => {
  const phone = '628123450012';
  await emu.ok('POST', '/emu/guests', { phone, push_name: 'Eka', address_by: 'pn' });
  const first = await guestSays(phone, { text: 'kamar 12' });
  const from = parent.events.length;
  const edit = await emu.ok('POST', '/emu/send', { from: phone, text: 'kamar 21', edit_of: first.id });
  assert.equal(edit.edit_of, first.id);
  assert.equal(edit.kind, 'text');
  const after = await guestSays(phone, { text: 'terima kasih' });
  const messages = parent.events.slice(from).filter((e) => e.ev === 'message');
  assert.deepEqual(
    messages.map((e) => [e.id, e.kind, e.extended_text?.text ?? e.conversation, e.edit_of]),
    [
      [edit.id, 'extendedTextMessage', 'kamar 21', first.id],
      [after.id, 'conversation', 'terima kasih', undefined],
    ],
  );
});

test('read receipts: the guest phone gets one receipt of type read naming every message', async () => {
  const cases = [
    { phone: '628123450026', address_by: 'pn' },
    { phone: '628123450027', address_by: 'lid' },
  ];
  for (const c of cases) {
    await emu.ok('POST', '/emu/guests', { phone: c.phone, push_name: 'Wayan', address_by: c.address_by });
    const one = await guestSays(c.phone, { text: 'halo' });
    const two = await guestSays(c.phone, { text: 'ada kamar kosong?' });
    assert.deepEqual(await parent.request('read', { keys: [one, two].map((m) => ({ chat: m.chat, id: m.id })) }), {
      re: parent.nextId - 1,
      ok: true,
    });
    let reads = [];
    for (let i = 0; i < 100 && !reads.length; i++) {
      reads = (await emu.ok('GET', `/emu/receipts?phone=${c.phone}`)).filter((r) => r.type === 'read');
      if (!reads.length) await new Promise((r) => setTimeout(r, 50));
    }
    assert.deepEqual(reads.map((r) => r.ids), [[one.id, two.id]], c.address_by);
  }
  const none = await parent.answer('read', { keys: [] });
  assert.equal(none.ok, false);
});

test('a message the assistant cannot decrypt: it asks the phone, which sends it again', async () => {
  const cases = [
    { phone: '628123450013', address_by: 'pn', warm: false },
    { phone: '628123450014', address_by: 'lid', warm: true },
  ];
  for (const c of cases) {
    await emu.ok('POST', '/emu/guests', { phone: c.phone, push_name: 'Nyoman', address_by: c.address_by });
    // warm: the assistant has answered the guest, so the guest's phone sends a plain "msg" on
    // the running session instead of a first "pkmsg".
    if (c.warm) {
      const hello = await guestSays(c.phone, { text: 'halo' });
      const reply = await parent.request('send_text', { to: hello.chat, text: 'Halo juga' });
      await inboxEntry(c.phone, reply.msg_id);
    }
    const from = parent.events.length;
    const sent = await emu.ok('POST', '/emu/send', { from: c.phone, text: 'jam check-out?', undecryptable: true });
    assert.equal(sent.undecryptable, true);
    const msg = await parent.waitFor((e) => e.ev === 'message' && e.id === sent.id, from, `resent ${sent.id}`);
    assert.equal(msg.conversation, 'jam check-out?', c.address_by);
    const retries = await emu.ok('GET', `/emu/retries?phone=${c.phone}`);
    assert.deepEqual(retries.map((r) => [r.id, r.count]), [[sent.id, 1]], c.address_by);
    assert.equal(parent.events.slice(from).filter((e) => e.ev === 'message' && e.id === sent.id).length, 1);
  }
});

test('a guest phone asks for a message again: resent by the sidecar, after its restart from the parent copy', async () => {
  const phone = '628123450015';
  await emu.ok('POST', '/emu/guests', { phone, push_name: 'Komang', address_by: 'lid' });
  const msg = await guestSays(phone, { text: 'minta nomor wifi' });
  const sent = await parent.request('send_text', { to: msg.chat, text: 'Wifi: velmora-tamu' });
  await inboxEntry(phone, sent.msg_id);

  const retried = await emu.ok('POST', '/emu/retry', { phone, id: sent.msg_id });
  assert.deepEqual(retried, { id: sent.msg_id, resent: true, acked: true });
  const copies = (await emu.ok('GET', `/emu/inbox?phone=${phone}`)).filter((e) => e.id === sent.msg_id);
  assert.deepEqual(copies.map((e) => [e.text, e.resent, e.error]), [
    ['Wifi: velmora-tamu', undefined, undefined],
    ['Wifi: velmora-tamu', true, undefined],
  ]);

  // A new sidecar process remembers no earlier sends: the library's getMessage asks the parent,
  // which kept the content from the send's answer, and the copy is readable.
  assert.ok(parent.sent.has(sent.msg_id), 'the send answered its content');
  assert.equal((await restartSidecar()).ev, 'open');
  assert.deepEqual(await emu.ok('POST', '/emu/retry', { phone, id: sent.msg_id, wait_ms: 5000 }), {
    id: sent.msg_id,
    resent: true,
    acked: true,
  });
  const after = (await emu.ok('GET', `/emu/inbox?phone=${phone}`)).filter((e) => e.id === sent.msg_id);
  assert.deepEqual(after.slice(2).map((e) => [e.text, e.resent, e.error]), [['Wifi: velmora-tamu', true, undefined]]);

  // Neither the new process nor the parent knows it: nothing is resent.
  parent.sent.clear();
  assert.equal((await restartSidecar()).ev, 'open');
  assert.deepEqual(await emu.ok('POST', '/emu/retry', { phone, id: sent.msg_id, wait_ms: 5000 }), {
    id: sent.msg_id,
    resent: false,
    acked: true,
  });
});

// The send waits for the server's ack: a refused message fails its send with the server's code
// (the parent never takes it for sent), and the library's own report follows as send_error.
test('the server refuses a message with an error code; the send fails with it', async () => {
  const phone = '628123450016';
  await emu.ok('POST', '/emu/guests', { phone, push_name: 'Wayan', address_by: 'pn' });
  const msg = await guestSays(phone, { text: 'halo' });
  for (const code of [463, 479]) {
    assert.deepEqual(await emu.ok('POST', '/emu/reject-next', { phone, code }), { phone, code });
    const from = parent.events.length;
    const refused = await parent.answer('send_text', { to: msg.chat, text: `ditolak ${code}` });
    assert.equal(refused.ok, false);
    assert.equal(refused.code, code);
    assert.equal(refused.error, `pesan ditolak server WhatsApp (kode ${code})`);
    const report = await parent.waitFor((e) => e.ev === 'send_error', from, `send_error ${code}`);
    assert.equal(report.code, String(code));
    // Only the next message is refused; a message taken says so.
    const next = await parent.request('send_text', { to: msg.chat, text: `sesudah ${code}` });
    assert.equal(next.acked, true);
    assert.equal((await inboxEntry(phone, next.msg_id)).text, `sesudah ${code}`);
    const inbox = await emu.ok('GET', `/emu/inbox?phone=${phone}`);
    assert.equal(inbox.some((e) => e.id === report.id), false, `refused ${code} was not delivered`);
  }
});

test('websocket upgrades refused with an HTTP status', async () => {
  for (const status of [503, 429]) {
    assert.deepEqual(await emu.ok('POST', '/emu/upgrade-fail', { status, count: 2 }), { status, count: 2 });
    const from = parent.events.length;
    await emu.ok('POST', '/emu/drop');
    await parent.waitFor((e) => e.ev === 'close', from, 'close');
    for (let i = 0; i < 2; i++) {
      const refused = await reconnect();
      assert.equal(refused.ev, 'close', `attempt ${i + 1} with ${status}`);
      assert.equal(refused.status, status);
      assert.equal(refused.logged_out, false);
    }
    assert.equal((await reconnect()).ev, 'open', `after two refusals with ${status}`);
  }
});

test('delivery is at least once: a message not acknowledged comes again at the next login', async () => {
  const phone = '628123450017';
  await emu.ok('POST', '/emu/guests', { phone, push_name: 'Putu', address_by: 'pn' });
  await guestSays(phone, { text: 'halo' });

  // The sidecar reads the message but is killed before it can acknowledge it: its key writes
  // for it never come back, so the library is still inside the message when it dies.
  parent.holdKeyWrites = true;
  const { id } = await emu.ok('POST', '/emu/send', { from: phone, text: 'pesan yang belum diakui' });
  await parent.until(() => parent.parked.length > 0, 'key write for the message');
  assert.equal((await emu.ok('GET', '/emu/state')).unacked, 1);
  assert.equal((await restartSidecar({ crash: true })).ev, 'open');
  const again = await parent.waitFor((e) => e.ev === 'message' && e.id === id, 0, 'the message again');
  assert.equal(again.conversation, 'pesan yang belum diakui');
  assert.equal(again.upsert, 'append');

  // Acknowledged now: the next login does not bring it again. The guest's next message comes
  // after anything the server delivers again, so seeing it first settles the question.
  await pollState((st) => st.unacked === 0, 'nothing unacknowledged');
  assert.equal((await restartSidecar()).ev, 'open');
  const next = await guestSays(phone, { text: 'pesan berikutnya' });
  assert.deepEqual(
    parent.events.filter((e) => e.ev === 'message').map((e) => e.id),
    [next.id],
  );
});

test('unlinking on the phone logs the device out for good', async () => {
  let from = parent.events.length;
  await emu.ok('POST', '/emu/unlink');
  const closed = await parent.waitFor((e) => e.ev === 'close', from, 'close after unlink');
  assert.equal(closed.status, 401);
  assert.equal(closed.logged_out, true);
  assert.equal((await emu.ok('GET', '/emu/state')).paired, false);

  from = parent.events.length;
  const again = await reconnect();
  assert.equal(again.ev, 'close');
  assert.equal(again.status, 401);
  assert.equal((await emu.call('POST', '/emu/send', { from: '628123450001', text: 'halo?' })).status, 409);
});
