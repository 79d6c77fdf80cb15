// Load driver for the assembled assistant (the velmora-bot binary) on its two WhatsApp paths:
//
//   wa   WA_BACKEND=whatsapp: the real sidecar (wa-bridge/bridge.mjs through the emulator's
//        trusting entry) and the unmodified Baileys library, against the loopback WhatsApp Web
//        server of wa-bridge/emulator/. Guests write with POST /emu/send; an answer counts when it
//        reached the guest's emulated phone (the `at_ms` of its /emu/inbox record).
//   sim  WA_BACKEND=simulator: the in-process simulator. Guests write with POST /sim/inbound; an
//        answer counts when the simulator recorded the send (the `at_ms` of its /sim/outbox item).
//
// Per message the time is from just before the guest's send request to the answer's time stamp,
// nothing subtracted: the rule answer's fixed 0.8 s typing pause is in every figure. Run by
// `bench/run.sh wa`, which builds the binaries and starts the private MariaDB; see bench/README.md.
//
// Runs, each on a fresh velmora-bot (the wa path keeps one emulator and one session file, so the
// device is paired once and later starts use the stored login):
//   latency     N guests (default 100), each a first contact ("halo") and then M-1 rule-answered
//               texts, a think time of T ms on average (0.5-1.5 T) between them; pacing off
//               (WA_SEND_PACING=0) so that the figure is the path's own and not the pacer's queue
//   paced       the same guests in a closed loop (next text as soon as the answer arrived) with the
//               pacer at its defaults: messages per second at the pacer's ceiling
//   ceiling     closed loop with WA_SEND_PACING=0 and PIPELINE_PAUSES=0: what the path can carry
// RSS (VmRSS, VmHWM from /proc) of velmora-bot and of its sidecar is sampled every 100 ms.

import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync, createWriteStream, existsSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const wallMs = () => performance.timeOrigin + performance.now();

function parseArgs(argv) {
  const opt = {
    bot: join(root, 'build-bench/velmora-bot'),
    standin: join(root, 'build-bench/tools/panel-standin/velmora-panel-standin'),
    paths: ['sim', 'wa'],
    runs: ['latency', 'paced', 'ceiling'],
    guests: 100,
    messages: 6,
    thinkMs: 5000,
    closedSeconds: 20,
    texts: ['wifi', 'parkir', 'sarapan'],
    keep: false,
    extraEnv: {},
  };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const v = () => argv[++i];
    if (a === '--bot') opt.bot = v();
    else if (a === '--standin') opt.standin = v();
    else if (a === '--paths') opt.paths = v().split(',');
    else if (a === '--runs') opt.runs = v().split(',');
    else if (a === '--guests') opt.guests = Number(v());
    else if (a === '--messages') opt.messages = Number(v());
    else if (a === '--think-ms') opt.thinkMs = Number(v());
    else if (a === '--closed-seconds') opt.closedSeconds = Number(v());
    else if (a === '--texts') opt.texts = v().split(',');
    else if (a === '--keep') opt.keep = true;
    else if (a === '--env') {
      const [k, ...rest] = v().split('=');
      opt.extraEnv[k] = rest.join('=');
    } else throw new Error(`unknown argument ${a}`);
  }
  opt.dbPort = process.env.VELMORA_BENCH_DB_PORT;
  opt.dbName = process.env.VELMORA_BENCH_DB_NAME || 'hotel_management_panel';
  if (!opt.dbPort) throw new Error('VELMORA_BENCH_DB_PORT is not set (run through bench/run.sh wa)');
  return opt;
}

function freePort() {
  return new Promise((ok, fail) => {
    const s = createServer();
    s.once('error', fail);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => ok(port));
    });
  });
}

async function until(what, fn, timeoutMs = 60000, everyMs = 100) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn().catch(() => undefined);
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(everyMs);
  }
}

async function http(method, url, body, headers = {}) {
  // A kept-alive connection the server closed just as it was reused fails the request before
  // the server saw it: a read is tried again.
  for (let attempt = 1; ; attempt++) {
    try {
      return await httpOnce(method, url, body, headers);
    } catch (err) {
      if (method !== 'GET' || attempt >= 3 || !(err instanceof TypeError)) throw err;
    }
  }
}

async function httpOnce(method, url, body, headers) {
  const res = await fetch(url, {
    method,
    headers: body === undefined ? headers : { 'content-type': 'application/json', ...headers },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  let json;
  try {
    json = JSON.parse(text);
  } catch {
    json = undefined;
  }
  if (!res.ok) throw new Error(`${method} ${url}: ${res.status} ${text.slice(0, 200)}`);
  return json;
}

// ---------------------------------------------------------------------------------------------
// Memory

function status(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/status`, 'utf8');
    const kb = (k) => Number((text.match(new RegExp(`^${k}:\\s+(\\d+)`, 'm')) || [])[1] || 0);
    return { rss: kb('VmRSS') / 1024, hwm: kb('VmHWM') / 1024 };
  } catch {
    return undefined;
  }
}

function childrenOf(pid) {
  const out = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(fields[1]) === pid) out.push(Number(name));
    } catch {
      // gone
    }
  }
  return out;
}

class MemorySampler {
  constructor(botPid) {
    this.botPid = botPid;
    this.peak = { bot: 0, sidecar: 0, sum: 0 };
    this.timer = null;
  }
  sidecarPid() {
    if (!this.sidecar || !status(this.sidecar)) this.sidecar = childrenOf(this.botPid)[0];
    return this.sidecar;
  }
  now() {
    const bot = status(this.botPid);
    const sc = this.sidecarPid() ? status(this.sidecar) : undefined;
    return { bot, sidecar: sc };
  }
  start() {
    this.peak = { bot: 0, sidecar: 0, sum: 0 };
    this.timer = setInterval(() => {
      const { bot, sidecar } = this.now();
      const b = bot?.rss || 0;
      const s = sidecar?.rss || 0;
      this.peak.bot = Math.max(this.peak.bot, b);
      this.peak.sidecar = Math.max(this.peak.sidecar, s);
      this.peak.sum = Math.max(this.peak.sum, b + s);
    }, 100);
  }
  stop() {
    clearInterval(this.timer);
    return this.peak;
  }
}

// CPU time (user + system) of a process so far, in milliseconds (clock ticks of 10 ms).
function cpuMs(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return (Number(f[11]) + Number(f[12])) * 10;
  } catch {
    return NaN;
  }
}

const mb = (v) => (v === undefined ? '-' : `${v.toFixed(1)} MB`);

// ---------------------------------------------------------------------------------------------
// Processes

class Proc {
  constructor(cmd, args, { env, cwd, logFile }) {
    this.child = spawn(cmd, args, { env, cwd, stdio: ['ignore', 'pipe', 'pipe'] });
    this.out = '';
    const log = logFile ? createWriteStream(logFile) : null;
    for (const s of [this.child.stdout, this.child.stderr]) {
      s.on('data', (d) => {
        if (this.out.length < 1 << 20) this.out += d.toString();
        log?.write(d);
      });
    }
    this.exited = new Promise((ok) => this.child.on('exit', (code, sig) => ok(code ?? sig)));
  }
  get pid() {
    return this.child.pid;
  }
  async stop(timeoutMs = 30000) {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return this.exited;
    this.child.kill('SIGTERM');
    const t = setTimeout(() => this.child.kill('SIGKILL'), timeoutMs);
    const code = await this.exited;
    clearTimeout(t);
    return code;
  }
}

async function startStandin(opt, work) {
  const portFile = join(work, 'standin.port');
  const p = new Proc(opt.standin, ['--content', join(root, 'db/panel'), '--port-file', portFile], {
    env: process.env,
    cwd: root,
    logFile: join(work, 'standin.log'),
  });
  await until('the panel stand-in', async () => existsSync(portFile) && readFileSync(portFile, 'utf8').trim(), 15000);
  p.base = `http://127.0.0.1:${readFileSync(portFile, 'utf8').trim()}`;
  return p;
}

async function startEmulator(work) {
  const p = new Proc(process.execPath, [join(root, 'wa-bridge/emulator/server.mjs'), '--port', '0'], {
    env: process.env,
    cwd: work,
    logFile: join(work, 'emulator.log'),
  });
  const line = await until('the emulator', async () => p.out.includes('"hotel"') && p.out.split('\n')[0], 30000);
  Object.assign(p, JSON.parse(line));
  return p;
}

async function botEnv(opt, work, path, standin, emulator, extra) {
  const adminPort = await freePort();
  const env = {
    PATH: process.env.PATH,
    HOME: work,
    TZ: 'UTC',
    GEMINI_API_KEY: 'bench-key',
    // Rule answers only: nothing should reach the model; a closed loopback port if it does.
    LITE_LLM_BASE_URL: 'http://127.0.0.1:9/v1',
    AI_RETRY_MAX_ATTEMPTS: '1',
    LARAVEL_API_BASE_URL: standin.base,
    PANEL_WEBHOOK_BASE_URL: standin.base,
    ADMIN_API_ENABLED: '1',
    ADMIN_API_HOST: '127.0.0.1',
    ADMIN_API_PORT: String(adminPort),
    ADMIN_API_KEY: 'bench-admin-key-0123456789abcdef',
    ADMIN_API_BASE_URL: `http://127.0.0.1:${adminPort}`,
    DASHBOARD_ENABLED: '0',
    DB_HOST: '127.0.0.1',
    DB_PORT: String(opt.dbPort),
    DB_USERNAME: 'root',
    DB_PASSWORD: '',
    DB_DATABASE: opt.dbName,
    MEDIA_DIR: join(work, 'storage'),
    WA_MEDIA_DIR: join(work, 'wa_media'),
    LOCAL_STATE_DB: join(work, `state-${path}.db`),
    WA_BACKEND: path === 'wa' ? 'whatsapp' : 'simulator',
  };
  if (path === 'wa') {
    env.WA_BRIDGE_NODE = process.execPath;
    env.WA_BRIDGE_SCRIPT = join(root, 'wa-bridge/emulator/trusting-bridge.mjs');
    env.WA_BRIDGE_WS_URL = emulator.ws;
    if (process.env.WA_BRIDGE_TRACE) env.WA_BRIDGE_TRACE = process.env.WA_BRIDGE_TRACE;
  } else {
    env.WA_SIM_HOST = '127.0.0.1';
    env.WA_SIM_PORT = String(await freePort());
  }
  return { ...env, ...opt.extraEnv, ...extra };
}

async function startBot(opt, work, path, standin, emulator, extra, tag) {
  const env = await botEnv(opt, work, path, standin, emulator, extra);
  const p = new Proc(opt.bot, [], { env, cwd: join(work, path), logFile: join(work, `bot-${path}-${tag}.log`) });
  p.admin = env.ADMIN_API_BASE_URL;
  p.adminKey = env.ADMIN_API_KEY;
  p.sim = path === 'sim' ? `http://127.0.0.1:${env.WA_SIM_PORT}` : '';
  const waStatus = async () =>
    (await http('GET', `${p.admin}/api/admin/whatsapp/status`, undefined, { 'X-Admin-API-Key': p.adminKey }))?.data;
  if (path === 'wa') {
    const s = await until('the assistant to offer a QR code or connect', async () => {
      if (p.child.exitCode !== null) throw new Error(`velmora-bot exited:\n${p.out.slice(-3000)}`);
      const st = await waStatus();
      return st && (st.status === 'CONNECTED' || (st.status === 'WAITING_QR' && st.qr_code)) ? st : undefined;
    }, 90000, 200).catch((e) => {
      throw new Error(`${e.message}\n${p.out.slice(-3000)}`);
    });
    if (s.status === 'WAITING_QR') {
      await http('POST', `${emulator.control}/emu/scan`, { code: s.qr_code });
      await until('the login after the scan', async () => (await waStatus())?.status === 'CONNECTED', 60000, 200);
    }
    await until('the emulator to see the device connected', async () => (await http('GET', `${emulator.control}/emu/state`)).connected, 30000);
  } else {
    await until('the simulator to be connected', async () => (await http('GET', `${p.sim}/sim/state`))?.connected, 60000, 200);
  }
  return p;
}

// ---------------------------------------------------------------------------------------------
// Guests

const phoneOf = (i) => `62813${String(5000000 + i).padStart(7, '0')}`;

// One path's way of sending a guest's text and of learning when its answers arrived.
class WaChannel {
  constructor(emulator) {
    this.emu = emulator;
    this.seen = new Map(); // phone -> inbox entries consumed
  }
  // Guests live as long as the emulator: each is added once, for the first run.
  async addGuest(phone, i) {
    this.emu.guests ??= new Set();
    if (this.emu.guests.has(phone)) return;
    await http('POST', `${this.emu.control}/emu/guests`, { phone, push_name: `Tamu ${i}`, address_by: 'pn' });
    this.emu.guests.add(phone);
  }
  async send(phone, text) {
    return http('POST', `${this.emu.control}/emu/send`, { from: phone, text });
  }
  async inbox(phone) {
    return http('GET', `${this.emu.control}/emu/inbox?phone=${phone}`);
  }
  // Waits for `n` new answers to this guest; resolves with their records.
  async answers(phone, n, notBefore, timeoutMs) {
    const from = this.seen.get(phone) || 0;
    const wait = notBefore - wallMs();
    if (wait > 0) await sleep(wait);
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const box = await this.inbox(phone);
      if (box.length >= from + n) {
        this.seen.set(phone, from + n);
        return box.slice(from, from + n);
      }
      if (Date.now() > deadline) {
        this.seen.set(phone, box.length);
        return box.slice(from);
      }
      await sleep(25);
    }
  }
  async presence(phone) {
    return http('GET', `${this.emu.control}/emu/presence?phone=${phone}`);
  }
  stop() {}
}

class SimChannel {
  constructor(base) {
    this.base = base;
    this.after = 0;
    this.byPhone = new Map();
    this.waiters = new Map();
    this.polling = this.poll();
  }
  async poll() {
    while (!this.stopped) {
      try {
        const { items } = await http('GET', `${this.base}/sim/outbox?after=${this.after}`);
        for (const it of items) {
          this.after = Math.max(this.after, it.seq);
          // Typing states and read marks are no answers.
          if (it.kind === 'presence' || it.kind === 'read') continue;
          const phone = String(it.to).split('@')[0].split(':')[0];
          if (!this.byPhone.has(phone)) this.byPhone.set(phone, []);
          this.byPhone.get(phone).push(it);
          this.waiters.get(phone)?.();
        }
      } catch {
        // the process is going away
      }
      await sleep(10);
    }
  }
  async addGuest() {}
  async send(phone, text) {
    return http('POST', `${this.base}/sim/inbound`, { from: phone, text, push_name: 'Tamu' });
  }
  async answers(phone, n, _notBefore, timeoutMs) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const box = this.byPhone.get(phone) || [];
      if (box.length >= n || Date.now() > deadline) {
        return box.splice(0, n);
      }
      await new Promise((ok) => {
        const t = setTimeout(ok, 50);
        this.waiters.set(phone, () => {
          clearTimeout(t);
          ok();
        });
      });
    }
  }
  stop() {
    this.stopped = true;
  }
}

const pct = (sorted, p) => (sorted.length ? sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)] : NaN);
function summary(values) {
  const s = [...values].sort((a, b) => a - b);
  return { n: s.length, p50: pct(s, 50), p90: pct(s, 90), p99: pct(s, 99), max: s[s.length - 1] };
}
const ms = (v) => (Number.isFinite(v) ? `${v.toFixed(1)} ms` : '-');
const fmt = (s) => `n=${s.n} p50 ${ms(s.p50)} p90 ${ms(s.p90)} p99 ${ms(s.p99)} max ${ms(s.max)}`;
const loadavg = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

// The first contact of every guest: "halo" gets the welcome menu. Spread over `spreadMs`.
async function firstContacts(ch, phones, spreadMs) {
  const lat = [];
  await Promise.all(
    phones.map(async (phone, i) => {
      await sleep((spreadMs * i) / phones.length);
      const t0 = wallMs();
      await ch.send(phone, 'halo');
      const got = await ch.answers(phone, 1, t0 + 700, 60000);
      if (got.length) lat.push(got[0].at_ms - t0);
    }),
  );
  return lat;
}

// Rule-answered texts with think time (open pace) or back to back (closed loop, until `untilMs`).
async function drive(ch, phones, opt, { closed, untilMs }) {
  const samples = [];
  let sent = 0;
  let missing = 0;
  const sendErrors = [];
  const startedAt = wallMs();
  await Promise.all(
    phones.map(async (phone, g) => {
      // Arrivals spread over one think time (closed loop: over a second).
      await sleep(Math.random() * (closed ? 1000 : opt.thinkMs));
      for (let m = 1; closed ? wallMs() < untilMs : m < opt.messages; m++) {
        const text = opt.texts[(g + m) % opt.texts.length];
        const t0 = wallMs();
        try {
          await ch.send(phone, text);
        } catch (err) {
          sendErrors.push(err.message);
          await sleep(200);
          continue;
        }
        sent++;
        const got = await ch.answers(phone, 1, t0 + (closed ? 0 : 700), 60000);
        if (!got.length) {
          missing++;
          continue;
        }
        samples.push({ phone, t0, at: got[0].at_ms, stanzaAt: got[0].stanza_at_ms, lat: got[0].at_ms - t0 });
        if (!closed) await sleep(opt.thinkMs * (0.5 + Math.random()));
      }
    }),
  );
  const seconds = (wallMs() - startedAt) / 1000;
  if (sendErrors.length) console.log(`  ${sendErrors.length} sends refused by the path's API, e.g. ${sendErrors[0]}`);
  return { samples, sent, missing, seconds };
}

async function runPath(opt, work, path, standin, emulator, results) {
  const phones = Array.from({ length: opt.guests }, (_, i) => phoneOf(i));
  const report = (line) => {
    console.log(`[${path}] ${line}   (load average ${loadavg()})`);
  };
  for (const run of opt.runs) {
    const extra =
      run === 'latency'
        ? { WA_SEND_PACING: '0' }
        : run === 'paced'
          ? {}
          : { WA_SEND_PACING: '0', PIPELINE_PAUSES: '0' };
    const bot = await startBot(opt, work, path, standin, emulator, extra, run);
    const mem = new MemorySampler(bot.pid);
    const ch = path === 'wa' ? new WaChannel(emulator) : new SimChannel(bot.sim);
    try {
      if (run === 'latency') {
        await sleep(5000);
        const idle = mem.now();
        report(`idle after login: velmora-bot RSS ${mb(idle.bot?.rss)} (HWM ${mb(idle.bot?.hwm)}), sidecar ${mb(idle.sidecar?.rss)} (HWM ${mb(idle.sidecar?.hwm)})`);
        results[path].idle = idle;
      }
      mem.start();
      if (path === 'wa') {
        for (const [i, phone] of phones.entries()) await ch.addGuest(phone, i);
        // What earlier runs left in the guests' inboxes is not an answer of this one.
        for (const phone of phones) ch.seen.set(phone, (await ch.inbox(phone)).length);
      }
      // A closed loop measures guests already known: the first contacts (the welcome menu, and on
      // the wa path the library's device lists and sessions for a new number) go first, untimed.
      const greeted = (results[path].greeted ??= new Set());
      if (run !== 'latency' && phones.some((p) => !greeted.has(p))) {
        await firstContacts(ch, phones.filter((p) => !greeted.has(p)), 2000);
        await sleep(2000);
        if (path === 'wa') for (const phone of phones) ch.seen.set(phone, (await ch.inbox(phone)).length);
      }
      for (const p of phones) greeted.add(p);
      if (run === 'latency') {
        const first = await firstContacts(ch, phones, opt.thinkMs);
        const s = summary(first);
        report(`first contact ("halo" -> welcome menu), ${opt.guests} guests: ${fmt(s)}`);
        results[path].first = s;
        await sleep(opt.thinkMs / 2);
        const pids = { 'velmora-bot': bot.pid, sidecar: mem.sidecarPid(), emulator: path === 'wa' ? emulator?.pid : undefined };
        const cpuBefore = Object.fromEntries(Object.entries(pids).map(([k, pid]) => [k, pid ? cpuMs(pid) : NaN]));
        const r = await drive(ch, phones, opt, { closed: false });
        const perMsg = Object.entries(pids)
          .filter(([, pid]) => pid)
          .map(([k, pid]) => `${k} ${((cpuMs(pid) - cpuBefore[k]) / Math.max(1, r.samples.length)).toFixed(1)} ms`);
        results[path].cpuPerMessage = perMsg;
        const s2 = summary(r.samples.map((x) => x.lat));
        report(`rule answers, ${opt.guests} guests, think ~${opt.thinkMs} ms, pacing off: ${fmt(s2)}; ${(r.samples.length / r.seconds).toFixed(1)} msgs/s, ${r.missing} unanswered`);
        report(`  CPU time per answered message: ${perMsg.join(', ')}`);
        results[path].latency = s2;
        results[path].latencyRate = r.samples.length / r.seconds;
        if (path === 'wa') {
          // Where the reply's wait went, as the guest's phone saw it: composing (before the
          // pause), paused (after it, right before the send), then the message.
          const pres = new Map();
          for (const phone of phones) pres.set(phone, await ch.presence(phone));
          const toComposing = [];
          const toPaused = [];
          const pausedToStanza = [];
          const stanzaToPhone = [];
          for (const x of r.samples) {
            const within = (state) => (pres.get(x.phone) || []).filter((e) => e.state === state && e.at_ms >= x.t0 && e.at_ms <= x.at);
            const c = within('composing');
            const p = within('paused');
            if (c.length) toComposing.push(c[0].at_ms - x.t0);
            if (p.length) {
              const last = p[p.length - 1].at_ms;
              toPaused.push(last - x.t0);
              pausedToStanza.push(x.stanzaAt - last);
            }
            stanzaToPhone.push(x.at - x.stanzaAt);
          }
          report(`  guest's send -> "composing" at the server: ${fmt(summary(toComposing))}`);
          report(`  guest's send -> "paused" at the server (includes the 0.8 s pause): ${fmt(summary(toPaused))}`);
          report(`  "paused" -> answer's stanza at the server: ${fmt(summary(pausedToStanza))}`);
          report(`  stanza at the server -> answer at the phone (the emulator decrypting both copies): ${fmt(summary(stanzaToPhone))}`);
        }
        const peak = mem.stop();
        const after = mem.now();
        report(`peak with ${opt.guests} guests: velmora-bot ${mb(peak.bot)} (HWM ${mb(after.bot?.hwm)}), sidecar ${mb(peak.sidecar)} (HWM ${mb(after.sidecar?.hwm)}), together at most ${mb(peak.sum)}`);
        results[path].peak = { ...peak, botHwm: after.bot?.hwm, sidecarHwm: after.sidecar?.hwm };
      } else {
        const pids = { 'velmora-bot': bot.pid, sidecar: mem.sidecarPid(), emulator: path === 'wa' ? emulator?.pid : undefined };
        const cpuBefore = Object.fromEntries(Object.entries(pids).map(([k, pid]) => [k, pid ? cpuMs(pid) : NaN]));
        const r = await drive(ch, phones, opt, { closed: true, untilMs: wallMs() + opt.closedSeconds * 1000 });
        const busy = Object.entries(pids)
          .filter(([, pid]) => pid)
          .map(([k, pid]) => `${k} ${((100 * (cpuMs(pid) - cpuBefore[k])) / (r.seconds * 1000)).toFixed(0)}%`);
        const s = summary(r.samples.map((x) => x.lat));
        const rate = r.samples.length / r.seconds;
        const what = run === 'paced' ? 'pacing at its defaults' : 'WA_SEND_PACING=0 PIPELINE_PAUSES=0';
        report(`closed loop, ${opt.guests} guests, ${what}: ${rate.toFixed(1)} msgs/s (${r.samples.length} in ${r.seconds.toFixed(1)} s); latency ${fmt(s)}; ${r.missing} unanswered`);
        const peak = mem.stop();
        report(`  CPU busy (of one core): ${busy.join(', ')}`);
        report(`  peak: velmora-bot ${mb(peak.bot)}, sidecar ${mb(peak.sidecar)}, together ${mb(peak.sum)}`);
        results[path][run] = { rate, latency: s, peak };
      }
    } finally {
      mem.stop();
      ch.stop();
      const code = await bot.stop();
      if (code !== 0) console.log(`[${path}] velmora-bot ended with ${code}; log in ${work}`);
      const errors = (bot.out.match(/\[ERROR[^\n]*/g) || []).slice(0, 5);
      if (errors.length) console.log(`[${path}] errors logged:\n  ${errors.join('\n  ')}`);
    }
  }
}

async function main() {
  const opt = parseArgs(process.argv.slice(2));
  const work = mkdtempSync(join(tmpdir(), 'velmora-wa-bench-'));
  for (const p of ['wa', 'sim']) rmSync(join(work, p), { recursive: true, force: true });
  const { mkdirSync } = await import('node:fs');
  for (const p of ['wa', 'sim', 'storage', 'wa_media']) mkdirSync(join(work, p), { recursive: true });
  console.log(`wa load: ${opt.guests} guests, ${opt.messages} messages each (first contact + ${opt.messages - 1} of ${opt.texts.join('/')}), think ~${opt.thinkMs} ms; closed loops ${opt.closedSeconds} s; work dir ${work}`);
  const standin = await startStandin(opt, work);
  let emulator;
  const results = { wa: {}, sim: {} };
  try {
    for (const path of opt.paths) {
      if (path === 'wa') emulator = await startEmulator(work);
      await runPath(opt, work, path, standin, emulator, results);
    }
    if (results.wa.latency && results.sim.latency) {
      const d = (k) => results.wa.latency[k] - results.sim.latency[k];
      console.log(`added by the WhatsApp path (wa - sim): p50 ${ms(d('p50'))}, p90 ${ms(d('p90'))}, p99 ${ms(d('p99'))}   (load average ${loadavg()})`);
    }
    writeFileSync(join(work, 'results.json'), JSON.stringify(results, null, 2));
  } finally {
    await emulator?.stop(5000);
    await standin.stop(5000);
    if (!opt.keep) rmSync(work, { recursive: true, force: true });
  }
}

await main();
