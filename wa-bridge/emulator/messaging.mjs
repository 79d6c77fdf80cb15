// Message contents: what an emulated phone puts into a message, and what the emulator reads
// back out of one the assistant sent (the record /emu/inbox returns).
import { createHash, randomBytes } from 'node:crypto';
import { normalizeMessageContent, proto } from '@whiskeysockets/baileys';

// Message ids as phones make them: 32 upper-case hex digits.
export const newMessageId = () => randomBytes(16).toString('hex').toUpperCase();

export class BadRequest extends Error {
  constructor(message) {
    super(message);
    this.status = 400;
  }
}

// The fields of POST /emu/send: who sends, one kind of content, and the options.
export const GUEST_KINDS = ['text', 'image', 'document', 'audio', 'video', 'location', 'contact', 'sticker'];
const MEDIA_KINDS = new Set(['image', 'document', 'audio', 'video', 'sticker']);
export const GUEST_SEND_FIELDS = ['from', ...GUEST_KINDS, 'url', 'edit_of', 'undecryptable'];

// The fields each kind's object may carry.
const KIND_FIELDS = {
  image: ['data_base64', 'mime', 'caption'],
  video: ['data_base64', 'mime', 'caption', 'seconds'],
  document: ['data_base64', 'mime', 'caption', 'file_name'],
  audio: ['data_base64', 'mime', 'seconds', 'ptt'],
  sticker: ['data_base64', 'mime'],
  location: ['lat', 'lng', 'name'],
  contact: ['name', 'phone'],
};

function kindObject(obj, kind) {
  if (!obj || typeof obj !== 'object' || Array.isArray(obj)) throw new BadRequest(`${kind} must be an object`);
  const unknown = Object.keys(obj).filter((k) => !KIND_FIELDS[kind].includes(k));
  if (unknown.length) throw new BadRequest(`unknown field ${kind}.${unknown.join(', ')}`);
  return obj;
}

function mediaData(obj, kind) {
  const data = Buffer.from(String(obj.data_base64 || ''), 'base64');
  if (!data.length) throw new BadRequest(`${kind}.data_base64 is empty`);
  return data;
}

const seconds = (v) => (v == null ? undefined : Math.max(0, Math.round(Number(v)) || 0));

// The vCard a phone attaches when a contact is shared: the library's own example of a
// contactMessage (displayName plus vcard with the number in TEL and its waid).
function vcardOf(name, phone) {
  return ['BEGIN:VCARD', 'VERSION:3.0', `FN:${name}`, `TEL;type=CELL;type=VOICE;waid=${phone}:+${phone}`, 'END:VCARD'].join('\n');
}

// Media content of one kind as the sending phone builds it (prepareWAMessageMedia and
// generateWAMessageContent in Utils/messages.js give the fields: the upload's url, directPath,
// keys and hashes, then mimetype and the kind's own fields). The file is encrypted and stored
// on the media host first; with `elsewhere`, on its second download host.
async function mediaContent(media, kind, obj, elsewhere) {
  const data = mediaData(obj, kind);
  // Stickers use the image keys and path (MEDIA_HKDF_KEY_MAPPING, MEDIA_PATH_MAP in Defaults).
  const fields = await media.uploadFromGuest(kind, data, { elsewhere });
  const caption = obj.caption ? String(obj.caption) : undefined;
  switch (kind) {
    case 'image':
      return { imageMessage: { ...fields, mimetype: String(obj.mime || 'image/jpeg'), caption } };
    case 'video':
      return { videoMessage: { ...fields, mimetype: String(obj.mime || 'video/mp4'), caption, seconds: seconds(obj.seconds) } };
    case 'audio': {
      // A voice note is an ogg/opus recording flagged ptt.
      const ptt = !!obj.ptt;
      const mimetype = String(obj.mime || (ptt ? 'audio/ogg; codecs=opus' : 'audio/mpeg'));
      return { audioMessage: { ...fields, mimetype, seconds: seconds(obj.seconds), ptt } };
    }
    case 'sticker':
      return { stickerMessage: { ...fields, mimetype: String(obj.mime || 'image/webp'), isAnimated: false } };
    case 'document': {
      const name = String(obj.file_name || 'file');
      const documentMessage = { ...fields, mimetype: String(obj.mime || 'application/octet-stream'), fileName: name, title: name, caption };
      // Phones wrap a captioned document.
      return caption ? { documentWithCaptionMessage: { message: { documentMessage } } } : { documentMessage };
    }
  }
  throw new BadRequest(`${kind} is not media`);
}

// The proto.Message (as an object) a guest's phone sends for a control request body, and the
// options it honoured: { content, kind, url? }. Exactly one kind is given.
export async function guestContent(media, body) {
  const kinds = GUEST_KINDS.filter((k) => body[k] != null);
  if (kinds.length !== 1) throw new BadRequest(`exactly one of ${GUEST_KINDS.join(', ')} is required`);
  const [kind] = kinds;
  if (body.url != null && !MEDIA_KINDS.has(kind)) throw new BadRequest('url is only for media');
  // The emulator serves files from its own loopback listeners only: `url` must name its second
  // download host (GET /emu/state, media.download_elsewhere).
  if (body.url != null && String(body.url).replace(/\/+$/, '') !== media.elsewhereBase)
    throw new BadRequest(`url must name the second download host ${media.elsewhereBase}`);
  const elsewhere = body.url != null;
  if (kind === 'text') {
    if (typeof body.text !== 'string' || !body.text) throw new BadRequest('text must be a non-empty string');
    return { content: { conversation: body.text }, kind };
  }
  const obj = kindObject(body[kind], kind);
  if (MEDIA_KINDS.has(kind)) {
    const content = await mediaContent(media, kind, obj, elsewhere);
    const m = normalizeMessageContent(content)[`${kind}Message`];
    return { content, kind, ...(elsewhere ? { url: m.url } : {}) };
  }
  if (kind === 'location') {
    const lat = Number(obj.lat);
    const lng = Number(obj.lng);
    if (!(Math.abs(lat) <= 90) || !(Math.abs(lng) <= 180)) throw new BadRequest('location.lat and location.lng must be coordinates');
    return { content: { locationMessage: { degreesLatitude: lat, degreesLongitude: lng, name: obj.name ? String(obj.name) : undefined } }, kind };
  }
  const name = String(obj.name || '');
  const phone = String(obj.phone || '');
  if (!name || !/^\d{6,15}$/.test(phone)) throw new BadRequest('contact needs a name and a phone of 6 to 15 digits');
  return { content: { contactMessage: { displayName: name, vcard: vcardOf(name, phone) } }, kind };
}

// A guest's edit of its earlier message, shaped as the library shapes its own edits
// (generateWAMessageContent in Utils/messages.js with `edit`: a protocolMessage of type
// MESSAGE_EDIT naming the edited message's key, with the new content in editedMessage). The key
// is the sender's view of that message: its own (fromMe) in the chat with the hotel.
export function editContent(hotelChat, editedId, content) {
  const text = content.conversation;
  return {
    protocolMessage: {
      key: { remoteJid: hotelChat, fromMe: true, id: editedId },
      type: proto.Message.ProtocolMessage.Type.MESSAGE_EDIT,
      // The library sends edited text as extendedTextMessage.
      editedMessage: text != null ? { extendedTextMessage: { text } } : content,
      timestampMs: Date.now(),
    },
  };
}

// What the guest's phone shows for a message the assistant sent. Media is fetched from the
// media host and checked the way a recipient does; a failed check is reported in `error`
// (the record is kept so a test sees the fault).
export async function inboxEntry(media, id, message) {
  const content = normalizeMessageContent(message) || {};
  const entry = { id, kind: '', text: '', caption: '', file_name: '', mime: '', sha256: '', quoted_id: '', ts: Math.floor(Date.now() / 1000) };
  let ctx;
  if (content.conversation) {
    entry.kind = 'text';
    entry.text = content.conversation;
  } else if (content.extendedTextMessage) {
    entry.kind = 'text';
    entry.text = content.extendedTextMessage.text || '';
    ctx = content.extendedTextMessage.contextInfo;
  } else if (content.imageMessage || content.documentMessage) {
    const kind = content.imageMessage ? 'image' : 'document';
    const m = content.imageMessage || content.documentMessage;
    entry.kind = kind;
    entry.caption = m.caption || '';
    entry.file_name = m.fileName || '';
    entry.mime = m.mimetype || '';
    ctx = m.contextInfo;
    try {
      const plain = await media.open(kind, m);
      entry.sha256 = createHash('sha256').update(plain).digest('hex');
      entry.size = plain.length;
    } catch (err) {
      entry.error = err.message;
    }
  } else {
    entry.kind = Object.keys(content).find((k) => k !== 'messageContextInfo') || 'empty';
  }
  if (ctx?.stanzaId) entry.quoted_id = ctx.stanzaId;
  return entry;
}

// The media type of the <enc> nodes and the message type of the stanza, as the library sets
// them on its own sends (getMediaType and getMessageType in Socket/messages-send.js).
export function mediaType(content) {
  const c = normalizeMessageContent(content) || {};
  if (c.imageMessage) return 'image';
  if (c.videoMessage) return c.videoMessage.gifPlayback ? 'gif' : 'video';
  if (c.audioMessage) return c.audioMessage.ptt ? 'ptt' : 'audio';
  if (c.contactMessage) return 'vcard';
  if (c.documentMessage) return 'document';
  if (c.stickerMessage) return 'sticker';
  return undefined;
}
export const stanzaType = (content) => (mediaType(content) ? 'media' : 'text');
