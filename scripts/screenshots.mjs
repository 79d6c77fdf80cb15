// Takes the README's screenshots from the running local assistant (scripts/run-local.sh with
// the simulator backend): a short first conversation typed into the simulator's chat page as a
// guest, then the monitoring page. Run through scripts/screenshots.sh, which finds the
// addresses in .env.
//
//   node scripts/screenshots.mjs --chromium /usr/bin/chromium --sim http://127.0.0.1:8091/ \
//        --page http://127.0.0.1:8080/ --out docs/img
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { navigate, openChromium, screenshotPNG } from '../tests/browser/cdp.mjs';

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
for (const k of ['chromium', 'sim', 'page', 'out']) {
  if (!args[k]) { console.error(`missing --${k}`); process.exit(2); }
}
const guest = { number: args.number || '6281234567890', name: args.name || 'Budi Santoso' };
const chat = `${guest.number}@s.whatsapp.net`;
const messages = [
  'Halo, selamat siang',
  'Saya mau tanya, berapa harga kamar deluxe untuk 2 malam akhir pekan ini?',
];
const replyWait = Number(args['reply-wait-ms'] || 90000);
mkdirSync(args.out, { recursive: true });

// The assistant's outgoing messages to the guest's chat so far (typing states left out).
async function repliesSoFar() {
  const res = await fetch(new URL('/sim/outbox?after=0', args.sim));
  if (!res.ok) throw new Error(`simulator outbox: HTTP ${res.status}`);
  const { items } = await res.json();
  return items.filter((it) => it.to === chat && it.kind !== 'presence').length;
}

async function waitForReply(before) {
  const until = Date.now() + replyWait;
  while (Date.now() < until) {
    if ((await repliesSoFar()) > before) return true;
    await new Promise((r) => setTimeout(r, 500));
  }
  return false;
}

const browser = await openChromium(args.chromium, { windowSize: '1280,860' });
let status = 0;
try {
  await browser.page('Page.enable');
  await browser.page('Runtime.enable');
  await browser.page('Emulation.setDeviceMetricsOverride', { width: 1280, height: 860, deviceScaleFactor: 1, mobile: false });

  // The simulator's chat page: open the guest's chat and type each message as the guest would.
  await navigate(browser, args.sim);
  await browser.evaluate(`(() => {
    document.getElementById('number').value = ${JSON.stringify(guest.number)};
    document.getElementById('name').value = ${JSON.stringify(guest.name)};
    document.getElementById('newChat').requestSubmit();
  })()`);
  for (const text of messages) {
    const before = await repliesSoFar();
    await browser.evaluate(`(() => {
      document.getElementById('text').value = ${JSON.stringify(text)};
      document.getElementById('composer').requestSubmit();
    })()`);
    if (!(await waitForReply(before))) {
      console.error(`screenshots: no reply to "${text}" within ${replyWait} ms (is the assistant running with WA_BACKEND=simulator?)`);
      status = 1;
      break;
    }
  }
  // The page polls its outbox every 0.7 s: give the last reply time to appear.
  await new Promise((r) => setTimeout(r, 2500));
  const err = await browser.evaluate(`document.getElementById('err').textContent`);
  if (err) { console.error(`screenshots: the chat page shows an error: ${err}`); status = 1; }
  writeFileSync(path.join(args.out, 'simulator.png'), await screenshotPNG(browser, { x: 0, y: 0, width: 1280, height: 860, scale: 1 }));

  // The monitoring page, whole.
  await navigate(browser, args.page);
  writeFileSync(path.join(args.out, 'monitoring.png'), await screenshotPNG(browser));
  console.log(`screenshots: wrote ${path.join(args.out, 'simulator.png')} and ${path.join(args.out, 'monitoring.png')}`);
} catch (e) {
  console.error(`screenshots: ${e && e.stack || e}`);
  status = 1;
}
await browser.close();
process.exit(status);
