// WhatsApp Web server emulator on the loopback interface, for tests of the sidecar with the
// unmodified library.
//
//   node wa-bridge/emulator/server.mjs [--port N] [--verbose]
//
// Prints one JSON line on standard output once it listens:
//   {"ws": "ws://127.0.0.1:P/ws/chat", "control": "http://127.0.0.1:P", "hotel": "<number>"}
// and nothing else there; logs go to standard error (debug lines with --verbose). It listens on
// 127.0.0.1 only; its media host is a second, HTTPS port on 127.0.0.1 that the client learns
// from the media_conn answer. State lives in memory until the process ends.
import http from 'node:http';
import { WebSocketServer } from 'ws';

const HOST = '127.0.0.1';
const args = process.argv.slice(2);
const option = (name) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : undefined;
};
const verbose = args.includes('--verbose');
const port = Number(option('--port') || 0);
const hotelPhone = option('--hotel') || '6281100000000';

// Standard output carries the ready line only. libsignal prints session details with
// console.* as it works; those go to standard error with --verbose, else nowhere.
const writeOut = process.stdout.write.bind(process.stdout);
const toErr = (...parts) => process.stderr.write(parts.map(String).join(' ') + '\n');
for (const name of ['log', 'info', 'debug', 'warn', 'error', 'trace', 'dir']) console[name] = verbose ? toErr : () => {};
process.stdout.write = (chunk, encoding, cb) => process.stderr.write(chunk, encoding, cb);

const log = {
  debug: (msg) => verbose && process.stderr.write(`[emulator] ${msg}\n`),
  error: (msg) => process.stderr.write(`[emulator] error: ${msg}\n`),
};

const { Emulator } = await import('./emulator.mjs');
const { makeControlHandler } = await import('./control.mjs');

const emu = new Emulator({ hotelPhone, log });
await emu.media.listen(HOST);

const control = makeControlHandler(emu);
const server = http.createServer((req, res) => void control(req, res));
const wss = new WebSocketServer({ noServer: true, maxPayload: 128 * 1024 * 1024 });
server.on('upgrade', (req, socket, head) => {
  if (new URL(req.url, `http://${HOST}`).pathname !== '/ws/chat') {
    socket.destroy();
    return;
  }
  // A refused upgrade (POST /emu/upgrade-fail): an HTTP answer other than 101. The library's
  // websocket client reports it as an error "Unexpected server response: <status>", which
  // Socket/socket.js (mapWebSocketError, getCodeFromWSError in Utils/generics.js) turns into a
  // close with that status.
  const refused = emu.takeUpgradeFailure();
  if (refused) {
    log.debug(`websocket upgrade refused with ${refused}`);
    socket.end(`HTTP/1.1 ${refused} ${http.STATUS_CODES[refused] || 'Error'}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`);
    return;
  }
  wss.handleUpgrade(req, socket, head, (ws) => emu.attach(ws));
});

server.listen(port, HOST, () => {
  const p = server.address().port;
  writeOut(JSON.stringify({ ws: `ws://${HOST}:${p}/ws/chat`, control: `http://${HOST}:${p}`, hotel: hotelPhone }) + '\n');
  log.debug(`media host https://${emu.media.hostname}`);
});

const stop = () => {
  for (const client of wss.clients) client.terminate();
  server.closeAllConnections?.();
  server.close();
  emu.media.close();
  setImmediate(() => process.exit(0));
};
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
