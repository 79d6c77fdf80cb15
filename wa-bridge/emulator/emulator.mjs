// The emulated WhatsApp server: accounts, client connections, login, pairing, and the offline
// queue of the hotel's companion device (the assistant). Messages are routed in routing.mjs.
import { Curve, getBinaryNodeChild, getBinaryNodeChildren } from '@whiskeysockets/baileys';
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

// The message ids a receipt names: its id and those of its <list> (sendReceipt in
// Socket/messages-send.js puts the rest of a batch there).
function receiptIds(node) {
  const list = getBinaryNodeChild(node, 'list');
  return [node.attrs.id, ...getBinaryNodeChildren(list, 'item').map((i) => i.attrs.id)].filter(Boolean);
}

export class Emulator {
  constructor({ hotelPhone = '6281100000000', hotelName = 'Emulated Hotel', log }) {
    this.log = log;
    this.accounts = new Accounts({ hotelPhone, hotelName });
    this.media = new MediaHost({ log });
    this.staticKeyPair = Curve.generateKeyPair();
    this.certChain = makeCertChain(TEST_ROOT, this.staticKeyPair.public);
    this.connections = new Set();
    this.routing = new Routing(this);
    // The next `count` websocket upgrades are answered with this HTTP status instead of 101.
    this.upgradeFailures = { status: 0, count: 0 };
  }

  // The status to refuse this upgrade with, or 0 to accept it.
  takeUpgradeFailure() {
    const f = this.upgradeFailures;
    if (!f.count) return 0;
    f.count--;
    return f.status;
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
    // Delivery is at least once: what the device was sent and never acknowledged goes out again,
    // ahead of what waited, with this login's offline delivery.
    if (c.unacked.size) {
      this.log.debug(`${c.unacked.size} unacknowledged message(s) delivered again`);
      c.queue = [...c.unacked.values(), ...c.queue];
      c.unacked.clear();
    }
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
        // Receipts from the client (sendReceipt in Socket/messages-send.js) are acknowledged.
        // A receipt is also how the client acknowledges the messages it names (handleMessage in
        // Socket/messages-recv.js sends one instead of an ack once a message is handled). A
        // retry receipt (sendRetryRequest there) asks the sender's phone for the message again.
        this.acknowledged(conn, receiptIds(node));
        conn.send({
          tag: 'ack',
          attrs: { class: 'receipt', id: node.attrs.id, from: node.attrs.to, ...(node.attrs.type ? { type: node.attrs.type } : {}) },
        });
        if (node.attrs.type === 'retry') await this.routing.onCompanionRetry(node);
        else this.routing.onCompanionReceipt(node, receiptIds(node));
        return;
      case 'chatstate':
        return this.routing.onChatState(node);
      case 'ib': {
        const batch = getBinaryNodeChild(node, 'offline_batch');
        if (batch) this.sendOfflineBatch(conn, Number(batch.attrs.count) || OFFLINE_BATCH);
        return;
      }
      case 'ack':
        // The client acknowledges each stanza it handled, with an error code when it could not
        // use it (sendMessageAck and buildAckStanza in Utils/stanza-ack.js): either way the
        // stanza reached it and is not delivered again.
        if (node.attrs.class === 'message') this.acknowledged(conn, [node.attrs.id]);
        conn.onAck(node);
        return;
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

  // A message stanza for the companion: sent at once while it is online, else queued for its
  // next login. Either way it is held until the device acknowledges it (an ack or a receipt
  // naming it) and delivered again at the next login if it never does, as the real server
  // delivers at least once: a device that drops or crashes between reading a message and
  // acknowledging it gets it again.
  deliver(stanza) {
    const c = this.hotel.companion;
    if (!c) throw new HttpError(409, 'no linked device');
    if (c.conn && c.live) this.sendTracked(c, c.conn, stanza);
    else c.queue.push(stanza);
  }

  sendTracked(c, conn, stanza) {
    if (stanza.tag === 'message') c.unacked.set(stanza.attrs.id, stanza);
    return conn.send(stanza);
  }

  acknowledged(conn, ids) {
    const c = conn.companion;
    if (!c) return;
    for (const id of ids) c.unacked.delete(id);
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
      this.sendTracked(c, conn, { ...stanza, attrs: { ...stanza.attrs, offline: '1' } });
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
      unacked: c ? c.unacked.size : 0,
      media: {
        upload: `https://${this.media.hostname}`,
        download_elsewhere: this.media.elsewhereBase,
        downloads: this.media.downloads(),
      },
    };
  }
}
