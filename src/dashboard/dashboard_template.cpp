// The monitoring page's template, built into the program. Mustache: every {{value}} is
// HTML-escaped by the engine; the template uses no unescaped tags. Colours and badges come
// from sections, never from inserted markup. Nothing is loaded from elsewhere: styles and the
// scripts are inline, the dots are drawn with CSS, and the QR code for linking the device is
// drawn as SVG by the page's own encoder from the code's text (inserted as escaped text).
#include "dashboard/dashboard.hpp"

namespace velmora::dashboard {

// Turns the flags and values of one page view into HTML, then lets the browser draw the QR code
// and reload the page after five one-second ticks. The error, alert, link and data sections open
// independently, while the footer and script stand outside them, so a page showing an error still
// reloads. encodeQR takes the smallest version that fits: version 1 has 26 codewords, 7 for
// correction, so 17 bytes fit and 18 need version 2. Function patterns must be set before
// codewords and masks, which skip fixed modules. Double opening braces in styles or script would
// be read as template tags.
const char* const rawDashboardTemplate = R"TMPL(<!DOCTYPE html>
<html lang="id">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Velmora Hotel Bot — Monitoring</title>
<style>
  :root { --bg:#0d1117; --card:#161b22; --border:#30363d; --text:#c9d1d9; --muted:#8b949e;
          --good:#3fb950; --warn:#f0883e; --bad:#f85149; --blue:#58a6ff; }
  * { box-sizing: border-box; }
  body { margin:0; padding:24px; background:var(--bg); color:var(--text);
         font-family: ui-monospace, SFMono-Regular, "DejaVu Sans Mono", Menlo, Consolas, monospace;
         font-size:14px; line-height:1.5; }
  header h1 { margin:0 0 4px; font-size:22px; color:#f0f6fc; }
  header .sub { color:var(--muted); font-size:13px; }
  .grid { display:grid; grid-template-columns: repeat(auto-fill, minmax(310px, 1fr)); gap:16px; margin-top:20px; }
  .card, .link-card { background:var(--card); border:1px solid var(--border); border-radius:8px; padding:14px 16px; }
  .card h2, .link-card h2 { margin:0 0 10px; font-size:14px; font-variant:small-caps; letter-spacing:.5px; color:#f0f6fc; }
  .card table { width:100%; border-collapse:collapse; }
  .card td { padding:3px 0; vertical-align:top; }
  .card td:first-child { color:var(--muted); padding-right:12px; white-space:nowrap; }
  .card td:last-child { text-align:right; word-break:break-all; }
  .caption, .link-card .note { color:var(--muted); font-size:12px; margin:8px 0 2px; }
  .good { color:var(--good); } .warn { color:var(--warn); } .bad { color:var(--bad); }
  .dot { display:inline-block; width:9px; height:9px; border-radius:50%; margin-right:6px; vertical-align:middle; }
  .dot.good { background:var(--good); } .dot.bad { background:var(--bad); }
  .badge { display:inline-block; min-width:28px; padding:0 8px; border-radius:10px; text-align:center;
           color:#0d1117; font-weight:bold; }
  .badge.bot { background:var(--blue); } .badge.human { background:var(--good); } .badge.waiting { background:var(--warn); }
  .error-box { margin-top:20px; padding:14px 16px; border:1px solid var(--bad); border-radius:8px;
               background:rgba(248,81,73,.1); }
  .error-box .title { color:var(--bad); font-weight:bold; margin-bottom:6px; }
  .error-box .msg { word-break:break-word; margin-bottom:8px; }
  .error-box ul { margin:4px 0 0; padding-left:20px; color:var(--muted); }
  .link-card { margin-top:20px; border-color:var(--warn); }
  .link-card .note { margin-top:10px; }
  .link-card .body { display:flex; flex-wrap:wrap; gap:20px; align-items:flex-start; }
  #qr-box { background:#fff; padding:0; line-height:0; border-radius:4px; }
  #qr-box svg { display:block; width:264px; height:264px; }
  .link-card ol { margin:0; padding-left:20px; max-width:520px; }
  .link-card li { margin-bottom:6px; }
  #pairing-code { font-size:22px; letter-spacing:3px; color:#f0f6fc; }
  footer { display:flex; justify-content:space-between; flex-wrap:wrap; gap:8px; margin-top:24px;
           padding-top:12px; border-top:1px solid var(--border); color:var(--muted); font-size:12px; }
</style>
</head>
<body>
<header>
  <h1>🏨 Velmora Hotel Bot</h1>
  <div class="sub">Monitoring Dashboard&nbsp;·&nbsp;Diperbarui: <span id="fetched-at">{{FetchedAt}}</span></div>
</header>
{{#hasError}}
<div class="error-box" id="error-box">
  <div class="title">⚠️ Gagal menghubungi Admin API</div>
  <div class="msg" id="error-text">{{FetchError}}</div>
  <div>Pastikan:</div>
  <ul>
    <li>ADMIN_API_ENABLED=true di .env</li>
    <li>ADMIN_API_KEY sudah di-set</li>
    <li>ADMIN_API_BASE_URL mengarah ke alamat Admin API yang benar</li>
  </ul>
</div>
{{/hasError}}
{{#alert.open}}
<div class="error-box" id="alert-box">
  <div class="title">⚠️ {{alert.what}}</div>
  <div class="msg">Sejak {{alert.since}}. Staf sudah diberi tahu lewat notifikasi panel; pesan tamu belum terjawab.</div>
</div>
{{/alert.open}}
{{#alert.cleared}}
<div class="caption" id="alert-cleared">✅ {{alert.what}} sejak {{alert.since}}; terhubung kembali {{alert.clearedAt}}.</div>
{{/alert.cleared}}
{{#link.waiting}}
<section class="link-card" id="card-link">
  <h2>📱 &nbsp;Tautkan WhatsApp</h2>
  <div class="body">
    {{#link.hasQR}}<div id="qr-box"><svg id="qr-svg" role="img" aria-label="Kode QR untuk menautkan WhatsApp" shape-rendering="crispEdges"></svg></div><code id="qr-text" hidden>{{link.qr}}</code>{{/link.hasQR}}
    <ol id="link-steps">
      <li>Buka WhatsApp di HP yang memakai nomor hotel.</li>
      <li>Ketuk Menu ⋮ (Android) atau Setelan (iPhone), lalu Perangkat tertaut.</li>
      <li>Ketuk Tautkan perangkat, lalu arahkan kamera ke kode QR ini.</li>
      {{#link.hasPairingCode}}<li>Tanpa kamera: ketuk Tautkan dengan nomor telepon saja, lalu masukkan kode <b id="pairing-code">{{link.pairingCode}}</b></li>{{/link.hasPairingCode}}
    </ol>
  </div>
  <div class="note">Kode QR berganti setiap beberapa detik; halaman ini memperbaruinya sendiri.</div>
</section>
{{/link.waiting}}
{{#hasData}}
<main class="grid">
  <section class="card" id="card-system">
    <h2>⚙️ &nbsp;System</h2>
    <table>
      <tr><td>Uptime</td><td>{{sys.uptime}}</td></tr>
      <tr><td>Startup</td><td>{{sys.startup}}</td></tr>
      <tr><td>Pekerjas</td><td>{{sys.pekerjas}}</td></tr>
      <tr><td>Memory Alloc</td><td>{{sys.alloc}}</td></tr>
      <tr><td>Memory Sys</td><td>{{sys.sys}}</td></tr>
      <tr><td>GC Runs</td><td>{{sys.gc}}</td></tr>
      <tr><td>Shutting Down</td><td>{{#sys.shuttingDown}}<span class="warn">⚠ Ya</span>{{/sys.shuttingDown}}{{^sys.shuttingDown}}<span class="good">Tidak</span>{{/sys.shuttingDown}}</td></tr>
    </table>
  </section>
  <section class="card" id="card-whatsapp">
    <h2>💬 &nbsp;WhatsApp</h2>
    <table>
      <tr><td>Koneksi</td><td>{{#wa.connected}}<span class="dot good"></span><span class="good">Terhubung</span>{{/wa.connected}}{{^wa.connected}}<span class="dot bad"></span><span class="bad">Terputus</span>{{/wa.connected}}</td></tr>
      <tr><td>Login</td><td>{{#wa.loggedIn}}<span class="good">✓ Aktif</span>{{/wa.loggedIn}}{{^wa.loggedIn}}<span class="bad">✗ Belum login</span>{{/wa.loggedIn}}</td></tr>
      <tr><td>JID</td><td>{{wa.jid}}</td></tr>
    </table>
  </section>
  <section class="card" id="card-ownership">
    <h2>🔀 &nbsp;Ownership</h2>
    <table>
      <tr><td>Total Sesi</td><td><b>{{own.total}}</b></td></tr>
      <tr><td>BOT</td><td><span class="badge bot">{{own.bot}}</span></td></tr>
      <tr><td>HUMAN</td><td><span class="badge human">{{own.human}}</span></td></tr>
      <tr><td>WAITING_HUMAN</td><td><span class="badge waiting">{{own.waiting}}</span></td></tr>
      <tr><td>TTL BOT</td><td>{{own.ttlBot}}</td></tr>
      <tr><td>TTL HUMAN</td><td>{{own.ttlHuman}}</td></tr>
      <tr><td>TTL WAITING</td><td>{{own.ttlWaiting}}</td></tr>
    </table>
  </section>
  <section class="card" id="card-memory">
    <h2>🧠 &nbsp;Memory</h2>
    <table>
      <tr><td>Sesi Aktif</td><td><b>{{mem.active}}</b></td></tr>
      <tr><td>Context Turns</td><td>{{mem.turns}}</td></tr>
      <tr><td>Context Limit</td><td>{{mem.limit}} turn / sesi</td></tr>
      <tr><td>Session Expiry</td><td>{{mem.expiry}}</td></tr>
      {{#mem.hasOldest}}<tr><td>Tertua</td><td>{{mem.oldest}}</td></tr>{{/mem.hasOldest}}
      {{#mem.hasNewest}}<tr><td>Terbaru</td><td>{{mem.newest}}</td></tr>{{/mem.hasNewest}}
    </table>
  </section>
  <section class="card" id="card-tamu">
    <h2>👤 &nbsp;Tamu</h2>
    <table>
      <tr><td>Total Terdaftar</td><td><b>{{guests.total}}</b></td></tr>
      <tr><td>Dengan Nama</td><td>{{guests.withName}}</td></tr>
      <tr><td>Status VIP</td><td>{{guests.vip}}</td></tr>
      <tr><td>Kunjungan Terbanyak</td><td>{{guests.maxVisit}}×</td></tr>
      {{#guests.hasVoice}}<tr><td>Pesan Suara Ditranskripsi</td><td>{{guests.voiceTranscribed}} ({{guests.voiceSeconds}} detik)</td></tr>
      <tr><td>Pesan Suara Tak Terdengar</td><td>{{guests.voiceUnheard}}</td></tr>{{/guests.hasVoice}}
    </table>
  </section>
  <section class="card" id="card-database">
    <h2>🗄️ &nbsp;Database</h2>
    <div class="caption">guest_profiles.db</div>
    <table>
      <tr><td>Status</td><td>{{#gp.ok}}<span class="dot good"></span><span class="good">OK</span>{{/gp.ok}}{{^gp.ok}}<span class="dot bad"></span><span class="bad">{{gp.status}}</span>{{/gp.ok}}</td></tr>
      {{#gp.ok}}
      <tr><td>Total Tamu</td><td>{{gp.totalTamu}}</td></tr>
      <tr><td>Handover Aktif</td><td>{{gp.handover}}</td></tr>
      <tr><td>Total Chat Rows</td><td>{{gp.totalChat}}</td></tr>
      {{/gp.ok}}
    </table>
    <div class="caption">hotel_knowledge.db</div>
    <table>
      <tr><td>Status</td><td>{{#kb.ok}}<span class="dot good"></span><span class="good">OK</span>{{/kb.ok}}{{^kb.ok}}<span class="dot bad"></span><span class="bad">{{kb.status}}</span>{{/kb.ok}}</td></tr>
      {{#kb.ok}}
      <tr><td>Total Entries</td><td><b>{{kb.total}}</b></td></tr>
      {{#kb.tables}}<tr><td>{{name}}</td><td>{{count}}</td></tr>{{/kb.tables}}
      {{/kb.ok}}
    </table>
  </section>
</main>
{{/hasData}}
<footer>
  <div>Auto refresh setiap 5 detik&nbsp;·&nbsp;Admin API: {{FetchedAt}}</div>
  <div>Refresh dalam: <span id="countdown">5</span>d</div>
</footer>
<script>
  // QR code encoder (ISO/IEC 18004, byte mode, error correction level L, versions 1-40),
  // written for this page so that the code is drawn without loading anything from elsewhere.
  // encodeQR(text) answers the symbol as rows of booleans (true = dark), without the quiet
  // zone, or null when the text does not fit in version 40.
  function encodeQR(text) {
    // Error-correction codewords per block and number of blocks at level L, by version.
    var ECC_PER_BLOCK = [0, 7, 10, 15, 20, 26, 18, 20, 24, 30, 18, 20, 24, 26, 30, 22, 24, 28, 30, 28, 28,
      28, 28, 30, 30, 26, 28, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30];
    var BLOCKS = [0, 1, 1, 1, 1, 1, 2, 2, 2, 2, 4, 4, 4, 4, 4, 6, 6, 6, 6, 7, 8,
      8, 9, 9, 10, 12, 12, 12, 13, 14, 15, 16, 17, 18, 19, 19, 20, 21, 22, 24, 25];
    var bytes = new TextEncoder().encode(text);

    // Modules left for data and error correction once the function patterns are placed.
    function rawModules(ver) {
      var n = (16 * ver + 128) * ver + 64;
      if (ver >= 2) {
        var align = Math.floor(ver / 7) + 2;
        n -= (25 * align - 10) * align - 55;
        if (ver >= 7) n -= 36;
      }
      return n;
    }
    function dataCodewords(ver) {
      return Math.floor(rawModules(ver) / 8) - ECC_PER_BLOCK[ver] * BLOCKS[ver];
    }

    var ver = 1, bits = [];
    for (;; ver++) {
      if (ver > 40) return null;
      var countBits = ver <= 9 ? 8 : 16;
      if (bytes.length < (1 << countBits) && 4 + countBits + 8 * bytes.length <= dataCodewords(ver) * 8) break;
    }
    function put(value, len) { for (var i = len - 1; i >= 0; i--) bits.push((value >>> i) & 1); }
    put(4, 4);  // byte mode
    put(bytes.length, ver <= 9 ? 8 : 16);
    for (var b = 0; b < bytes.length; b++) put(bytes[b], 8);
    var capacity = dataCodewords(ver) * 8;
    put(0, Math.min(4, capacity - bits.length));  // terminator
    put(0, (8 - bits.length % 8) % 8);
    for (var pad = 0xEC; bits.length < capacity; pad ^= 0xEC ^ 0x11) put(pad, 8);
    var data = [];
    for (var i = 0; i < bits.length; i += 8) {
      var byte = 0;
      for (var j = 0; j < 8; j++) byte = (byte << 1) | bits[i + j];
      data.push(byte);
    }

    // Reed-Solomon over GF(2^8) with the polynomial 0x11D.
    function gfMul(x, y) {
      var z = 0;
      for (var i = 7; i >= 0; i--) {
        z = (z << 1) ^ ((z >>> 7) * 0x11D);
        z ^= ((y >>> i) & 1) * x;
      }
      return z;
    }
    function rsDivisor(degree) {
      var poly = [];
      for (var i = 0; i < degree - 1; i++) poly.push(0);
      poly.push(1);
      var root = 1;
      for (i = 0; i < degree; i++) {
        for (var j = 0; j < poly.length; j++) {
          poly[j] = gfMul(poly[j], root);
          if (j + 1 < poly.length) poly[j] ^= poly[j + 1];
        }
        root = gfMul(root, 2);
      }
      return poly;
    }
    function rsRemainder(msg, divisor) {
      var rem = divisor.map(function () { return 0; });
      msg.forEach(function (m) {
        var factor = m ^ rem.shift();
        rem.push(0);
        divisor.forEach(function (coef, k) { rem[k] ^= gfMul(coef, factor); });
      });
      return rem;
    }

    // Split into blocks (the short ones first), add each block's error correction, interleave.
    var numBlocks = BLOCKS[ver], eccLen = ECC_PER_BLOCK[ver];
    var rawCodewords = Math.floor(rawModules(ver) / 8);
    var numShort = numBlocks - rawCodewords % numBlocks;
    var shortLen = Math.floor(rawCodewords / numBlocks);
    var divisor = rsDivisor(eccLen), blocks = [];
    for (var k = 0, bi = 0; bi < numBlocks; bi++) {
      var dat = data.slice(k, k + shortLen - eccLen + (bi < numShort ? 0 : 1));
      k += dat.length;
      var ecc = rsRemainder(dat, divisor);
      if (bi < numShort) dat.push(0);
      blocks.push(dat.concat(ecc));
    }
    var codewords = [];
    for (i = 0; i < blocks[0].length; i++)
      for (j = 0; j < blocks.length; j++)
        if (i !== shortLen - eccLen || j >= numShort) codewords.push(blocks[j][i]);

    // The grid and its function patterns.
    var size = ver * 4 + 17, grid = [], fixed = [];
    for (i = 0; i < size; i++) {
      grid.push(new Array(size).fill(false));
      fixed.push(new Array(size).fill(false));
    }
    function set(x, y, dark) { grid[y][x] = dark; fixed[y][x] = true; }
    for (i = 0; i < size; i++) { set(6, i, i % 2 === 0); set(i, 6, i % 2 === 0); }
    [[3, 3], [size - 4, 3], [3, size - 4]].forEach(function (c) {
      for (var dy = -4; dy <= 4; dy++)
        for (var dx = -4; dx <= 4; dx++) {
          var d = Math.max(Math.abs(dx), Math.abs(dy)), x = c[0] + dx, y = c[1] + dy;
          if (x >= 0 && x < size && y >= 0 && y < size) set(x, y, d !== 2 && d !== 4);
        }
    });
    var align = [];
    if (ver > 1) {
      var count = Math.floor(ver / 7) + 2;
      var step = ver === 32 ? 26 : Math.ceil((ver * 4 + 4) / (count * 2 - 2)) * 2;
      align = [6];
      for (var pos = size - 7; align.length < count; pos -= step) align.splice(1, 0, pos);
    }
    align.forEach(function (ax, ai) {
      align.forEach(function (ay, aj) {
        var last = align.length - 1;
        if ((ai === 0 && aj === 0) || (ai === 0 && aj === last) || (ai === last && aj === 0)) return;
        for (var dy = -2; dy <= 2; dy++)
          for (var dx = -2; dx <= 2; dx++) set(ax + dx, ay + dy, Math.max(Math.abs(dx), Math.abs(dy)) !== 1);
      });
    });
    function drawFormat(mask) {
      var fdata = (1 << 3) | mask, rem = fdata;  // level L is 01
      for (var i = 0; i < 10; i++) rem = (rem << 1) ^ ((rem >>> 9) * 0x537);
      var f = ((fdata << 10) | rem) ^ 0x5412;
      function bit(i) { return ((f >>> i) & 1) !== 0; }
      for (i = 0; i <= 5; i++) set(8, i, bit(i));
      set(8, 7, bit(6)); set(8, 8, bit(7)); set(7, 8, bit(8));
      for (i = 9; i < 15; i++) set(14 - i, 8, bit(i));
      for (i = 0; i < 8; i++) set(size - 1 - i, 8, bit(i));
      for (i = 8; i < 15; i++) set(8, size - 15 + i, bit(i));
      set(8, size - 8, true);
    }
    drawFormat(0);  // reserves the format areas; redrawn with the chosen mask
    if (ver >= 7) {
      var vrem = ver;
      for (i = 0; i < 12; i++) vrem = (vrem << 1) ^ ((vrem >>> 11) * 0x1F25);
      var vbits = (ver << 12) | vrem;
      for (i = 0; i < 18; i++) {
        var vb = ((vbits >>> i) & 1) !== 0, a = size - 11 + i % 3, c = Math.floor(i / 3);
        set(a, c, vb); set(c, a, vb);
      }
    }

    // Codewords in the two-column zigzag from the bottom right, skipping the timing column.
    var n = 0;
    for (var right = size - 1; right >= 1; right -= 2) {
      if (right === 6) right = 5;
      for (var vert = 0; vert < size; vert++)
        for (j = 0; j < 2; j++) {
          var x = right - j, upward = ((right + 1) & 2) === 0, y = upward ? size - 1 - vert : vert;
          if (!fixed[y][x] && n < codewords.length * 8) {
            grid[y][x] = ((codewords[n >>> 3] >>> (7 - (n & 7))) & 1) !== 0;
            n++;
          }
        }
    }

    var MASKS = [
      function (x, y) { return (x + y) % 2 === 0; },
      function (x, y) { return y % 2 === 0; },
      function (x, y) { return x % 3 === 0; },
      function (x, y) { return (x + y) % 3 === 0; },
      function (x, y) { return (Math.floor(x / 3) + Math.floor(y / 2)) % 2 === 0; },
      function (x, y) { return x * y % 2 + x * y % 3 === 0; },
      function (x, y) { return (x * y % 2 + x * y % 3) % 2 === 0; },
      function (x, y) { return ((x + y) % 2 + x * y % 3) % 2 === 0; },
    ];
    function applyMask(m) {
      for (var y = 0; y < size; y++)
        for (var x = 0; x < size; x++)
          if (!fixed[y][x] && MASKS[m](x, y)) grid[y][x] = !grid[y][x];
    }
    // The standard's penalty: long runs, 2x2 blocks, finder-like patterns, dark/light balance.
    function penalty() {
      var score = 0, dark = 0, finderA = '10111010000', finderB = '00001011101';
      function lines(byRow) {
        var out = [];
        for (var a = 0; a < size; a++) {
          var s = '';
          for (var b = 0; b < size; b++) s += (byRow ? grid[a][b] : grid[b][a]) ? '1' : '0';
          out.push(s);
        }
        return out;
      }
      lines(true).concat(lines(false)).forEach(function (s) {
        var runs = s.match(/0+|1+/g);
        runs.forEach(function (r) { if (r.length >= 5) score += 3 + (r.length - 5); });
        for (var at = s.indexOf(finderA); at >= 0; at = s.indexOf(finderA, at + 1)) score += 40;
        for (at = s.indexOf(finderB); at >= 0; at = s.indexOf(finderB, at + 1)) score += 40;
      });
      for (var y = 0; y < size; y++)
        for (var x = 0; x < size; x++) {
          if (grid[y][x]) dark++;
          if (x + 1 < size && y + 1 < size && grid[y][x] === grid[y][x + 1] &&
              grid[y][x] === grid[y + 1][x] && grid[y][x] === grid[y + 1][x + 1]) score += 3;
        }
      var total = size * size;
      return score + (Math.ceil(Math.abs(dark * 20 - total * 10) / total) - 1) * 10;
    }
    var best = 0, bestScore = Infinity;
    for (var m = 0; m < 8; m++) {
      applyMask(m);
      drawFormat(m);
      var p = penalty();
      if (p < bestScore) { best = m; bestScore = p; }
      applyMask(m);  // masking twice restores the unmasked grid
    }
    applyMask(best);
    drawFormat(best);
    return grid;
  }

  // Draws the QR code text of #qr-text into the page's #qr-svg, with a quiet zone of four
  // modules. The element comes from the markup, so its children take its SVG namespace.
  (function () {
    var src = document.getElementById('qr-text');
    var svg = document.getElementById('qr-svg');
    if (!src || !svg) return;
    var grid = encodeQR(src.textContent);
    if (!grid) {
      svg.parentNode.textContent = 'Kode QR terlalu panjang untuk digambar.';
      return;
    }
    var NS = svg.namespaceURI, quiet = 4, n = grid.length + 2 * quiet, d = '';
    for (var y = 0; y < grid.length; y++)
      for (var x = 0; x < grid.length; x++)
        if (grid[y][x]) d += 'M' + (x + quiet) + ',' + (y + quiet) + 'h1v1h-1z';
    svg.setAttribute('viewBox', '0 0 ' + n + ' ' + n);
    var bg = document.createElementNS(NS, 'rect');
    bg.setAttribute('width', n);
    bg.setAttribute('height', n);
    bg.setAttribute('fill', '#fff');
    var modules = document.createElementNS(NS, 'path');
    modules.setAttribute('d', d);
    modules.setAttribute('fill', '#000');
    svg.appendChild(bg);
    svg.appendChild(modules);
  })();
  (function () {
    var left = 5;
    var el = document.getElementById('countdown');
    var timer = setInterval(function () {
      left -= 1;
      el.textContent = String(Math.max(left, 0));
      if (left <= 0) {
        clearInterval(timer);
        location.reload();
      }
    }, 1000);
  })();
</script>
</body>
</html>
)TMPL";

}  // namespace velmora::dashboard
