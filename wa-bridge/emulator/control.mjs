// The control API: HTTP with JSON bodies under /emu/, on the same port as the websocket. It
// plays the people around the assistant: the hotel's phone (scan, staff messages, unlink), the
// guests (accounts, messages, retries) and the server itself (refusals, failed upgrades), and
// reads back what reached them.
//
// Each route names the body fields it reads; any other field is refused with 400, so a test
// that misspells an option learns it at once instead of testing the plain case by mistake.
import { ADDRESS_MODES } from './accounts.mjs';
import { BadRequest, GUEST_SEND_FIELDS } from './messaging.mjs';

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
  throw new BadRequest('body must be a JSON object');
}

function send(res, status, body) {
  const text = JSON.stringify(body);
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) });
  res.end(text);
}

function checkFields(body, fields) {
  const unknown = Object.keys(body).filter((k) => !fields.includes(k));
  if (unknown.length) throw new BadRequest(`unknown field ${unknown.join(', ')}; this endpoint reads ${fields.join(', ') || 'no body'}`);
}

const positiveInt = (value, what, max) => {
  const n = Number(value);
  if (!Number.isInteger(n) || n < 1 || n > max) throw new BadRequest(`${what} must be an integer from 1 to ${max}`);
  return n;
};

export function makeControlHandler(emu) {
  // "METHOD path" -> { fields: body fields it reads, run(body, query) }
  const routes = {
    'GET /emu/state': { run: () => emu.state() },
    'POST /emu/scan': { fields: ['code'], run: (body) => emu.scan(body.code) },
    'POST /emu/guests': {
      fields: ['phone', 'push_name', 'address_by'],
      run: (body) => {
        const phone = String(body.phone || '');
        const addressBy = body.address_by || 'pn';
        if (!/^\d{6,15}$/.test(phone)) throw new BadRequest('phone must be 6 to 15 digits');
        if (!ADDRESS_MODES.includes(addressBy)) throw new BadRequest(`address_by must be one of ${ADDRESS_MODES.join(', ')}`);
        if (phone === emu.hotel.pn || emu.accounts.guests.has(phone)) throw Object.assign(new Error('phone already taken'), { status: 409 });
        const guest = emu.accounts.addGuest({ phone, pushName: String(body.push_name || ''), addressBy });
        return { phone: guest.pn, lid: `${guest.lid}@lid` };
      },
    },
    'POST /emu/send': { fields: GUEST_SEND_FIELDS, run: (body) => emu.routing.guestSend(body.from, body) },
    'POST /emu/phone/send': { fields: ['to', 'text'], run: (body) => emu.routing.phoneSend(body.to, body.text) },
    'POST /emu/retry': {
      fields: ['phone', 'id', 'wait_ms'],
      run: (body) => emu.routing.guestRetry(body.phone, String(body.id || ''), body.wait_ms == null ? 10000 : positiveInt(body.wait_ms, 'wait_ms', 60000)),
    },
    'POST /emu/reject-next': {
      fields: ['phone', 'code'],
      run: (body) => {
        const guest = emu.routing.guest(body.phone);
        const code = positiveInt(body.code, 'code', 999);
        guest.rejectNext = code;
        return { phone: guest.pn, code };
      },
    },
    'POST /emu/upgrade-fail': {
      fields: ['status', 'count'],
      run: (body) => {
        const status = Number(body.status);
        if (!Number.isInteger(status) || status < 400 || status > 599) throw new BadRequest('status must be an HTTP error status (400 to 599)');
        emu.upgradeFailures = { status, count: positiveInt(body.count ?? 1, 'count', 1000) };
        return { ...emu.upgradeFailures };
      },
    },
    'GET /emu/inbox': { run: (_, q) => emu.routing.guest(q.get('phone')).inbox },
    'GET /emu/presence': { run: (_, q) => emu.routing.guest(q.get('phone')).presence },
    'GET /emu/retries': { run: (_, q) => emu.routing.guest(q.get('phone')).retryReceipts },
    'GET /emu/receipts': { run: (_, q) => emu.routing.guest(q.get('phone')).receipts },
    'POST /emu/unlink': {
      run: () => {
        if (!emu.removeCompanion('unlinked on the phone')) throw Object.assign(new Error('no linked device'), { status: 409 });
        return {};
      },
    },
    'POST /emu/replace': {
      run: () => {
        emu.connected().streamError({}, [{ tag: 'conflict', attrs: { type: 'replaced' } }]);
        return {};
      },
    },
    'POST /emu/restart': {
      run: () => {
        emu.connected().streamError({ code: '515' });
        return {};
      },
    },
    'POST /emu/drop': {
      run: () => {
        emu.connected().terminate();
        return {};
      },
    },
  };

  return async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const route = routes[`${req.method} ${url.pathname}`];
    if (!route) return send(res, 404, { error: 'no such endpoint' });
    try {
      const body = req.method === 'POST' ? await readJson(req) : {};
      checkFields(body, route.fields || []);
      send(res, 200, (await route.run(body, url.searchParams)) ?? {});
    } catch (err) {
      const status = err.status || 500;
      if (status >= 500) emu.log.error(`${req.method} ${url.pathname}: ${err.stack || err.message}`);
      send(res, status, { error: err.message });
    }
  };
}
