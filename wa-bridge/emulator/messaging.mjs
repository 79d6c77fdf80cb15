// Message contents: what an emulated phone puts into a message, and what the emulator reads
// back out of one the assistant sent (the record /emu/inbox returns).
import { createHash, randomBytes } from 'node:crypto';
import { normalizeMessageContent } from '@whiskeysockets/baileys';

// Message ids as phones make them: 32 upper-case hex digits.
export const newMessageId = () => randomBytes(16).toString('hex').toUpperCase();

export class BadRequest extends Error {
  constructor(message) {
    super(message);
    this.status = 400;
  }
}

function mediaInput(obj, what) {
  if (!obj || typeof obj !== 'object') throw new BadRequest(`${what} must be an object`);
  const data = Buffer.from(String(obj.data_base64 || ''), 'base64');
  if (!data.length) throw new BadRequest(`${what}.data_base64 is empty`);
  return { data, mime: String(obj.mime || ''), caption: obj.caption ? String(obj.caption) : undefined, fileName: obj.file_name };
}

// The proto.Message (as an object) a guest's phone sends for a control request body: text,
// image or document. Media is encrypted and stored on the media host first.
export async function guestContent(media, body) {
  if (body.image) {
    const { data, mime, caption } = mediaInput(body.image, 'image');
    const fields = await media.uploadFromGuest('image', data);
    return { imageMessage: { ...fields, mimetype: mime || 'image/jpeg', caption } };
  }
  if (body.document) {
    const { data, mime, caption, fileName } = mediaInput(body.document, 'document');
    const fields = await media.uploadFromGuest('document', data);
    const name = String(fileName || 'file');
    const documentMessage = { ...fields, mimetype: mime || 'application/octet-stream', fileName: name, title: name, caption };
    // Phones wrap a captioned document.
    return caption ? { documentWithCaptionMessage: { message: { documentMessage } } } : { documentMessage };
  }
  if (typeof body.text !== 'string' || !body.text) throw new BadRequest('text, image or document is required');
  return { conversation: body.text };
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

// The message type attribute of a stanza (getMessageType in Socket/messages-send.js).
export function mediaType(content) {
  const c = normalizeMessageContent(content) || {};
  return c.imageMessage ? 'image' : c.documentMessage ? 'document' : undefined;
}
export const stanzaType = (content) => (mediaType(content) ? 'media' : 'text');
