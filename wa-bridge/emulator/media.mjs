// The emulator's media host: an HTTPS server on 127.0.0.1 that takes encrypted uploads and
// serves encrypted downloads, named to the client in the media_conn answer.
//
// Client side: upload (getWAUploadToServer in Utils/messages-media.js) POSTs the encrypted file
// to https://<host><MEDIA_PATH_MAP[type]>/<fileEncSha256, base64url>?auth=<auth>&token=<same>
// and reads {url, direct_path} from the JSON answer; download (downloadContentFromMessage,
// downloadEncryptedContent) GETs https://<host of the message's url><directPath>. Encryption
// is encryptedStream: AES-256-CBC with keys from getMediaKeys(mediaKey, type), then the first
// 10 bytes of HMAC-SHA256(macKey, iv || ciphertext) appended; fileEncSha256 covers both.
import { createHash, createDecipheriv, createHmac, randomBytes, timingSafeEqual } from 'node:crypto';
import { readFile, unlink } from 'node:fs/promises';
import https from 'node:https';
import { MEDIA_PATH_MAP, encryptedStream, getMediaKeys, toNumber } from '@whiskeysockets/baileys';
import { MEDIA_TLS } from './test-keys.mjs';

const MAX_UPLOAD = 64 * 1024 * 1024;
const b64url = (buf) => Buffer.from(buf).toString('base64').replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
const sha256 = (buf) => createHash('sha256').update(buf).digest();

// A media message may name a download host other than the one the client uploads to: the
// library downloads from the host of the message's url with its directPath
// (downloadContentFromMessage in Utils/messages-media.js: getUrlFromDirectPath(directPath,
// extractHost(url))). The second host here serves only what was stored on it, so a client
// that ignores the url's host and asks the upload host finds nothing (404).
export class MediaHost {
  constructor({ log }) {
    this.log = log;
    this.auth = randomBytes(24).toString('base64');
    // host ("127.0.0.1:P") -> direct path (without query) -> encrypted bytes
    this.stores = new Map();
    // host -> GET requests it answered (found or not), so a test can tell a file was not fetched
    this.gets = new Map();
    const handler = (req, res) => {
      this.handle(req, res).catch((err) => {
        this.log.error(`media: ${err.message}`);
        if (!res.headersSent) res.writeHead(500);
        res.end();
      });
    };
    this.server = https.createServer({ cert: MEDIA_TLS.cert, key: MEDIA_TLS.key }, handler);
    this.elsewhere = https.createServer({ cert: MEDIA_TLS.cert, key: MEDIA_TLS.key }, handler);
  }

  listen(host) {
    const one = (server) =>
      new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(0, host, () => resolve(`${host}:${server.address().port}`));
      });
    return Promise.all([one(this.server), one(this.elsewhere)]).then(([main, other]) => {
      this.hostname = main;
      this.elsewhereHost = other;
      this.stores.set(main, new Map());
      this.stores.set(other, new Map());
    });
  }

  get elsewhereBase() {
    return `https://${this.elsewhereHost}`;
  }

  // GET requests each host answered so far: {upload, download_elsewhere}.
  downloads() {
    return { upload: this.gets.get(this.hostname) || 0, download_elsewhere: this.gets.get(this.elsewhereHost) || 0 };
  }

  close() {
    for (const server of [this.server, this.elsewhere]) {
      server.closeAllConnections?.();
      server.close();
    }
  }

  // The children of the media_conn answer (refreshMediaConn in Socket/messages-send.js reads
  // hostname of each host, auth and ttl).
  mediaConnNode() {
    return {
      tag: 'media_conn',
      attrs: { auth: this.auth, ttl: '300', auth_ttl: '21600', max_buckets: '12' },
      content: [{ tag: 'host', attrs: { hostname: this.hostname, maxContentLengthBytes: String(MAX_UPLOAD) } }],
    };
  }

  newDirectPath(kind) {
    return `/v/t62.${kind === 'document' ? '7119' : '7118'}-24/${randomBytes(12).toString('hex')}_n.enc?ccb=11-4&_nc_sid=emu`;
  }

  store(kind, encrypted, host = this.hostname) {
    const directPath = this.newDirectPath(kind);
    this.stores.get(host).set(directPath.split('?')[0], encrypted);
    return { directPath, url: `https://${host}${directPath}` };
  }

  async handle(req, res) {
    const host = `${req.socket.localAddress}:${req.socket.localPort}`;
    const url = new URL(req.url, `https://${host}`);
    // Uploads go to the host media_conn names; the second host only serves downloads.
    if (req.method === 'POST' && host === this.hostname) return this.upload(req, res, url);
    if (req.method === 'GET') {
      this.gets.set(host, (this.gets.get(host) || 0) + 1);
      const blob = this.stores.get(host)?.get(url.pathname);
      if (!blob) {
        res.writeHead(404);
        return res.end();
      }
      res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': blob.length });
      return res.end(blob);
    }
    res.writeHead(405);
    res.end();
  }

  async upload(req, res, url) {
    const kind = Object.entries(MEDIA_PATH_MAP).find(([, path]) => path && url.pathname.startsWith(path + '/'))?.[0];
    const token = url.pathname.split('/').pop();
    const chunks = [];
    let size = 0;
    for await (const chunk of req) {
      size += chunk.length;
      if (size > MAX_UPLOAD) {
        res.writeHead(413);
        return res.end();
      }
      chunks.push(chunk);
    }
    const body = Buffer.concat(chunks);
    const reply = (status, obj) => {
      res.writeHead(status, { 'content-type': 'application/json' });
      res.end(JSON.stringify(obj));
    };
    if (url.searchParams.get('auth') !== this.auth) return reply(401, { error: 'bad auth' });
    if (!kind) return reply(400, { error: 'unknown media path' });
    // The upload is named by the SHA-256 of the encrypted bytes; a mismatch means corruption.
    if (token !== b64url(sha256(body)) || url.searchParams.get('token') !== token) return reply(400, { error: 'hash mismatch' });
    const { directPath, url: mediaUrl } = this.store(kind, body);
    this.log.debug(`media: stored ${body.length} bytes of ${kind}`);
    reply(200, { url: mediaUrl, direct_path: directPath });
  }

  // A guest's phone uploads a file: encrypted with the library's own encryptedStream, stored
  // (on the second download host with `elsewhere`), and described as the media fields of a
  // message. The keys of a sticker are the image keys (MEDIA_HKDF_KEY_MAPPING in Defaults).
  async uploadFromGuest(kind, data, { elsewhere = false } = {}) {
    const enc = await encryptedStream(data, kind);
    try {
      const encrypted = await readFile(enc.encFilePath);
      const { directPath, url } = this.store(kind, encrypted, elsewhere ? this.elsewhereHost : this.hostname);
      return {
        url,
        directPath,
        mediaKey: enc.mediaKey,
        fileSha256: enc.fileSha256,
        fileEncSha256: enc.fileEncSha256,
        fileLength: enc.fileLength,
        mediaKeyTimestamp: Math.floor(Date.now() / 1000),
      };
    } finally {
      await unlink(enc.encFilePath).catch(() => {});
    }
  }

  // What a recipient's phone does with a media message: fetch the stored file, check its hash
  // and MAC, decrypt it, and check the plaintext hash and length. Returns the plaintext; throws
  // with the reason when any check fails.
  async open(kind, media) {
    const directPath = String(media.directPath || '');
    const host = media.url ? new URL(media.url).host : '';
    if (media.url && host !== this.hostname) throw new Error(`media url names host ${host}`);
    const blob = this.stores.get(this.hostname).get(directPath.split('?')[0]);
    if (!blob) throw new Error('media not on the media host');
    if (!media.fileEncSha256 || !sha256(blob).equals(Buffer.from(media.fileEncSha256))) throw new Error('fileEncSha256 mismatch');
    const { iv, cipherKey, macKey } = await getMediaKeys(Buffer.from(media.mediaKey || []), kind);
    const ciphertext = blob.subarray(0, blob.length - 10);
    const mac = createHmac('sha256', macKey).update(iv).update(ciphertext).digest().subarray(0, 10);
    if (!timingSafeEqual(mac, blob.subarray(blob.length - 10))) throw new Error('media MAC mismatch');
    const decipher = createDecipheriv('aes-256-cbc', cipherKey, iv);
    const plain = Buffer.concat([decipher.update(ciphertext), decipher.final()]);
    if (!media.fileSha256 || !sha256(plain).equals(Buffer.from(media.fileSha256))) throw new Error('fileSha256 mismatch');
    if (media.fileLength != null && toNumber(media.fileLength) !== plain.length) throw new Error('fileLength mismatch');
    return plain;
  }
}
