// Test-only entry of the sidecar: runs wa-bridge/bridge.mjs unchanged, in a process that trusts
// the WhatsApp Web emulator and nothing beyond the loopback interface.
//
//   WA_BRIDGE_SCRIPT=wa-bridge/emulator/trusting-bridge.mjs   (with WA_BRIDGE_WS_URL=<emulator ws>)
//
// Three changes, all in this process's memory, none on disk and none in the sidecar's code:
//  - the library's Noise certificate root (WA_CERT_DETAILS, read by processHandshake in
//    Utils/noise-handler.js) becomes the emulator's test root, so the emulator's certificate
//    chain verifies;
//  - the emulator's self-signed media certificate is trusted next to the system roots by the
//    two HTTPS clients the library uses for media: node:https for uploads (uploadWithNodeHttp in
//    Utils/messages-media.js, default agent) and fetch for downloads (getHttpStream, global
//    dispatcher). No other certificate check is relaxed;
//  - outgoing TCP connections to anything but the loopback interface are refused, so a stray
//    default (the library's real WhatsApp host, a media host, a link preview) fails at once
//    instead of leaving the machine.
import { fileURLToPath } from 'node:url';
import https from 'node:https';
import net from 'node:net';
import tls from 'node:tls';
import { MEDIA_TLS, TEST_ROOT } from './test-keys.mjs';

const LOOPBACK = new Set(['127.0.0.1', '::1', 'localhost', '::ffff:127.0.0.1']);
const connect = net.Socket.prototype.connect;
net.Socket.prototype.connect = function loopbackOnly(...args) {
  const first = Array.isArray(args[0]) ? args[0][0] : args[0];
  let host;
  if (first && typeof first === 'object') host = first.path ? undefined : first.host || 'localhost';
  else if (typeof first === 'number' || /^\d+$/.test(String(first))) host = typeof args[1] === 'string' ? args[1] : 'localhost';
  if (host !== undefined && !LOOPBACK.has(host)) {
    const err = Object.assign(new Error(`connection to ${host} refused: only loopback is allowed in emulator runs`), {
      code: 'ECONNREFUSED',
    });
    process.nextTick(() => this.destroy(err));
    return this;
  }
  return connect.apply(this, args);
};

const B = await import('@whiskeysockets/baileys');
B.WA_CERT_DETAILS.PUBLIC_KEY = TEST_ROOT.public;
B.WA_CERT_DETAILS.SERIAL = TEST_ROOT.serial;

const ca = [...tls.rootCertificates, MEDIA_TLS.cert];
https.globalAgent.options.ca = ca;
// Node creates fetch's global dispatcher (an undici Agent) on first use and keeps it under this
// symbol; a new Agent of the same class with the extra root replaces it.
await fetch('data:,');
const DISPATCHER = Symbol.for('undici.globalDispatcher.1');
const Agent = globalThis[DISPATCHER]?.constructor;
if (typeof Agent !== 'function') throw new Error('fetch dispatcher not found: cannot trust the emulator media host');
globalThis[DISPATCHER] = new Agent({ connect: { ca } });

// bridge.mjs runs as the sidecar when it is the script named on the command line.
process.argv[1] = fileURLToPath(new URL('../bridge.mjs', import.meta.url));
await import('../bridge.mjs');
