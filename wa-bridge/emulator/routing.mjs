// Messages between the emulated devices (the guests' phones, the hotel's phone) and the hotel's
// companion device, in both directions, and the key bundles their sessions start from.
import { deflateSync } from 'node:zlib';
import { getBinaryNodeChild, getBinaryNodeChildren, proto } from '@whiskeysockets/baileys';
import { LID_SERVER, PN_SERVER, jid } from './accounts.mjs';
import { BadRequest, guestContent, inboxEntry, mediaType, newMessageId, stanzaType } from './messaging.mjs';
import { HttpError, verifyDeviceIdentity } from './pairing.mjs';

const now = () => Math.floor(Date.now() / 1000);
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
  // guest lets it be seen (extractAddressingContext in Utils/decode-wa-message.js).
  async guestSend(phone, body) {
    const guest = this.guest(phone);
    if (!this.emu.hotel.companion) throw new HttpError(409, 'no linked device');
    const content = await guestContent(this.emu.media, body);
    const enc = await this.encryptToCompanion(guest.peer, content);
    const id = newMessageId();
    const attrs = { from: this.emu.accounts.guestChat(guest), type: stanzaType(content), id, t: String(now()), notify: guest.pushName };
    if (guest.addressBy === 'lid') attrs.sender_pn = jid(guest.pn, PN_SERVER);
    const encAttrs = { v: '2', type: enc.type };
    const mt = mediaType(content);
    if (mt) encAttrs.mediatype = mt;
    this.emu.deliver({ tag: 'message', attrs, content: [{ tag: 'enc', attrs: encAttrs, content: enc.ciphertext }] });
    return { id };
  }

  // Staff type on the hotel's phone: the companion gets the message as sent by its own account,
  // wrapped in a deviceSentMessage naming the chat, with the chat in `recipient`
  // (decodeMessageNode in Utils/decode-wa-message.js).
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
    if (lidChat && this.emu.accounts.showsPhone(guest)) attrs.peer_recipient_pn = jid(guest.pn, PN_SERVER);
    const id = await this.phoneToCompanion({ deviceSentMessage: { destinationJid: chat, message: { conversation: text } } }, attrs);
    return { id };
  }

  // ---- messages from the companion ----

  // A <message> the assistant sends (relayMessage in Socket/messages-send.js): one <enc> per
  // device under <participants>, the account's device identity when any of them is a pre-key
  // message, or a single <enc> for a peer message to its own phone. The server acknowledges it;
  // each emulated device decrypts its copy, and a guest's phone reports delivery.
  async onClientMessage(conn, node) {
    const c = conn.companion;
    const { id, to } = node.attrs;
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
      guest.inbox.push(entry);
      if (message) conn.send({ tag: 'receipt', attrs: { from: to, id, t: String(now()) } });
    }
    if (phoneCopy?.error) this.emu.log.error(`message ${id}, copy for the hotel phone: ${phoneCopy.error}`);
  }

  // Typing state (sendPresenceUpdate in Socket/chats.js: <chatstate to=…><composing/></chatstate>).
  onChatState(node) {
    const found = this.emu.accounts.resolve(node.attrs.to);
    const state = children(node)[0]?.tag;
    if (found?.account.kind === 'guest' && state) found.account.presence.push({ state, ts: now() });
  }
}
