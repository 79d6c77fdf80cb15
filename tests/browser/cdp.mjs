// Headless Chromium driven through its DevTools protocol over the WebSocket client built into
// Node (22, or 20 with --experimental-websocket): one browser with a throw-away profile and one
// page target. Used by the monitoring page's browser test and by scripts/screenshots.mjs.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

// Starts Chromium and attaches to a blank page. Resolves with:
//   page(method, params)  a protocol call in the page's session
//   nextEvent(method, timeoutMs, pred)  the next event of this name in the page's session
//   onEvent(fn)  every protocol event of the page's session
//   evaluate(expression, awaitPromise)  the value of a page expression (errors become throws)
//   close()  ends the browser and removes its profile; resolves when both are done
export async function openChromium(chromium, { windowSize = '1280,1000' } = {}) {
  const profile = mkdtempSync(path.join(tmpdir(), 'velmora-chromium-'));
  const browser = spawn(chromium, [
    '--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
    '--no-first-run', '--no-default-browser-check', '--disable-extensions', '--disable-sync', '--mute-audio',
    // The browser itself stays off the network too: the page is the only thing it talks to.
    '--disable-domain-reliability', '--disable-client-side-phishing-detection', '--disable-default-apps', '--no-pings',
    '--disable-features=Translate,MediaRouter,OptimizationHints,AutofillServerCommunication',
    `--user-data-dir=${profile}`, '--remote-debugging-port=0', '--remote-debugging-address=127.0.0.1',
    `--window-size=${windowSize}`, 'about:blank',
  ], { stdio: ['ignore', 'ignore', 'pipe'] });

  let closing = null;
  const close = () => {
    if (closing) return closing;
    closing = new Promise((resolve) => {
      const done = () => { try { rmSync(profile, { recursive: true, force: true }); } catch {} resolve(); };
      try { browser.kill('SIGTERM'); } catch {}
      if (browser.exitCode !== null) done(); else { browser.once('exit', done); setTimeout(done, 5000).unref(); }
    });
    return closing;
  };

  let wsUrl;
  try {
    wsUrl = await new Promise((resolve, reject) => {
      let err = '';
      browser.stderr.on('data', (chunk) => {
        err += chunk.toString();
        const m = err.match(/DevTools listening on (ws:\/\/\S+)/);
        if (m) resolve(m[1]);
      });
      browser.on('exit', (code) => reject(new Error(`chromium exited (${code}) before listening:\n${err}`)));
      setTimeout(() => reject(new Error(`chromium did not listen within 60 s:\n${err}`)), 60000).unref();
    });
  } catch (e) {
    await close();
    throw e;
  }

  const ws = new WebSocket(wsUrl);
  await new Promise((resolve, reject) => { ws.onopen = resolve; ws.onerror = reject; });
  let nextId = 1;
  const pending = new Map();
  const listeners = [];
  ws.onmessage = (ev) => {
    const msg = JSON.parse(ev.data);
    if (msg.id && pending.has(msg.id)) {
      const { resolve, reject } = pending.get(msg.id);
      pending.delete(msg.id);
      if (msg.error) reject(new Error(JSON.stringify(msg.error))); else resolve(msg.result);
    } else if (msg.method) {
      for (const l of [...listeners]) l(msg);
    }
  };
  const send = (method, params = {}, sessionId) => {
    const id = nextId++;
    ws.send(JSON.stringify({ id, method, params, sessionId }));
    return new Promise((resolve, reject) => pending.set(id, { resolve, reject }));
  };

  const { targetId } = await send('Target.createTarget', { url: 'about:blank' });
  const { sessionId } = await send('Target.attachToTarget', { targetId, flatten: true });
  const page = (method, params) => send(method, params, sessionId);
  const onEvent = (fn) => listeners.push((msg) => { if (msg.sessionId === sessionId) fn(msg); });
  const nextEvent = (method, timeoutMs, pred = () => true) =>
    new Promise((resolve, reject) => {
      const l = (msg) => {
        if (msg.method === method && msg.sessionId === sessionId && pred(msg.params)) {
          listeners.splice(listeners.indexOf(l), 1);
          clearTimeout(t);
          resolve(msg.params);
        }
      };
      const t = setTimeout(() => {
        listeners.splice(listeners.indexOf(l), 1);
        reject(new Error(`no ${method} within ${timeoutMs} ms`));
      }, timeoutMs);
      listeners.push(l);
    });
  const evaluate = async (expression, awaitPromise = false) => {
    const r = await page('Runtime.evaluate', { expression, returnByValue: true, awaitPromise });
    if (r.exceptionDetails) throw new Error(`page script failed: ${JSON.stringify(r.exceptionDetails)}`);
    return r.result.value;
  };
  return {
    page, nextEvent, onEvent, evaluate,
    close: () => { try { ws.close(); } catch {} return close(); },
  };
}

// Navigates and resolves once the page's load event fired.
export async function navigate(browser, url, timeoutMs = 20000) {
  const loaded = browser.nextEvent('Page.loadEventFired', timeoutMs);
  await browser.page('Page.navigate', { url });
  await loaded;
}

// A PNG of the whole page (beyond the window when it is longer), or of `clip` when given.
export async function screenshotPNG(browser, clip) {
  if (!clip) {
    const m = await browser.page('Page.getLayoutMetrics');
    const size = m.cssContentSize || m.contentSize;
    clip = { x: 0, y: 0, width: Math.ceil(size.width), height: Math.ceil(size.height), scale: 1 };
  }
  const shot = await browser.page('Page.captureScreenshot', { format: 'png', captureBeyondViewport: true, clip });
  return Buffer.from(shot.data, 'base64');
}
