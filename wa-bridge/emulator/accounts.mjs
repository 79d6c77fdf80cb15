// The accounts the emulator holds: the hotel (its phone, the primary device 0, and at most one
// linked companion device: the assistant) and the guests (one phone each). Every account has a
// phone number (PN) and a LID, as on WhatsApp; addresses may use either form.
import { randomBytes, randomInt } from 'node:crypto';
import { Curve, jidDecode } from '@whiskeysockets/baileys';
import { SignalPeer } from './signal-peer.mjs';

export const PN_SERVER = 's.whatsapp.net';
export const LID_SERVER = 'lid';
export const ADDRESS_MODES = ['pn', 'lid', 'lid-no-pn'];

// LIDs are opaque numbers, unrelated to the phone number.
function newLidUser(taken) {
  for (;;) {
    const lid = String(randomInt(10_000_000, 99_999_999)) + String(randomInt(1_000_000, 9_999_999));
    if (!taken.has(lid)) return lid;
  }
}

export const jid = (user, server, device) => `${user}${device ? `:${device}` : ''}@${server}`;

export class Accounts {
  constructor({ hotelPhone, hotelName }) {
    this.byLid = new Map();
    this.guests = new Map();
    const accountKey = Curve.generateKeyPair();
    this.hotel = {
      kind: 'hotel',
      pn: hotelPhone,
      lid: newLidUser(this.byLid),
      name: hotelName,
      // The account (ADV) signing key; on WhatsApp it is also the primary phone's identity key.
      accountKey,
      // rawId of the account's device identities (ADVDeviceIdentity.rawId).
      rawId: randomBytes(4).readUInt32BE(0),
      phone: new SignalPeer({ identityKeyPair: accountKey }),
      companion: null,
      nextDeviceId: 1,
      nextKeyIndex: 1,
    };
    this.byLid.set(this.hotel.lid, this.hotel);
  }

  addGuest({ phone, pushName, addressBy }) {
    const guest = {
      kind: 'guest',
      pn: phone,
      lid: newLidUser(this.byLid),
      pushName,
      addressBy,
      peer: new SignalPeer(),
      inbox: [],
      presence: [],
      // What the guest's phone sent: id -> { content, attrs }, for edits and resends.
      sent: new Map(),
      // The address each message of the assistant reached this phone on, by id.
      receivedOn: new Map(),
      // Retry receipts the assistant sent for this guest's messages.
      retryReceipts: [],
      // The other receipts the assistant sent for this guest's messages (read, delivery, ...).
      receipts: [],
      // The server refuses the assistant's next message to this guest with this code (0: no).
      rejectNext: 0,
      rejected: [],
    };
    this.guests.set(phone, guest);
    this.byLid.set(guest.lid, guest);
    return guest;
  }

  // An address to { account, device, isLid }, or null when nobody has it.
  resolve(address) {
    const decoded = jidDecode(address);
    if (!decoded?.user) return null;
    let account = null;
    if (decoded.server === LID_SERVER) account = this.byLid.get(decoded.user) || null;
    else if (decoded.server === PN_SERVER || decoded.server === 'c.us')
      account = decoded.user === this.hotel.pn ? this.hotel : this.guests.get(decoded.user) || null;
    if (!account) return null;
    return { account, device: decoded.device || 0, isLid: decoded.server === LID_SERVER };
  }

  // The address a guest's own messages come from.
  guestChat(guest) {
    return guest.addressBy === 'pn' ? jid(guest.pn, PN_SERVER) : jid(guest.lid, LID_SERVER);
  }

  // Whether the server tells others a guest's phone number next to its LID.
  showsPhone(guest) {
    return guest.addressBy !== 'lid-no-pn';
  }

  // Signal address of the hotel's companion device between the emulated devices.
  companionAddress() {
    const c = this.hotel.companion;
    return c ? jid(this.hotel.lid, LID_SERVER, c.id) : null;
  }
}
