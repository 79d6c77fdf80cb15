// Loads the monitoring page in headless Chromium through the DevTools protocol and checks what
// a person would see: the card titles in order, the label/value rows, the error box, the look
// (computed colours, font, grid), that nothing is fetched from another origin, and, when asked,
// that the countdown ticks and reloads the page. Keeps the DOM before and after the reload and
// a full-page screenshot in the output folder. While the device waits for a QR scan, the QR code
// the page draws is cut out of a screenshot and read back with a real decoder (zbarimg), so a
// wrong encoder, a changed text or a symbol no camera can read fails the check.
//
//   node monitoring_page_driver.mjs --chromium /usr/bin/chromium --url http://127.0.0.1:8080/ \
//        --expect expect/ok.json --out DIR --name ok [--zbarimg /usr/bin/zbarimg]
//
// Exit status 0 when every check passes, 1 otherwise (each failure is printed).
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { navigate, openChromium, screenshotPNG } from './cdp.mjs';

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
for (const k of ['chromium', 'url', 'expect', 'out', 'name']) {
  if (!args[k]) { console.error(`missing --${k}`); process.exit(2); }
}
const expect = JSON.parse(readFileSync(args.expect, 'utf8'));
mkdirSync(args.out, { recursive: true });

const failures = [];
const check = (ok, what) => { if (!ok) failures.push(what); };

// ---- Chromium and the protocol -------------------------------------------------------------

let browser;
let finished = false;
function finish(code) {
  if (finished) return;
  finished = true;
  const exit = () => process.exit(code);
  if (browser) browser.close().then(exit, exit); else exit();
}
const overall = setTimeout(() => { console.error('FAIL: the browser test did not finish within 120 s'); finish(1); }, 120000);

try {
  browser = await openChromium(args.chromium);
} catch (e) {
  console.error(String(e));
  finish(1);
  await new Promise(() => {});
}
const page = browser.page;
const evaluate = browser.evaluate;
await page('Page.enable');
await page('Runtime.enable');
await page('Network.enable');

const origin = new URL(args.url).origin;
const requested = [];
browser.onEvent((msg) => {
  if (msg.method === 'Network.requestWillBeSent') requested.push(msg.params.request.url);
});
const dialogs = [];
browser.onEvent((msg) => {
  if (msg.method === 'Page.javascriptDialogOpening') {
    dialogs.push(msg.params.message);
    page('Page.handleJavaScriptDialog', { accept: true }).catch(() => {});
  }
});

// Everything the checks need, read from the rendered page.
const EXTRACT = `(() => {
  // Collapses markup whitespace only: the non-breaking spaces of the page are part of its text.
  const txt = (el) => (el ? el.textContent.replace(/[ \\t\\r\\n]+/g, ' ').replace(/^ | $/g, '') : null);
  const style = (el) => (el ? getComputedStyle(el) : null);
  const cards = [...document.querySelectorAll('.card')].map((card) => {
    const h2 = card.querySelector('h2');
    return {
      rawTitle: h2 ? h2.textContent : '',
      title: txt(h2).split(/\\s+/).pop(),
      smallCaps: style(h2).fontVariantCaps,
      rows: [...card.querySelectorAll('tr')].map((tr) => [...tr.children].map(txt)),
      captions: [...card.querySelectorAll('.caption')].map(txt),
    };
  });
  const box = document.querySelector('.error-box');
  const grid = document.querySelector('.grid');
  const colorOf = (sel) => { const el = document.querySelector(sel); return el ? style(el).color : null; };
  const bgOf = (sel) => { const el = document.querySelector(sel); return el ? style(el).backgroundColor : null; };
  return {
    title: document.title,
    lang: document.documentElement.lang,
    heading: txt(document.querySelector('h1')),
    sub: txt(document.querySelector('header .sub')),
    cards,
    error: box ? { title: txt(box.querySelector('.title')), text: txt(box.querySelector('.msg')),
                   hints: [...box.querySelectorAll('li')].map(txt), all: txt(box) } : null,
    footer: txt(document.querySelector('footer')),
    countdown: txt(document.getElementById('countdown')),
    bodyBg: style(document.body).backgroundColor,
    font: style(document.body).fontFamily,
    gridColumns: grid ? style(grid).gridTemplateColumns : null,
    colors: { good: colorOf('span.good'), bad: colorOf('span.bad'), warn: colorOf('span.warn'),
              badgeBot: bgOf('.badge.bot'), badgeHuman: bgOf('.badge.human'), badgeWaiting: bgOf('.badge.waiting') },
    injected: [...document.querySelectorAll('[id^=injected], body img, svg:not(#qr-svg)')].length,
    link: (() => {
      const card = document.getElementById('card-link');
      if (!card) return null;
      const qrText = document.getElementById('qr-text');
      return {
        title: txt(card.querySelector('h2')),
        qrText: qrText ? qrText.textContent : null,
        svgs: card.querySelectorAll('#qr-box svg').length,
        pairingCode: txt(document.getElementById('pairing-code')),
        steps: [...card.querySelectorAll('li')].map(txt),
      };
    })(),
    navigation: (performance.getEntriesByType('navigation')[0] || {}).type,
  };
})()`;

async function load(url) {
  await navigate(browser, url);
  return evaluate(EXTRACT);
}

async function saveDom(file) {
  writeFileSync(path.join(args.out, file), await evaluate('document.documentElement.outerHTML'));
}

async function screenshot(file) {
  writeFileSync(path.join(args.out, file), await screenshotPNG(browser));
}

// The QR code as drawn: a screenshot of the symbol at twice the size, read by zbarimg. Null when
// nothing could be read.
async function decodeDrawnQR(file) {
  const rect = await evaluate(`(() => { const r = document.getElementById('qr-svg').getBoundingClientRect();
    return { x: r.left + scrollX, y: r.top + scrollY, width: r.width, height: r.height }; })()`);
  const png = path.join(args.out, file);
  writeFileSync(png, await screenshotPNG(browser, { ...rect, scale: 2 }));
  try {
    return execFileSync(args.zbarimg || 'zbarimg', ['-q', '--raw', png], { stdio: ['ignore', 'pipe', 'ignore'] })
      .toString('utf8').replace(/\n$/, '');
  } catch {
    return null;
  }
}

// The linking card: shown with the QR code and the pairing code only while the device waits.
async function checkLink(v, when) {
  const want = expect.link || null;
  if (!want) {
    check(v.link === null, `${when}: a linking card is shown: ${JSON.stringify(v.link)}`);
    return null;
  }
  if (!v.link) { failures.push(`${when}: no linking card`); return null; }
  check(v.link.title.endsWith('Tautkan WhatsApp'), `${when}: linking card title ${JSON.stringify(v.link.title)}`);
  check(cellMatches(v.link.qrText, want.qr), `${when}: QR text given to the page ${JSON.stringify(v.link.qrText)}`);
  check(v.link.svgs === 1, `${when}: ${v.link.svgs} QR drawings`);
  check(v.link.pairingCode === (want.pairingCode ?? null), `${when}: pairing code ${JSON.stringify(v.link.pairingCode)}`);
  check(v.link.steps.length === want.steps, `${when}: ${v.link.steps.length} steps: ${JSON.stringify(v.link.steps)}`);
  if (want.pairingCode)
    check(v.link.steps.some((s) => s.endsWith(want.pairingCode)), `${when}: no step names the pairing code`);
  if (v.link.svgs !== 1) return null;
  const decoded = await decodeDrawnQR(`${args.name}-${when.replace(/ /g, '-')}-qr.png`);
  check(decoded === v.link.qrText, `${when}: the drawn QR code reads ${JSON.stringify(decoded)}, not ${JSON.stringify(v.link.qrText)}`);
  return decoded;
}

// ---- Checks --------------------------------------------------------------------------------

const rgb = (s) => (s || '').match(/\d+(\.\d+)?/g)?.slice(0, 3).map(Number) || [];
const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
// An expected cell is a text, or {"re": "pattern"} for figures that change from run to run
// (uptime, memory, times) when the page of a running process is checked.
const cellMatches = (actual, want) =>
  (want !== null && typeof want === 'object' && 're' in want) ? new RegExp(want.re, 'u').test(actual ?? '') : actual === want;
const rowMatches = (actual, want) => actual.length === want.length && want.every((w, i) => cellMatches(actual[i], w));

function checkPage(v, when) {
  check(v.title === 'Velmora Hotel Bot — Monitoring', `${when}: title is ${JSON.stringify(v.title)}`);
  check(v.lang === 'id', `${when}: page language is ${v.lang}`);
  check(v.heading === '🏨 Velmora Hotel Bot', `${when}: heading is ${JSON.stringify(v.heading)}`);
  check(/^Monitoring Dashboard\u00a0·\u00a0Diperbarui: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d WIB$/.test(v.sub),
        `${when}: heading line is ${JSON.stringify(v.sub)}`);
  check(/^Auto refresh setiap 5 detik\u00a0·\u00a0Admin API: .+ WIB Refresh dalam: \d+d$/.test(v.footer),
        `${when}: footer is ${JSON.stringify(v.footer)}`);
  check(same(v.cards.map((c) => c.title), expect.titles), `${when}: card titles ${JSON.stringify(v.cards.map((c) => c.title))}`);
  for (const c of v.cards) {
    check(/^\S+ \u00a0\S+$/u.test(c.rawTitle.trim()), `${when}: card title form ${JSON.stringify(c.rawTitle)}`);
    check(c.smallCaps === 'small-caps', `${when}: card title of ${c.title} not in small capitals`);
  }
  // Rows: each expected [label, value] appears in the card, in the given order.
  for (const [title, rows] of Object.entries(expect.rows || {})) {
    const card = v.cards.find((c) => c.title === title);
    if (!card) { failures.push(`${when}: no card ${title}`); continue; }
    let at = 0;
    for (const row of rows) {
      const found = card.rows.findIndex((r, i) => i >= at && rowMatches(r, row));
      check(found >= 0, `${when}: ${title} has no row ${JSON.stringify(row)} (after row ${at}); rows: ${JSON.stringify(card.rows)}`);
      if (found >= 0) at = found + 1;
    }
  }
  for (const [title, labels] of Object.entries(expect.absentLabels || {})) {
    const card = v.cards.find((c) => c.title === title);
    for (const label of labels)
      check(card && !card.rows.some((r) => r[0] === label), `${when}: ${title} shows the row ${label}`);
  }
  for (const [title, captions] of Object.entries(expect.captions || {})) {
    const card = v.cards.find((c) => c.title === title);
    check(card && same(card.captions, captions), `${when}: ${title} captions ${JSON.stringify(card && card.captions)}`);
  }
  if (expect.error) {
    check(v.error !== null, `${when}: no error box`);
    if (v.error) {
      check(v.error.title === '⚠️ Gagal menghubungi Admin API', `${when}: error title ${JSON.stringify(v.error.title)}`);
      check(v.error.text.startsWith(expect.error.startsWith), `${when}: error text ${JSON.stringify(v.error.text)}`);
      check(v.error.all.includes('Pastikan:'), `${when}: no "Pastikan:" hint`);
      check(same(v.error.hints, ['ADMIN_API_ENABLED=true di .env', 'ADMIN_API_KEY sudah di-set',
                                 'ADMIN_API_BASE_URL mengarah ke alamat Admin API yang benar']),
            `${when}: hints ${JSON.stringify(v.error.hints)}`);
    }
  } else {
    check(v.error === null, `${when}: unexpected error box ${JSON.stringify(v.error)}`);
  }
  // The look.
  const bg = rgb(v.bodyBg);
  check(bg.length === 3 && bg.every((c) => c < 60), `${when}: background is not dark (${v.bodyBg})`);
  check(/monospace/.test(v.font), `${when}: font is not monospace (${v.font})`);
  if (v.gridColumns) {
    const cols = (v.gridColumns.match(/[\d.]+px/g) || []).map(parseFloat);
    check(cols.length > 0 && cols.every((w) => w >= 310), `${when}: grid columns ${v.gridColumns}`);
  }
  const want = { good: [63, 185, 80], bad: [248, 81, 73], warn: [240, 136, 62],
                 badgeBot: [88, 166, 255], badgeHuman: [63, 185, 80], badgeWaiting: [240, 136, 62] };
  for (const [k, c] of Object.entries(want))
    if (v.colors[k]) check(same(rgb(v.colors[k]), c), `${when}: colour ${k} is ${v.colors[k]}`);
  for (const k of expect.colorsShown || [])
    check(v.colors[k] !== null, `${when}: nothing is drawn in colour ${k}`);
  check(v.injected === 0, `${when}: markup from the summary became elements`);
}

try {
  const first = await load(args.url);
  await saveDom(`${args.name}-before.html`);
  await screenshot(`${args.name}.png`);
  writeFileSync(path.join(args.out, `${args.name}-before.json`), JSON.stringify(first, null, 2));
  checkPage(first, 'first load');
  check(first.countdown === '5', `countdown starts at ${first.countdown}`);
  const firstQR = await checkLink(first, 'first load');

  if (expect.otherPath) {
    const other = await load(new URL(expect.otherPath, args.url).href);
    check(same(other.cards.map((c) => c.title), first.cards.map((c) => c.title)) && other.title === first.title,
          `${expect.otherPath} does not serve the same page`);
    await load(args.url);
  }

  if (expect.reload) {
    // The number goes down by one each tick (on a busy machine a tick may pass before the
    // observer is attached, so the step is checked from the value seen then)...
    const ticked = await evaluate(`new Promise((resolve) => {
      const el = document.getElementById('countdown');
      const before = el.textContent;
      new MutationObserver(() => resolve(before + '>' + el.textContent)).observe(el, { childList: true, characterData: true, subtree: true });
    })`, true);
    const [seen, next] = String(ticked).split('>').map(Number);
    check(seen >= 1 && seen <= 5 && next === seen - 1, `countdown ticks from ${seen} to ${next}`);
    // ...and at 0 the page loads itself again.
    const reloaded = await browser.nextEvent('Page.loadEventFired', 15000);
    void reloaded;
    const after = await evaluate(EXTRACT);
    await saveDom(`${args.name}-after.html`);
    writeFileSync(path.join(args.out, `${args.name}-after.json`), JSON.stringify(after, null, 2));
    check(after.navigation === 'reload', `the second load is a ${after.navigation}, not a reload`);
    checkPage(after, 'after reload');
    const afterQR = await checkLink(after, 'after reload');
    // The code on offer changes while the device waits; the reloaded page draws the new one.
    if (expect.link && expect.link.changesOnReload)
      check(afterQR !== null && afterQR !== firstQR, `the QR code after the reload is still ${JSON.stringify(firstQR)}`);
  }

  const foreign = requested.filter((u) => !u.startsWith(origin + '/') && !u.startsWith('data:') && !u.startsWith('about:'));
  check(foreign.length === 0, `requests to other origins: ${JSON.stringify(foreign)}`);
  check(dialogs.length === 0, `the page opened dialogs: ${JSON.stringify(dialogs)}`);
} catch (e) {
  failures.push(String(e && e.stack || e));
}

clearTimeout(overall);
for (const f of failures) console.error(`FAIL [${args.name}] ${f}`);
if (failures.length === 0) console.log(`ok [${args.name}] ${args.url}`);
finish(failures.length === 0 ? 0 : 1);
