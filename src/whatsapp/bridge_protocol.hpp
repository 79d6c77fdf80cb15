// The JSON-lines protocol between the linked-device backend and its Node.js sidecar: turning
// the sidecar's records into the assistant's message types, and the rules for what a closed
// connection means. Pure functions; no I/O.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "core/bytes.hpp"
#include "whatsapp/bridge_key_store.hpp"
#include "whatsapp/client.hpp"

namespace velmora::wa::bridge {

// A "message" record of the sidecar as a MessageEvent. Error when the chat, the sender or the
// id is missing or not an address.
Result<MessageEvent> parseMessageEvent(const nlohmann::json& rec);
// An "undecryptable" record: the addressing of a message the library could not decrypt.
Result<UndecryptableEvent> parseUndecryptableEvent(const nlohmann::json& rec);

// A MessageEvent as a "message" record: parseMessageEvent reads it back unchanged (the intake
// journal keeps accepted messages in this form).
nlohmann::json messageEventToRecord(const MessageEvent& evt);

// The media reference of a received message as the sidecar's "download" request wants it.
nlohmann::json mediaRefToJson(const MediaRef& media);

// The linked account's own address recorded in stored credentials ("me.id"); nullopt when the
// credentials belong to a device that was never linked (no "account": pairing never finished,
// also when a pairing code was asked for), or cannot be read.
std::optional<JID> ownJIDFromCreds(const std::string& credsText);

// The "data" of a keys_set request ({type: {id: text | null}}) as key writes.
Result<std::vector<KeyWrite>> parseKeyWrites(const nlohmann::json& data);

// What the backend does when the sidecar reports a closed connection.
enum class CloseAction {
  ReconnectNow,      // restart required (always follows pairing): reconnect at once, no event
  Reconnect,         // network trouble (408, 428, 503, ...): Disconnected, reconnect with back-off
  LoggedOut,         // 401: Logged Out, forget the login, never reconnect
  StayDisconnected,  // replaced by another session (440), banned (403), bad device (411): no loop
  VersionRefused,    // 405: the announced WhatsApp Web version is refused; an operator must act
};
CloseAction closeAction(int status, bool loggedOut);

inline constexpr int kCloseLoggedOut = 401;
inline constexpr int kCloseForbidden = 403;
inline constexpr int kCloseVersionRefused = 405;
inline constexpr int kCloseTimedOut = 408;
inline constexpr int kCloseMultideviceMismatch = 411;
inline constexpr int kCloseConnectionReplaced = 440;
inline constexpr int kCloseRestartRequired = 515;

}  // namespace velmora::wa::bridge
