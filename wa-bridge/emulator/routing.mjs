// Messages between the emulated devices (the guests' phones, the hotel's phone) and the hotel's
// companion device, in both directions, and the key bundles their sessions start from.
import { deflateSync } from 'node:zlib';
import {
  encodeBigEndian,
  extractE2ESessionFromRetryReceipt,
  getBinaryNodeChild,
  getBinaryNodeChildren,
  proto,
} from '@whiskeysockets/baileys';
import { LID_SERVER, PN_SERVER, jid } from './accounts.mjs';
import { BadRequest, editContent, guestContent, inboxEntry, mediaType, newMessageId, stanzaType } from './messaging.mjs';
import { HttpError, verifyDeviceIdentity } from './pairing.mjs';

const now = () => Math.floor(Date.now() / 1000);
const wallMs = () => performance.timeOrigin + performance.now();
const children = (node) => (Array.isArray(node?.content) ? node.content : []);
// Below this many one-time pre-keys on the server the device is told to upload more
// (handleEncryptNotification in Socket/messages-recv.js uploads when the count is under 5).
const LOW_PRE_KEYS = 5;

export class Routing {
  constructor(emu) {
    this.emu = emu;
  }

  // After the first login of a new device the phone sends it the initial history. The device
  // asked for it inline (historySyncConfig.inlineInitialPayloadInE2EeMsg in
  // generateRegistrationNode), and the client waits for it before it leaves its initial sync
  // state (Socket/chats.js, AwaitingInitialSync). The emulated account has no chats to sync.
  async sendInitialHistory() {
    const history = proto.HistorySync.encode({
      syncType: proto.HistorySync.HistorySyncType.INITIAL_BOOTSTRAP,
      conversations: [],
      progress: 100,
    }).finish();
    const message = {
      protocolMessage: {
        type: proto.Message.ProtocolMessage.Type.HISTORY_SYNC_NOTIFICATION,
        historySyncNotification: {
          syncType: proto.HistorySync.HistorySyncType.INITIAL_BOOTSTRAP,
          chunkOrder: 0,
          progress: 100,
          initialHistBootstrapInlinePayload: deflateSync(history),
        },
      },
    };
    // Peer messages between one's own devices (decodeMessageNode in Utils/decode-wa-message.js
    // takes them as from-me; process-message.js accepts history only from one's own devices).
    await this.phoneToCompanion(message, { from: jid(this.emu.hotel.pn, PN_SERVER), type: 'text', category: 'peer' });
  }

  // ---- key bundles ----

  // The companion's bundle as the server hands it out, taking its lowest one-time pre-key. When
  // few are left the device is told to upload more (an encrypt notification with the count).
  companionBundle(c) {
    const [id] = [...c.preKeys.keys()].sort((a, b) => a - b);
    let preKey;
    if (id !== undefined) {
      preKey = { id, public: c.preKeys.get(id) };
      c.preKeys.delete(id);
    }
    if (c.preKeys.size < LOW_PRE_KEYS && c.conn && c.live) {
      c.conn.send({
        tag: 'notification',
        attrs: { from: 's.whatsapp.net', type: 'encrypt', id: newMessageId(), t: String(now()) },
        content: [{ tag: 'count', attrs: { value: String(c.preKeys.size) } }],
      });
    }
    return { registrationId: c.registrationId, identity: c.identity, signedPreKey: c.signedPreKey, preKey };
  }

  async takeBundle(address) {
    const found = this.emu.accounts.resolve(address);
    if (!found) return null;
    const { account, device } = found;
    if (device === 0) return account.kind === 'hotel' ? account.phone.takeBundle() : account.peer.takeBundle();
    const c = account.kind === 'hotel' ? account.companion : null;
    return c && c.id === device ? this.companionBundle(c) : null;
  }

  // ---- messages from emulated devices to the companion ----

  async encryptToCompanion(peer, message) {
    const c = this.emu.hotel.companion;
    if (!c) throw new HttpError(409, 'no linked device');
    return peer.encrypt(this.emu.accounts.companionAddress(), message, async () => this.companionBundle(c));
  }

  async phoneToCompanion(message, attrs) {
    const enc = await this.encryptToCompanion(this.emu.hotel.phone, message);
    const id = attrs.id || newMessageId();
    this.emu.deliver({
      tag: 'message',
      attrs: { ...attrs, id, t: String(now()) },
      content: [{ tag: 'enc', attrs: { v: '2', type: enc.type }, content: enc.ciphertext }],
    });
    return id;
  }

  guest(phone) {
    const guest = this.emu.accounts.guests.get(String(phone || ''));
    if (!guest) throw new HttpError(404, `no guest ${phone}`);
    return guest;
  }

  // A guest's phone writes to the hotel. It encrypts for the companion only: the emulated hotel
  // phone needs no copy. A LID-addressed message names the sender's number in sender_pn when the
  // guest lets it be seen (extractAddressingContext in Utils/decode-wa-message.js). Answers the
  // id and every option it honoured, so a test knows which case it got.
  async guestSend(phone, body) {
    const guest = this.guest(phone);
    if (!this.emu.hotel.companion) throw new HttpError(409, 'no linked device');
    if (body.undecryptable != null && typeof body.undecryptable !== 'boolean' && body.undecryptable !== 'always')
      throw new BadRequest('undecryptable must be true, false or "always"');
    const undecryptable = body.undecryptable === true || body.undecryptable === 'always';
    // "always": every copy the phone sends again is spoilt too, so the message never becomes
    // readable (a phone whose session with the device stays broken).
    const spoilAlways = body.undecryptable === 'always';
    const editedId = body.edit_of != null ? String(body.edit_of) : '';
    if (editedId && !guest.sent.has(editedId)) throw new HttpError(404, `${phone} sent no message ${editedId}`);
    const answer = {};
    let { content, kind, url } = await guestContent(this.emu.media, body);
    answer.kind = kind;
    if (url) answer.url = url;
    const attrs = { from: this.emu.accounts.guestChat(guest), type: stanzaType(content), t: String(now()), notify: guest.pushName };
    if (editedId) {
      content = editContent(this.hotelChatOf(guest), editedId, content);
      // The stanza of an edit says so (sendMessage in Socket/messages-send.js sets edit="1").
      attrs.edit = '1';
      answer.edit_of = editedId;
    }
    if (guest.addressBy === 'lid') {
      attrs.sender_pn = jid(guest.pn, PN_SERVER);
      answer.sender_pn = attrs.sender_pn;
    }
    const id = newMessageId();
    guest.sent.set(id, { content, attrs, spoilAlways });
    if (undecryptable) answer.undecryptable = spoilAlways ? 'always' : true;
    this.emu.deliver(await this.guestStanza(guest, id, { undecryptable }));
    return { id, ...answer };
  }

  // The address a guest's phone has for the hotel: the form its own messages use.
  hotelChatOf(guest) {
    return guest.addressBy === 'pn' ? jid(this.emu.hotel.pn, PN_SERVER) : jid(this.emu.hotel.lid, LID_SERVER);
  }

  // The stanza of a guest's message `id`, freshly encrypted. `undecryptable`: the ciphertext
  // is spoilt after encryption, as a copy broken in transit is (see spoil); the
  // library cannot decrypt it and asks the phone for a retry (decryptMessageNode in
  // Utils/decode-wa-message.js leaves a CIPHERTEXT stub, handleMessage in
  // Socket/messages-recv.js answers it with sendRetryRequest). `retryCount`: the phone is
  // answering a retry receipt; the <enc> says which attempt it is (decryptMessageNode reads
  // its count).
  async guestStanza(guest, id, { undecryptable = false, retryCount = 0 } = {}) {
    const { content, attrs } = guest.sent.get(id);
    const enc = await this.encryptToCompanion(guest.peer, content);
    let ciphertext = Buffer.from(enc.ciphertext);
    if (undecryptable) ciphertext = spoil(ciphertext);
    const encAttrs = { v: '2', type: enc.type };
    const mt = mediaType(content);
    if (mt) encAttrs.mediatype = mt;
    if (retryCount) encAttrs.count = String(retryCount);
    return { tag: 'message', attrs: { ...attrs, id }, content: [{ tag: 'enc', attrs: encAttrs, content: ciphertext }] };
  }

  // Staff type on the hotel's phone: the companion gets the message as sent by its own account,
  // wrapped in a deviceSentMessage naming the chat, with the chat in `recipient`
  // (decodeMessageNode in Utils/decode-wa-message.js). In a chat addressed by LID the server
  // also names the sending account's own number in sender_pn: extractAddressingContext reads
  // sender_pn before peer_recipient_pn, so the library takes the hotel's number as the chat's
  // alternative address and handleMessage (Socket/messages-recv.js) stores that pair in its
  // LID mapping store. The emulator does it every time, the harder case for the client.
  async phoneSend(to, text) {
    const guest = this.guest(to);
    if (typeof text !== 'string' || !text) throw new BadRequest('text is required');
    const chat = this.emu.accounts.guestChat(guest);
    const lidChat = guest.addressBy !== 'pn';
    const attrs = {
      from: lidChat ? jid(this.emu.hotel.lid, LID_SERVER) : jid(this.emu.hotel.pn, PN_SERVER),
      recipient: chat,
      type: 'text',
      notify: this.emu.hotel.name,
    };
    const answer = {};
    if (lidChat) {
      attrs.sender_pn = jid(this.emu.hotel.pn, PN_SERVER);
      answer.sender_pn = attrs.sender_pn;
    }
    if (lidChat && this.emu.accounts.showsPhone(guest)) attrs.peer_recipient_pn = jid(guest.pn, PN_SERVER);
    const id = await this.phoneToCompanion({ deviceSentMessage: { destinationJid: chat, message: { conversation: text } } }, attrs);
    return { id, kind: 'text', ...answer };
  }

  // ---- retries ----

  // The companion could not decrypt a message and asks for it again (sendRetryRequest in
  // Socket/messages-recv.js: <receipt type="retry" to=sender> with <retry count> and its
  // <registration>, from the second try on also <keys>, a fresh bundle of its own). The guest's
  // phone records the request and sends the message again, encrypted anew; with <keys> it first
  // starts a new session from them (the library reads them back with
  // extractE2ESessionFromRetryReceipt in Utils/signal.js, as a phone does).
  async onCompanionRetry(node) {
    const found = this.emu.accounts.resolve(node.attrs.to);
    const id = node.attrs.id;
    const count = Number(getBinaryNodeChild(node, 'retry')?.attrs.count) || 1;
    if (found?.account.kind !== 'guest') {
      this.emu.log.debug(`retry receipt for ${id} to ${node.attrs.to}: no emulated phone resends it`);
      return;
    }
    const guest = found.account;
    guest.retryReceipts.push({ id, count, keys: !!getBinaryNodeChild(node, 'keys'), ts: now() });
    if (!guest.sent.has(id)) {
      this.emu.log.error(`retry receipt for ${id}: ${guest.pn} never sent it`);
      return;
    }
    const bundle = extractE2ESessionFromRetryReceipt(node);
    if (bundle) await guest.peer.replaceSession(this.emu.accounts.companionAddress(), bundle);
    const undecryptable = !!guest.sent.get(id).spoilAlways;
    this.emu.deliver(await this.guestStanza(guest, id, { retryCount: count, undecryptable }));
  }

  // A receipt the assistant sends for a guest's messages other than a retry: a read receipt
  // from readMessages (type "read", or "read-self" when the account hides read receipts), or
  // the acknowledgement handleMessage sends once a message is handled (no type: delivered;
  // "inactive" while offline), all through sendReceipt in Socket/messages-send.js, which names
  // the first id in the receipt's `id` and the others in its <list>. Receipts for the hotel
  // phone's own messages are not a guest's.
  onCompanionReceipt(node, ids) {
    const found = this.emu.accounts.resolve(node.attrs.to);
    if (found?.account.kind !== 'guest') return;
    found.account.receipts.push({ type: node.attrs.type || 'delivery', ids, ts: now() });
  }

  // The guest's phone cannot decrypt the assistant's message `id` and asks for it again, as the
  // library itself does (sendRetryRequest in Socket/messages-recv.js). The library answers in
  // handleReceipt: it looks the message up (its recent-message cache, then the getMessage of
  // its config: sendMessagesAgain), sends it again under the same id when found, and
  // acknowledges the receipt last (sendMessageAck in its finally). So once the ack is in, the
  // resent copy, if any, has been read: the answer tells whether one came.
  async guestRetry(phone, id, waitMs) {
    const guest = this.guest(phone);
    const sent = guest.inbox.filter((e) => e.id === id);
    if (!sent.length) throw new HttpError(404, `${phone} got no message ${id}`);
    const c = this.emu.hotel.companion;
    if (!c?.conn || !c.live) throw new HttpError(409, 'the linked device is not connected');
    const count = sent.length;
    const t = String(now());
    const receipt = {
      tag: 'receipt',
      attrs: { from: guest.receivedOn.get(id) || this.emu.accounts.guestChat(guest), id, type: 'retry', t },
      content: [
        { tag: 'retry', attrs: { count: String(count), id, t, v: '1', error: '0' } },
        { tag: 'registration', attrs: {}, content: encodeBigEndian(guest.peer.creds.registrationId) },
      ],
    };
    const acked = await c.conn.sendAwaitingAck(receipt, waitMs);
    const resent = guest.inbox.filter((e) => e.id === id).length > count;
    return { id, resent, acked };
  }

  // ---- messages from the companion ----

  // A <message> the assistant sends (relayMessage in Socket/messages-send.js): one <enc> per
  // device under <participants>, the account's device identity when any of them is a pre-key
  // message, or a single <enc> for a peer message to its own phone. The server acknowledges it;
  // each emulated device decrypts its copy, and a guest's phone reports delivery.
  async onClientMessage(conn, node) {
    const arrivedMs = wallMs();
    const c = conn.companion;
    const { id, to } = node.attrs;
    // A refusal asked for with /emu/reject-next: the server answers the stanza with an error
    // ack and delivers nothing. The library reads it in handleBadAck (Socket/messages-recv.js)
    // and reports the message as failed (messages.update, status ERROR, the code in
    // messageStubParameters; 463 and 479 have their own handling there).
    const addressee = this.emu.accounts.resolve(to)?.account;
    if (addressee?.kind === 'guest' && addressee.rejectNext) {
      const code = addressee.rejectNext;
      addressee.rejectNext = 0;
      addressee.rejected.push({ id, code, ts: now() });
      conn.send({ tag: 'ack', attrs: { class: 'message', id, from: to, t: String(now()), error: String(code) } });
      return;
    }
    conn.send({ tag: 'ack', attrs: { class: 'message', id, from: to, t: String(now()) } });
    let identityError = '';
    const identityNode = getBinaryNodeChild(node, 'device-identity');
    if (identityNode?.content) {
      try {
        verifyDeviceIdentity(Buffer.from(identityNode.content), this.emu.hotel.accountKey.public, c.identity);
      } catch (err) {
        identityError = `device identity: ${err.message}`;
      }
    }
    const targets = getBinaryNodeChildren(getBinaryNodeChild(node, 'participants'), 'to').map((t) => ({
      address: t.attrs.jid,
      enc: getBinaryNodeChild(t, 'enc'),
    }));
    const direct = getBinaryNodeChild(node, 'enc');
    if (direct) targets.push({ address: to, enc: direct });

    const from = this.emu.accounts.companionAddress();
    const received = [];
    let phoneCopy = null;
    for (const { address, enc } of targets) {
      const found = this.emu.accounts.resolve(address);
      if (!found || found.device !== 0 || !enc?.content) {
        this.emu.log.debug(`message ${id}: no device ${address}`);
        continue;
      }
      const peer = found.account.kind === 'hotel' ? this.emu.hotel.phone : found.account.peer;
      let message;
      let error = '';
      try {
        message = await peer.decrypt(from, enc.attrs.type, Buffer.from(enc.content));
      } catch (err) {
        error = `decrypt: ${err.message}`;
      }
      if (!error && enc.attrs.type === 'pkmsg' && !identityNode) error = 'pre-key message without device identity';
      if (found.account.kind === 'hotel') {
        phoneCopy = { message, error };
        continue;
      }
      received.push({ guest: found.account, message, error });
    }
    for (const { guest, message, error } of received) {
      const entry = message ? await inboxEntry(this.emu.media, id, message) : { id, kind: 'undecryptable', ts: now() };
      const problem = error || identityError;
      if (problem) entry.error = entry.error ? `${problem}; ${entry.error}` : problem;
      const dsm = phoneCopy?.message?.deviceSentMessage;
      entry.phone_copy = !!dsm && !phoneCopy.error && this.emu.accounts.resolve(dsm.destinationJid)?.account === guest;
      // The same id again: the library sent the message once more after a retry receipt.
      if (guest.inbox.some((e) => e.id === id)) entry.resent = true;
      else guest.receivedOn.set(id, to);
      // When the stanza reached the server and when the message reached the guest's phone
      // (decrypted, also the hotel phone's copy), in wall-clock milliseconds with a fraction:
      // what a load driver times an answer by, and the emulator's own share of that time.
      entry.stanza_at_ms = arrivedMs;
      entry.at_ms = wallMs();
      guest.inbox.push(entry);
      if (message) conn.send({ tag: 'receipt', attrs: { from: to, id, t: String(now()) } });
    }
    if (phoneCopy?.error) this.emu.log.error(`message ${id}, copy for the hotel phone: ${phoneCopy.error}`);
  }

  // Typing state (sendPresenceUpdate in Socket/chats.js: <chatstate to=…><composing/></chatstate>).
  onChatState(node) {
    const found = this.emu.accounts.resolve(node.attrs.to);
    const state = children(node)[0]?.tag;
    if (found?.account.kind === 'guest' && state) found.account.presence.push({ state, ts: now(), at_ms: wallMs() });
  }
}

// A ciphertext that no longer decrypts: its last byte flipped. A "msg" ends in its MAC, so the
// library finds no session that verifies it ("No matching sessions found for message"); in a
// "pkmsg" the byte belongs to the envelope's encoding, which then no longer parses. Both take
// the library's decrypt-failure path; neither is a reused message key, which it would refuse
// without asking for a retry (MISSING_KEYS_ERROR_TEXT in Utils/decode-wa-message.js).
function spoil(ciphertext) {
  const out = Buffer.from(ciphertext);
  out[out.length - 1] ^= 0xff;
  return out;
}
