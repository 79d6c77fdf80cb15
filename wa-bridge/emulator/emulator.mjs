// The emulated WhatsApp server: accounts, client connections, login, pairing, and the offline
// queue of the hotel's companion device (the assistant). Messages are routed in routing.mjs.
import { Curve, getBinaryNodeChild } from '@whiskeysockets/baileys';
import { Accounts, LID_SERVER, PN_SERVER, jid } from './accounts.mjs';
import { Connection } from './connection.mjs';
import { answerIq, errorIq, resultIq } from './iq.mjs';
import { MediaHost } from './media.mjs';
import { makeCertChain } from './noise.mjs';
import { HttpError, completePairing, offerPairing, parseQr, readRegistration } from './pairing.mjs';
import { Routing } from './routing.mjs';
import { TEST_ROOT } from './test-keys.mjs';

const now = () => Math.floor(Date.now() / 1000);
const children = (node) => (Array.isArray(node?.content) ? node.content : []);
const OFFLINE_BATCH = 100;

export class Emulator {
  constructor({ hotelPhone = '6281100000000', hotelName = 'Emulated Hotel', log }) {
    this.log = log;
    this.accounts = new Accounts({ hotelPhone, hotelName });
    this.media = new MediaHost({ log });
    this.staticKeyPair = Curve.generateKeyPair();
    this.certChain = makeCertChain(TEST_ROOT, this.staticKeyPair.public);
    this.connections = new Set();
    this.routing = new Routing(this);
  }

  get hotel() {
    return this.accounts.hotel;
  }

  attach(ws) {
    const conn = new Connection(ws, {
      staticKeyPair: this.staticKeyPair,
      certChain: this.certChain,
      log: this.log,
      onLogin: (c) => this.onLogin(c),
      onNode: (c, node) => this.onNode(c, node),
      onClose: (c) => this.onClose(c),
    });
    this.connections.add(conn);
  }

  onClose(conn) {
    this.connections.delete(conn);
    const c = conn.companion;
    if (c && c.conn === conn) {
      c.conn = null;
      c.live = false;
      this.log.debug('companion disconnected');
    }
  }

  // The ClientPayload after the handshake: a registration (no credentials yet) gets the QR refs;
  // a login (generateLoginNode in Utils/validate-connection.js: the number and device id, over a
  // connection authenticated with the device's noise key) gets success or a 401 failure.
  async onLogin(conn) {
    const p = conn.payload;
    if (p.devicePairingData && !p.username) {
      let registration;
      try {
        registration = readRegistration(p);
      } catch (err) {
        this.log.error(`registration refused: ${err.message}`);
        conn.send({ tag: 'failure', attrs: { reason: '400', location: 'emulator' } });
        conn.closeSoon();
        return;
      }
      offerPairing(conn, registration);
      this.log.debug('QR refs offered');
      return;
    }
    const c = this.hotel.companion;
    const user = p.username != null ? String(p.username) : '';
    if (!c || user !== this.hotel.pn || Number(p.device) !== c.id || !conn.clientStatic.equals(c.noisePublic)) {
      this.log.debug(`login of ${user}:${p.device} refused`);
      conn.send({ tag: 'failure', attrs: { reason: '401', location: 'emulator' } });
      conn.closeSoon();
      return;
    }
    // A second login of the same device replaces the first (the older one is told "conflict").
    if (c.conn && c.conn !== conn) c.conn.streamError({}, [{ tag: 'conflict', attrs: { type: 'replaced' } }]);
    c.conn = conn;
    c.live = false;
    conn.companion = c;
    conn.send({
      tag: 'success',
      attrs: { t: String(now()), lid: jid(this.hotel.lid, LID_SERVER, c.id), creation: String(c.created) },
    });
    this.log.debug('companion logged in');
  }

  async onNode(conn, node) {
    if (!conn.companion) {
      // A connection waiting for its QR to be scanned pings and acknowledges the refs.
      if (node.tag === 'iq' && node.attrs.xmlns === 'w:p') conn.send(resultIq(node));
      else if (!(node.tag === 'iq' && node.attrs.type === 'result')) this.log.debug(`ignored <${node.tag}> before login`);
      return;
    }
    switch (node.tag) {
      case 'iq':
        return this.onIq(conn, node);
      case 'message':
        return this.routing.onClientMessage(conn, node);
      case 'receipt':
        // Receipts from the client (sendReceipt in Socket/messages-send.js) are acknowledged. A
        // retry receipt (sendRetryRequest in Socket/messages-recv.js) means the client could not
        // decrypt a message; the emulated phones do not resend, so it is reported.
        if (node.attrs.type === 'retry') this.log.error(`the companion could not decrypt message ${node.attrs.id} (retry receipt)`);
        conn.send({
          tag: 'ack',
          attrs: { class: 'receipt', id: node.attrs.id, from: node.attrs.to, ...(node.attrs.type ? { type: node.attrs.type } : {}) },
        });
        return;
      case 'chatstate':
        return this.routing.onChatState(node);
      case 'ib': {
        const batch = getBinaryNodeChild(node, 'offline_batch');
        if (batch) this.sendOfflineBatch(conn, Number(batch.attrs.count) || OFFLINE_BATCH);
        return;
      }
      case 'ack':
      case 'presence':
      case 'call':
        return;
      default:
        this.log.debug(`ignored <${node.tag}>`);
    }
  }

  async onIq(conn, node) {
    if (node.attrs.type !== 'get' && node.attrs.type !== 'set') return;
    let reply;
    try {
      reply = await answerIq(this, conn, node);
    } catch (err) {
      this.log.error(`iq ${node.attrs.xmlns}: ${err.message}`);
      reply = errorIq(node, 400, 'bad-request');
    }
    if (!reply) {
      this.log.error(`iq ${node.attrs.xmlns} <${children(node)[0]?.tag || ''}> not emulated`);
      reply = errorIq(node, 501, 'feature-not-implemented');
    }
    conn.send(reply);
    // The client turns active once its pre-keys are up (CB:success in Socket/socket.js); the
    // server then hands over what arrived while it was away.
    if (node.attrs.xmlns === 'passive' && children(node)[0]?.tag === 'active') this.startOfflineDelivery(conn);
  }

  // ---- delivery to the companion ----

  deliver(stanza) {
    const c = this.hotel.companion;
    if (!c) throw new HttpError(409, 'no linked device');
    if (c.conn && c.live) c.conn.send(stanza);
    else c.queue.push(stanza);
  }

  // Offline delivery as the client handles it (CB:ib,,offline_preview and CB:ib,,offline in
  // Socket/socket.js): a preview, the client asks for a batch, the stanzas marked offline, then
  // the count of all of them.
  startOfflineDelivery(conn) {
    const c = conn.companion;
    if (!c || c.conn !== conn || conn.offlineStarted) return;
    conn.offlineStarted = true;
    conn.offlineTotal = 0;
    if (!c.queue.length) return this.finishOfflineDelivery(conn);
    this.sendOfflinePreview(conn);
  }

  sendOfflinePreview(conn) {
    const c = conn.companion;
    const messages = c.queue.filter((s) => s.tag === 'message').length;
    conn.send({
      tag: 'ib',
      attrs: {},
      content: [
        {
          tag: 'offline_preview',
          attrs: { count: String(c.queue.length), message: String(messages), notification: '0', receipt: '0', call: '0', appdata: '0' },
        },
      ],
    });
  }

  sendOfflineBatch(conn, count) {
    const c = conn.companion;
    if (!c || c.conn !== conn || !conn.offlineStarted || c.live) return;
    for (const stanza of c.queue.splice(0, count)) {
      conn.send({ ...stanza, attrs: { ...stanza.attrs, offline: '1' } });
      conn.offlineTotal++;
    }
    if (c.queue.length) this.sendOfflinePreview(conn);
    else this.finishOfflineDelivery(conn);
  }

  finishOfflineDelivery(conn) {
    const c = conn.companion;
    conn.send({ tag: 'ib', attrs: {}, content: [{ tag: 'offline', attrs: { count: String(conn.offlineTotal) } }] });
    c.live = true;
    if (!c.firstLoginDone) {
      c.firstLoginDone = true;
      this.routing.sendInitialHistory().catch((err) => this.log.error(`history: ${err.message}`));
    }
  }

  // ---- pairing and the device's lifecycle ----

  pairingConnection() {
    return [...this.connections].find((c) => c.pairing && !c.closed && !c.pairingTaken) || null;
  }

  async scan(code) {
    const conn = this.pairingConnection();
    if (!conn) throw new HttpError(409, 'no QR code on offer');
    if (!code) throw new HttpError(400, 'code is required: the text of the QR code the phone reads');
    const { advSecret } = parseQr(code, conn);
    conn.pairingTaken = true;
    const companion = await completePairing(conn, this.hotel, advSecret).catch((err) => {
      throw err instanceof HttpError ? err : new HttpError(502, `pairing did not complete: ${err.message}`);
    });
    if (this.hotel.companion) this.removeCompanion('replaced by a new link');
    this.hotel.companion = companion;
    this.log.debug(`paired device ${companion.id}`);
    // The client logs in again with its new credentials (restartRequired).
    conn.streamError({ code: '515' });
    return { device_jid: jid(this.hotel.pn, PN_SERVER, companion.id), lid: jid(this.hotel.lid, LID_SERVER, companion.id) };
  }

  // The phone unlinks the device (or the device logs itself out): a connected device is told
  // with stream error 401 / device_removed; a later login gets failure 401.
  removeCompanion(reason) {
    const c = this.hotel.companion;
    if (!c) return false;
    this.hotel.companion = null;
    this.log.debug(`companion removed: ${reason}`);
    const conn = c.conn;
    c.conn = null;
    if (conn) {
      conn.companion = null;
      if (reason !== 'logout') conn.streamError({ code: '401' }, [{ tag: 'conflict', attrs: { type: 'device_removed' } }]);
    }
    return true;
  }

  connected() {
    const conn = this.hotel.companion?.conn;
    if (!conn) throw new HttpError(409, 'the linked device is not connected');
    return conn;
  }

  state() {
    const c = this.hotel.companion;
    return {
      paired: !!c,
      connected: !!c?.conn,
      qr: this.pairingConnection()?.pairing.refs[0] || '',
      device_jid: c ? jid(this.hotel.pn, PN_SERVER, c.id) : '',
    };
  }
}
