// Settings of the linked-device backend (WA_BACKEND=whatsapp): where the Node.js runtime and
// the WhatsApp Web sidecar script live, and the time limits the sidecar is held to. Read once
// at start-up from the environment.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/logger.hpp"
#include "core/result.hpp"

namespace velmora::wa {

struct BridgeSettings {
  // WA_BRIDGE_NODE: the Node.js (>= 20) binary. Default: the runtime install-deps put under
  // ".local/node20" when the system's Node was too old, else "node" from PATH.
  std::string NodePath = "node";
  // Options for Node.js itself, before the script. A young generation of 1 MB per semi-space
  // instead of Node 20's 16 MB: the sidecar's garbage is short-lived and small (protocol lines,
  // stanzas), and the larger space only held it longer (about 35 MB of resident memory). The
  // client adds the old generation's ceiling after these (sidecarHeapCeilingMB).
  std::vector<std::string> NodeArgs{"--max-semi-space-size=1"};
  // WA_BRIDGE_SCRIPT: the sidecar script.
  std::string ScriptPath = "wa-bridge/bridge.mjs";
  // Extra arguments after the script (tests use them to pick a scenario of a fake sidecar).
  std::vector<std::string> ScriptArgs;
  // WA_BRIDGE_WS_URL: the WhatsApp Web socket address; empty = the library's default.
  std::string WebSocketURL;
  // WA_BRIDGE_LOG_LEVEL: the library's log level on standard error ("silent" .. "trace").
  std::string LogLevel = "silent";
  // WA_BRIDGE_BROWSER: the device name shown in the phone's list of linked devices (the
  // platform given to WhatsApp is always Chrome).
  std::string BrowserName = "Velmora Assistant";
  // WA_BRIDGE_VERSION: the WhatsApp Web version announced at login ("2.3000.1023456789");
  // nullopt = the library's own. WhatsApp refuses versions it considers too old (close 405).
  std::optional<std::array<uint32_t, 3>> WebVersion;

  // The first connection (or the first QR code) must arrive within this time.
  std::chrono::milliseconds ConnectTimeout{60000};
  // Sends, typing indicators, log-out.
  std::chrono::milliseconds RequestTimeout{30000};
  // Sends with media and media downloads.
  std::chrono::milliseconds MediaTimeout{120000};
  // Asking the sidecar to stop at shutdown, before it is killed.
  std::chrono::milliseconds StopTimeout{5000};
  // WA_BRIDGE_BACKOFF_MIN / _MAX: reconnect and restart back-off, doubling from Min up to Max,
  // reset by a successful connection. Max below Min is raised to Min.
  std::chrono::milliseconds BackoffMin{2000};
  std::chrono::milliseconds BackoffMax{60000};
  // WA_MEDIA_HOSTS: the only hosts guests' media is downloaded from, comma-separated. An entry
  // "name" allows that host and its subdomains on the HTTPS port, "name:port" that address
  // alone. Default: WhatsApp's media hosts (the library's download host and the CDN family).
  std::vector<std::string> MediaHosts{"mmg.whatsapp.net", "cdn.whatsapp.net"};
  // Media bytes kept between upload() and the send that uses them.
  uint64_t PendingUploadMaxBytes = 256ull << 20;
};

// "2.3000.1023456789" as its three numbers; nullopt for anything else.
std::optional<std::array<uint32_t, 3>> parseWebVersion(std::string_view text);

// WA_MEDIA_HOSTS' entries: trimmed, lower-cased; an entry that is not a host name or address
// (with an optional port) is left out with a warning. Empty when nothing valid remains.
std::vector<std::string> parseMediaHosts(std::string_view text, Logger& log);

// The ceiling of the sidecar's old generation (--max-old-space-size, MB) for media files of up
// to `mediaMaxBytes`. Without a ceiling V8 let garbage grow the heap to 70 MB with 100 guests
// while under 40 MB of it was live; 128 MB keeps it near what is live (bench/README.md, "The
// real WhatsApp path"). A media file crosses the sidecar as base64 text in one JSON line, held at
// once as the base64 string and the line (a download) or the line and the parsed string (an
// upload): about three times the file's size on the heap, so that much is added (a 64 MiB file
// under a 128 MB ceiling ends the sidecar with "heap out of memory").
uint64_t sidecarHeapCeilingMB(uint64_t mediaMaxBytes);

// Reads the WA_BRIDGE_* variables (and WA_MEDIA_HOSTS); unset ones keep the defaults above. `projectDir` is where
// the relative defaults are looked up (the working directory in production).
BridgeSettings loadBridgeSettings(Logger& log, const std::string& projectDir = ".");

// Whether the settings may be used. WA_BRIDGE_WS_URL, when set, must be a wss:// address: the
// library trusts whatever answers there with the hotel's login, so plain ws:// is accepted only
// for a loopback host (127.0.0.0/8, [::1], localhost): a server on this machine, never one
// across a network.
// Error: "WA_BRIDGE_WS_URL harus wss:// (ws:// hanya untuk alamat loopback): <url>".
Status checkBridgeSettings(const BridgeSettings& settings);

}  // namespace velmora::wa
