// The monitoring page's template, built into the program. Mustache: every {{value}} is
// HTML-escaped by the engine; the template uses no unescaped tags. Colours and badges come
// from sections, never from inserted markup. Nothing is loaded from elsewhere: styles and the
// countdown script are inline, the dots are drawn with CSS.
#include "dashboard/dashboard.hpp"

namespace velmora::dashboard {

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
  .card { background:var(--card); border:1px solid var(--border); border-radius:8px; padding:14px 16px; }
  .card h2 { margin:0 0 10px; font-size:14px; font-variant:small-caps; letter-spacing:.5px; color:#f0f6fc; }
  .card table { width:100%; border-collapse:collapse; }
  .card td { padding:3px 0; vertical-align:top; }
  .card td:first-child { color:var(--muted); padding-right:12px; white-space:nowrap; }
  .card td:last-child { text-align:right; word-break:break-all; }
  .caption { color:var(--muted); font-size:12px; margin:8px 0 2px; }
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
