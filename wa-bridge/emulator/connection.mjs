// One client connection: the websocket, its Noise state, and binary nodes in and out.
//
// The client (Socket/socket.js) sends its hello, the server answers with its hello, the client
// finishes with its static key and a ClientPayload, and from then on both sides exchange
// encrypted binary nodes (WABinary/encode.js, WABinary/decode.js). Frames are handled one at a
// time, in order, as the client expects its stanzas to be.
import { randomBytes } from 'node:crypto';
import { decodeBinaryNode, encodeBinaryNode } from '@whiskeysockets/baileys';
import { NoiseServer } from './noise.mjs';

let nextConnectionId = 1;

const ackKey = (tag, attrs) => `${tag}:${attrs.type || ''}:${attrs.id}`;

export class Connection {
  constructor(ws, { staticKeyPair, certChain, log, onLogin, onNode, onClose }) {
    this.id = nextConnectionId++;
    this.ws = ws;
    this.log = log;
    this.noise = new NoiseServer({ staticKeyPair, certChain });
    this.stage = 'hello';
    this.closed = false;
    this.clientStatic = null;
    this.payload = null;
    // Set once the server accepted a login: the companion it speaks for.
    this.companion = null;
    this.pendingIqs = new Map();
    // "class:id" -> resolve, for stanzas whose ack the server waits for.
    this.ackWaiters = new Map();
    this.queue = Promise.resolve();
    this.onLogin = onLogin;
    this.onNode = onNode;
    ws.on('message', (data) => this.enqueue(() => this.receive(data)));
    ws.on('close', () => {
      this.closed = true;
      for (const { reject, timer } of this.pendingIqs.values()) {
        clearTimeout(timer);
        reject(new Error('connection closed'));
      }
      this.pendingIqs.clear();
      for (const resolve of this.ackWaiters.values()) resolve(false);
      this.ackWaiters.clear();
      onClose(this);
    });
    ws.on('error', (err) => log.debug(`connection ${this.id}: ${err.message}`));
  }

  enqueue(work) {
    this.queue = this.queue.then(work).catch((err) => {
      this.log.error(`connection ${this.id}: ${err.stack || err.message}`);
      this.terminate();
    });
  }

  async receive(data) {
    if (this.closed) return;
    for (const frame of this.noise.receive(Buffer.from(data))) {
      if (this.stage === 'hello') {
        this.sendRaw(this.noise.serverHello(frame));
        this.stage = 'finish';
      } else if (this.stage === 'finish') {
        const { clientStatic, payload } = this.noise.clientFinish(frame);
        this.clientStatic = clientStatic;
        this.payload = payload;
        this.stage = 'nodes';
        await this.onLogin(this);
      } else {
        const node = await decodeBinaryNode(this.noise.decryptTransport(frame));
        if (node.tag === 'iq' && (node.attrs.type === 'result' || node.attrs.type === 'error')) {
          const pending = this.pendingIqs.get(node.attrs.id);
          if (pending) {
            this.pendingIqs.delete(node.attrs.id);
            clearTimeout(pending.timer);
            pending.resolve(node);
            continue;
          }
        }
        await this.onNode(this, node);
      }
    }
  }

  sendRaw(bytes) {
    if (!this.closed && this.ws.readyState === this.ws.OPEN) this.ws.send(bytes);
  }

  send(node) {
    if (this.closed) return false;
    this.sendRaw(this.noise.frame(encodeBinaryNode(node)));
    return true;
  }

  // A server-initiated iq; resolves with the client's result or error node.
  query(node, timeoutMs = 15000) {
    const id = node.attrs.id || randomBytes(6).toString('hex');
    node.attrs.id = id;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pendingIqs.delete(id);
        reject(new Error(`no answer to iq ${id}`));
      }, timeoutMs);
      this.pendingIqs.set(id, { resolve, reject, timer });
      this.send(node);
    });
  }

  // Sends a stanza the client acknowledges (buildAckStanza in Utils/stanza-ack.js: an <ack>
  // with the stanza's id, its tag as class and its type); resolves true once the ack is in,
  // false when none came within timeoutMs or the connection closed first. The type tells apart
  // stanzas with one id, such as a message's delivery receipt and a retry receipt for it.
  sendAwaitingAck(node, timeoutMs) {
    const key = ackKey(node.tag, node.attrs);
    return new Promise((resolve) => {
      const timer = setTimeout(() => done(false), timeoutMs);
      const done = (ok) => {
        clearTimeout(timer);
        if (this.ackWaiters.get(key) === done) this.ackWaiters.delete(key);
        resolve(ok);
      };
      this.ackWaiters.set(key, done);
      if (!this.send(node)) done(false);
    });
  }

  // An <ack> from the client: wakes whoever waits for it.
  onAck(node) {
    this.ackWaiters.get(ackKey(node.attrs.class, node.attrs))?.(true);
  }

  // Sends a stream error and closes. The client ends the connection itself when it reads one
  // (CB:stream:error in Socket/socket.js); the socket is cut if it has not after a second.
  streamError(attrs, content) {
    this.send({ tag: 'stream:error', attrs, content });
    this.closeSoon();
  }

  closeSoon() {
    if (this.closed) return;
    const timer = setTimeout(() => this.terminate(), 1000);
    this.ws.once('close', () => clearTimeout(timer));
  }

  // Drops the socket without a closing handshake, as a lost network does.
  terminate() {
    if (!this.closed) this.ws.terminate();
  }
}
