// The control API: HTTP with JSON bodies under /emu/, on the same port as the websocket. It
// plays the people around the assistant: the hotel's phone (scan, staff messages, unlink) and
// the guests (accounts, messages), and reads back what reached them.
import { ADDRESS_MODES } from './accounts.mjs';

const MAX_BODY = 96 * 1024 * 1024;

async function readJson(req) {
  const chunks = [];
  let size = 0;
  for await (const chunk of req) {
    size += chunk.length;
    if (size > MAX_BODY) throw Object.assign(new Error('body too large'), { status: 413 });
    chunks.push(chunk);
  }
  if (!size) return {};
  try {
    const value = JSON.parse(Buffer.concat(chunks).toString('utf8'));
    if (value && typeof value === 'object' && !Array.isArray(value)) return value;
  } catch {
    // answered below
  }
  throw Object.assign(new Error('body must be a JSON object'), { status: 400 });
}

function send(res, status, body) {
  const text = JSON.stringify(body);
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) });
  res.end(text);
}

export function makeControlHandler(emu) {
  const routes = {
    'GET /emu/state': () => emu.state(),
    'POST /emu/scan': (body) => emu.scan(body.code),
    'POST /emu/guests': (body) => {
      const phone = String(body.phone || '');
      const addressBy = body.address_by || 'pn';
      if (!/^\d{6,15}$/.test(phone)) throw Object.assign(new Error('phone must be 6 to 15 digits'), { status: 400 });
      if (!ADDRESS_MODES.includes(addressBy)) throw Object.assign(new Error(`address_by must be one of ${ADDRESS_MODES.join(', ')}`), { status: 400 });
      if (phone === emu.hotel.pn || emu.accounts.guests.has(phone)) throw Object.assign(new Error('phone already taken'), { status: 409 });
      const guest = emu.accounts.addGuest({ phone, pushName: String(body.push_name || ''), addressBy });
      return { phone: guest.pn, lid: `${guest.lid}@lid` };
    },
    'POST /emu/send': (body) => emu.routing.guestSend(body.from, body),
    'POST /emu/phone/send': (body) => emu.routing.phoneSend(body.to, body.text),
    'GET /emu/inbox': (_, q) => emu.routing.guest(q.get('phone')).inbox,
    'GET /emu/presence': (_, q) => emu.routing.guest(q.get('phone')).presence,
    'POST /emu/unlink': () => {
      if (!emu.removeCompanion('unlinked on the phone')) throw Object.assign(new Error('no linked device'), { status: 409 });
      return {};
    },
    'POST /emu/replace': () => {
      emu.connected().streamError({}, [{ tag: 'conflict', attrs: { type: 'replaced' } }]);
      return {};
    },
    'POST /emu/restart': () => {
      emu.connected().streamError({ code: '515' });
      return {};
    },
    'POST /emu/drop': () => {
      emu.connected().terminate();
      return {};
    },
  };

  return async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const route = routes[`${req.method} ${url.pathname}`];
    if (!route) return send(res, 404, { error: 'no such endpoint' });
    try {
      const body = req.method === 'POST' ? await readJson(req) : {};
      send(res, 200, (await route(body, url.searchParams)) ?? {});
    } catch (err) {
      const status = err.status || 500;
      if (status >= 500) emu.log.error(`${req.method} ${url.pathname}: ${err.stack || err.message}`);
      send(res, status, { error: err.message });
    }
  };
}
