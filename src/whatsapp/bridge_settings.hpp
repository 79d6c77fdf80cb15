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
  // stanzas), and the larger space only held it longer (about 35 MB of resident memory). A
  // ceiling of 128 MB on the old generation: without one V8 let garbage grow the heap to 70 MB
  // with 100 guests; with it the heap stays near what is live (under 40 MB there), three times
  // below the ceiling (bench/README.md, "The real WhatsApp path").
  std::vector<std::string> NodeArgs{"--max-semi-space-size=1", "--max-old-space-size=128"};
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
