// The real sidecar against the WhatsApp Web emulator (wa-bridge/emulator): the unmodified
// library over a loopback websocket, driven through the sidecar's JSON lines exactly as the C++
// parent drives it, with this file playing the parent (requests, answers to the key store
// requests, the credentials it keeps). The emulator plays the hotel's phone and the guests.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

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
    this.creds = null;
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
      for (const [type, entries] of Object.entries(msg.data)) {
        for (const [id, value] of Object.entries(entries)) {
          if (value === null) this.keys.delete(`${type}/${id}`);
          else this.keys.set(`${type}/${id}`, value);
        }
      }
      return this.write({ re: msg.id, ok: true });
    }
    if (msg.re !== undefined) {
      const answer = this.answers.get(msg.re);
      this.answers.delete(msg.re);
      return answer?.(msg);
    }
    if (msg.ev === 'creds') this.creds = msg.creds;
    this.events.push(msg);
    for (const waiter of this.waiters) waiter();
  }

  async request(op, fields = {}) {
    const id = this.nextId++;
    const answer = new Promise((resolve) => this.answers.set(id, resolve));
    this.write({ id, op, ...fields });
    const res = await answer;
    assert.equal(res.ok, true, `${op}: ${res.error}`);
    return res;
  }

  start(creds = this.creds) {
    return this.request('start', { creds, ws_url: this.wsUrl });
  }

  // The first event from index `from` on that matches.
  waitFor(pred, from = 0, what = 'event') {
    return new Promise((resolve, reject) => {
      const check = () => {
        const hit = this.events.slice(from).find(pred);
        if (!hit) return false;
        this.waiters.delete(check);
        clearTimeout(timer);
        resolve(hit);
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
}

let emu;
let parent;

before(async () => {
  emu = await EmulatorProcess.start();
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
  assert.deepEqual(await emu.ok('GET', '/emu/state'), { paired: true, connected: true, qr: '', device_jid });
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
  const cases = [
    { phone: '628123450002', address_by: 'pn', chat: (g) => `${g.phone}@s.whatsapp.net`, alt: () => '' },
    { phone: '628123450007', address_by: 'lid', chat: (g) => g.lid, alt: (g) => `${g.phone}@s.whatsapp.net` },
  ];
  for (const c of cases) {
    const guest = await emu.ok('POST', '/emu/guests', { phone: c.phone, push_name: 'Sari', address_by: c.address_by });
    const from = parent.events.length;
    const { id } = await emu.ok('POST', '/emu/phone/send', { to: c.phone, text: `Sudah kami proses (${c.address_by})` });
    const msg = await parent.waitFor((e) => e.ev === 'message' && e.id === id, from, 'staff message');
    assert.equal(msg.from_me, true, c.address_by);
    assert.equal(msg.chat, c.chat(guest), c.address_by);
    assert.equal(msg.sender_alt, c.alt(guest), c.address_by);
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
