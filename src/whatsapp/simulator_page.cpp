// The simulator's chat page: plain HTML and script served by the process itself, with no
// outside resources. Everything shown is inserted as text, never as markup.
#include <string>

#include "whatsapp/simulator.hpp"

namespace velmora::wa {

// Hands out one process-wide string holding the whole chat page: markup, styles and the script
// that drives the simulator's JSON API. The composer posts a message to /sim/inbound but does not
// draw it; the bubble appears when pollOutbox reads the message back from the inbox, so messages
// from this page and from other clients take the same path. pollOutbox merges new inbox and outbox
// items, files them per chat and sets its next run 700 ms after it finishes, so its runs never
// overlap. pollState refreshes the connection and pairing display separately, every 2 seconds and
// after each pairing attempt.
const std::string& simulatorChatPage() {
  // Built once, on the first call; C++ makes that initialization thread-safe. The raw literal
  // keeps quotes and backslashes as typed and ends at the first )PAGE", so the page must not
  // contain that sequence. The script keeps one seq cursor per list and sorts each poll by the
  // shared order: inbox items with order 1 and 3 and an outbox item with order 2 show as 1, 2, 3,
  // though their seq values overlap. Cursors move only after both fetches succeed, so a failed
  // fetch is repeated in full. They start at 0, so a reload replays what the server still keeps.
  // #typing must stay after the title's text node, which select() rewrites through firstChild.
  static const std::string page = R"PAGE(<!DOCTYPE html>
<html lang="id">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Simulator WhatsApp — Le Velmora</title>
<style>
  * { box-sizing: border-box; }
  body { margin: 0; font-family: system-ui, sans-serif; background: #e5ddd5; color: #111; height: 100vh; display: flex; flex-direction: column; }
  header { background: #075e54; color: #fff; padding: 8px 14px; display: flex; gap: 12px; align-items: center; flex-wrap: wrap; }
  header h1 { font-size: 17px; margin: 0; flex: 1; }
  #state { font-size: 13px; padding: 3px 8px; border-radius: 10px; background: #128c7e; }
  #state.off { background: #b23b3b; }
  #pairBox { display: none; gap: 6px; align-items: center; font-size: 13px; }
  #pairBox code { background: #fff; color: #000; padding: 2px 4px; max-width: 260px; overflow: hidden; text-overflow: ellipsis; white-space: nowrap; display: inline-block; }
  main { flex: 1; display: flex; min-height: 0; }
  aside { width: 270px; background: #fff; border-right: 1px solid #ccc; display: flex; flex-direction: column; }
  aside form { padding: 10px; border-bottom: 1px solid #ddd; display: grid; gap: 6px; }
  aside input, aside select, aside button { font: inherit; padding: 5px; width: 100%; min-width: 0; }
  #chats { list-style: none; margin: 0; padding: 0; overflow-y: auto; flex: 1; }
  #chats li { padding: 10px; border-bottom: 1px solid #eee; cursor: pointer; }
  #chats li.active { background: #dcf8c6; }
  #chats li small { color: #666; display: block; }
  section { flex: 1; display: flex; flex-direction: column; min-width: 0; }
  #chatTitle { background: #ededed; padding: 10px 14px; border-bottom: 1px solid #ccc; font-weight: 600; }
  #typing { font-weight: normal; color: #128c7e; font-size: 13px; margin-left: 8px; }
  #log { flex: 1; overflow-y: auto; padding: 14px; display: flex; flex-direction: column; gap: 6px; }
  .msg { max-width: 70%; padding: 6px 9px; border-radius: 7px; background: #fff; white-space: pre-wrap; word-wrap: break-word; box-shadow: 0 1px 1px rgba(0,0,0,.15); }
  .msg.guest { align-self: flex-end; background: #dcf8c6; }
  .msg.staff { background: #fff3c4; }
  .msg .who { font-size: 11px; color: #555; display: block; margin-bottom: 2px; }
  .msg .quote { font-size: 12px; border-left: 3px solid #128c7e; padding-left: 6px; color: #555; margin-bottom: 4px; }
  .msg img { max-width: 260px; display: block; border-radius: 4px; margin-bottom: 4px; }
  .msg .doc { display: block; padding: 6px; background: #f0f0f0; border-radius: 4px; margin-bottom: 4px; }
  form#composer { display: flex; gap: 6px; padding: 8px; background: #f0f0f0; align-items: center; flex-wrap: wrap; }
  #text { flex: 1; min-width: 160px; padding: 8px; font: inherit; border-radius: 18px; border: 1px solid #ccc; }
  #composer label { font-size: 13px; }
  #err { color: #b23b3b; font-size: 13px; padding: 0 10px; }
</style>
</head>
<body>
<header>
  <h1>Simulator WhatsApp — Le Velmora Hotel</h1>
  <span id="pairBox">Menunggu pairing, kode: <code id="qr"></code> <button id="pairBtn" type="button">Scan QR (pasangkan)</button>
    <span id="linkBox">kode HP <code id="linkCode"></code>: <input id="linkInput" size="10" placeholder="ABCD-EFGH"> <button id="linkBtn" type="button">Tautkan dengan kode</button></span></span>
  <span id="state">…</span>
</header>
<main>
  <aside>
    <form id="newChat">
      <strong>Tamu</strong>
      <input id="number" placeholder="Nomor WA, mis. 6281234567890" required pattern="[0-9]{5,20}">
      <input id="name" placeholder="Nama (push name)">
      <select id="server">
        <option value="s.whatsapp.net">nomor telepon (s.whatsapp.net)</option>
        <option value="lid">linked identity (lid)</option>
      </select>
      <button type="submit">Buka chat</button>
    </form>
    <ul id="chats"></ul>
  </aside>
  <section>
    <div id="chatTitle">Pilih atau buka chat tamu<span id="typing"></span></div>
    <div id="log"></div>
    <div id="err"></div>
    <form id="composer">
      <input id="text" placeholder="Ketik pesan (atau keterangan untuk lampiran)" autocomplete="off">
      <label><input type="checkbox" id="asHotel"> ketik sebagai HP hotel (staf)</label>
      <label>Gambar <input type="file" id="image" accept="image/*"></label>
      <label>Dokumen <input type="file" id="document"></label>
      <label>Pesan suara <input type="file" id="audio" accept="audio/*"></label>
      <button type="submit">Kirim</button>
    </form>
  </section>
</main>
<script>
"use strict";
const chats = new Map();   // jid -> {number, server, name, items: []}
let current = null, lastSeq = 0, lastInSeq = 0, typingTimer = null;
const $ = (id) => document.getElementById(id);

function jidOf(number, server) { return number + "@" + server; }
function chat(jid) {
  if (!chats.has(jid)) {
    const at = jid.indexOf("@");
    chats.set(jid, {number: jid.slice(0, at), server: jid.slice(at + 1), name: "", items: []});
    renderChats();
  }
  return chats.get(jid);
}
function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}
function renderChats() {
  const ul = $("chats");
  ul.replaceChildren();
  for (const [jid, c] of chats) {
    const li = el("li", jid === current ? "active" : "", c.name || c.number);
    li.appendChild(el("small", "", jid));
    li.onclick = () => select(jid);
    ul.appendChild(li);
  }
}
function select(jid) {
  current = jid;
  const c = chat(jid);
  $("chatTitle").firstChild.textContent = (c.name ? c.name + " — " : "") + jid;
  renderChats();
  renderLog();
}
function bubble(item) {
  const d = el("div", "msg " + item.side);
  d.appendChild(el("span", "who", item.who));
  if (item.quoted) d.appendChild(el("div", "quote", "membalas pesan " + item.quoted));
  if (item.kind === "image") {
    const img = el("img");
    img.src = item.src;
    img.alt = "gambar";
    d.appendChild(img);
  } else if (item.kind === "document") {
    const a = el("a", "doc", "📄 " + (item.fileName || "dokumen") + " (" + (item.mime || "?") + ", " + item.size + " byte)");
    a.href = item.src;
    a.download = item.fileName || "dokumen";
    d.appendChild(a);
  } else if (item.kind === "audio") {
    const a = el("a", "doc", "🎤 pesan suara " + item.seconds + " detik (" + (item.mime || "?") + ", " + item.size + " byte)");
    a.href = item.src;
    a.download = "pesan-suara";
    d.appendChild(a);
  }
  if (item.text) d.appendChild(document.createTextNode(item.text));
  return d;
}
function renderLog() {
  const log = $("log");
  log.replaceChildren();
  if (!current) return;
  for (const item of chat(current).items) log.appendChild(bubble(item));
  log.scrollTop = log.scrollHeight;
}
function add(jid, item) {
  chat(jid).items.push(item);
  if (jid === current) {
    $("log").appendChild(bubble(item));
    $("log").scrollTop = $("log").scrollHeight;
  }
}
async function api(path, body) {
  const res = await fetch(path, body === undefined ? {} : {method: "POST", headers: {"Content-Type": "application/json"}, body: JSON.stringify(body)});
  const data = await res.json().catch(() => ({}));
  if (!res.ok) throw new Error(data.error || ("HTTP " + res.status));
  return data;
}
function readFile(input) {
  const file = input.files[0];
  if (!file) return Promise.resolve(null);
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve({file, b64: String(r.result).split(",")[1] || ""});
    r.onerror = () => reject(r.error);
    r.readAsDataURL(file);
  });
}
$("newChat").onsubmit = (e) => {
  e.preventDefault();
  const jid = jidOf($("number").value.trim(), $("server").value);
  const c = chat(jid);
  c.name = $("name").value.trim();
  select(jid);
};
$("composer").onsubmit = async (e) => {
  e.preventDefault();
  $("err").textContent = "";
  if (!current) { $("err").textContent = "Buka chat tamu dulu."; return; }
  const c = chat(current);
  const text = $("text").value;
  const asHotel = $("asHotel").checked;
  const body = {from: c.number, server: c.server, push_name: asHotel ? "" : (c.name || c.number), from_me: asHotel};
  try {
    const image = await readFile($("image"));
    const doc = image ? null : await readFile($("document"));
    const audio = image || doc ? null : await readFile($("audio"));
    if (audio) {
      // A voice note as a phone sends it: its length in whole seconds, recorded to talk (ptt).
      body.audio = {mime: audio.file.type || "audio/ogg", seconds: await audioSeconds(audio.file), ptt: true,
                    data_base64: audio.b64};
    } else if (image) {
      body.image = {caption: text, mime: image.file.type, data_base64: image.b64};
    } else if (doc) {
      body.document = {caption: text, title: doc.file.name, file_name: doc.file.name, mime: doc.file.type || "application/octet-stream", data_base64: doc.b64};
    } else {
      if (!text.trim()) return;
      body.text = text;
    }
    await api("/sim/inbound", body);
    $("text").value = ""; $("image").value = ""; $("document").value = ""; $("audio").value = "";
  } catch (err) {
    $("err").textContent = "Gagal mengirim: " + err.message;
  }
};
$("pairBtn").onclick = async () => {
  try { await api("/sim/pair", {event: "success"}); } catch (err) { $("err").textContent = err.message; }
  pollState();
};
// The hotel phone types the pairing code shown by the assistant (console, monitoring page).
$("linkBtn").onclick = async () => {
  try { await api("/sim/pair", {event: "link_code", code: $("linkInput").value}); $("err").textContent = ""; }
  catch (err) { $("err").textContent = err.message; }
  pollState();
};
function showTyping(jid, state) {
  if (jid !== current) return;
  $("typing").textContent = state === "composing" ? "sedang mengetik…" : "";
  clearTimeout(typingTimer);
  if (state === "composing") typingTimer = setTimeout(() => { $("typing").textContent = ""; }, 15000);
}
function media(it) {
  return (it.kind === "image" || it.kind === "document" || it.kind === "audio")
    ? {kind: it.kind, src: "/sim/media/" + it.sha256, fileName: it.file_name, mime: it.mime, size: it.size,
       seconds: it.seconds || 0} : {};
}
// The length of an audio file as the browser decodes it, in whole seconds (0 when it cannot).
function audioSeconds(file) {
  return new Promise((resolve) => {
    const url = URL.createObjectURL(file);
    const a = new Audio();
    const done = (s) => { URL.revokeObjectURL(url); resolve(s); };
    a.onloadedmetadata = () => done(Number.isFinite(a.duration) ? Math.round(a.duration) : 0);
    a.onerror = () => done(0);
    a.src = url;
  });
}
async function pollOutbox() {
  try {
    // Messages delivered to the assistant (from this page or any other client) and its actions,
    // shown in the order they happened.
    const inbox = await api("/sim/inbox?after=" + lastInSeq);
    const outbox = await api("/sim/outbox?after=" + lastSeq);
    const items = inbox.items.map((it) => Object.assign({dir: "in"}, it))
      .concat(outbox.items.map((it) => Object.assign({dir: "out"}, it)))
      .sort((a, b) => a.order - b.order);
    for (const it of items) {
      if (it.dir === "in") {
        lastInSeq = Math.max(lastInSeq, it.seq);
        const c = chat(it.chat);
        if (!it.from_me && it.push_name && !c.name) { c.name = it.push_name; renderChats(); }
        const who = it.from_me ? "HP hotel (staf)" : (it.push_name || it.from);
        add(it.chat, Object.assign({side: it.from_me ? "staff" : "guest", who: who + " · " + it.id, text: it.text || it.caption}, media(it)));
        continue;
      }
      lastSeq = Math.max(lastSeq, it.seq);
      if (it.kind === "read") continue;
      if (it.kind === "presence") { chat(it.to); showTyping(it.to, it.state); continue; }
      add(it.to, Object.assign({side: "bot", who: "Le Velmora · " + it.kind, text: it.text || it.caption, quoted: it.quoted_id}, media(it)));
      showTyping(it.to, "paused");
    }
  } catch (err) { /* the process may be restarting; try again on the next tick */ }
  setTimeout(pollOutbox, 700);
}
async function pollState() {
  try {
    const s = await api("/sim/state");
    const st = $("state");
    st.textContent = s.logged_in ? (s.connected ? "terhubung sebagai " + s.own_number : "terputus") : "belum dipasangkan";
    st.className = s.logged_in && s.connected ? "" : "off";
    $("pairBox").style.display = s.pairing ? "flex" : "none";
    $("qr").textContent = s.qr_code || "";
    $("linkBox").style.display = s.pairing_code ? "inline" : "none";
    $("linkCode").textContent = s.pairing_phone ? "untuk " + s.pairing_phone : "";
  } catch (err) {
    $("state").textContent = "proses tidak terjangkau";
    $("state").className = "off";
  }
}
setInterval(pollState, 2000);
// "#<number>@<server>" in the address opens that chat directly.
if (location.hash.length > 1) select(decodeURIComponent(location.hash.slice(1)));
pollState();
pollOutbox();
</script>
</body>
</html>
)PAGE";
  // The reference points at the function's static string, so it stays valid after the call and
  // every caller shares the same unchanging text. Nothing is filled in per request: the number,
  // the pairing state and the messages all reach the browser through the script's own API calls,
  // which use paths relative to the host and so work on whatever port served the page.
  return page;
}

}  // namespace velmora::wa
