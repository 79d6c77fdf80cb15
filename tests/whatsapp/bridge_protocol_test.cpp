// The sidecar protocol's pure parts and the credential/key tables of the session file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "whatsapp/bridge_key_store.hpp"
#include "whatsapp/bridge_protocol.hpp"

namespace velmora::wa::bridge {
namespace {

using nlohmann::json;

// The string grows by one byte after each check, so n is also the length under test: 0, 3 and 6
// need no padding, 1 and 4 leave one byte over, 2 and 5 leave two.
TEST(BridgeBase64, RoundTripsBinaryOfEveryPaddingLength) {
  std::string bytes;
  for (int n = 0; n < 7; ++n) {
    auto decoded = base64Decode(base64Encode(bytes));
    ASSERT_TRUE(decoded) << n;
    EXPECT_EQ(*decoded, bytes) << n;
    // The fourth byte is zero, so lengths 4 to 6 carry a NUL inside the string and would come back
    // short if either direction treated the data as C text. The other bytes have the high bit set,
    // which shows up sign mistakes.
    bytes.push_back(static_cast<char>(n == 3 ? 0 : 0xF0 + n));
  }
  // A fixed pair pins the standard alphabet; the round trip alone would also pass with any
  // alphabet on which both functions agree.
  EXPECT_EQ(base64Encode("Man"), "TWFu");
  EXPECT_FALSE(base64Decode("abc"));    // bad length
  EXPECT_FALSE(base64Decode("ab!d"));   // outside the alphabet
}

// One record and its expected outcome. A row with ok false must leave check null, because the loop
// hands check the dereferenced result.
struct ParseCase {
  const char* name;
  json rec;
  bool ok;
  std::function<void(const MessageEvent&)> check;
};

TEST(BridgeProtocol, MessageRecordsBecomeMessageEvents) {
  // "S0VZ" is base64 for "KEY", the value the rows below expect after decoding. The empty hashes
  // show that a blank binary field does not refuse the record.
  const json media = {{"url", "u"}, {"direct_path", "/d"}, {"media_key", "S0VZ"}, {"file_sha256", ""},
                      {"file_enc_sha256", ""}, {"file_length", 10}, {"mimetype", "image/jpeg"}};
  json badMedia = media;
  // Four characters is a valid base64 length, so this value can only be refused for its alphabet.
  badMedia["media_key"] = "%%%%";
  // Builds a complete direct-chat record and lays the row's fields over it. The update replaces
  // top-level keys that already exist, so {"id", ""} blanks the default id instead of adding a
  // second one.
  auto base = [](json extra) {
    json rec = {{"ev", "message"}, {"chat", "628123@s.whatsapp.net"}, {"sender", "628123@s.whatsapp.net"},
                {"id", "ID1"}, {"timestamp", 1767225600}};
    rec.update(extra);
    return rec;
  };
  const ParseCase cases[] = {
      {"conversation", base({{"conversation", "halo"}}), true,
       [](const MessageEvent& e) {
         EXPECT_EQ(e.Message.text(), "halo");
         EXPECT_FALSE(e.Info.IsFromMe);
       }},
      {"image with caption", base({{"image", {{"caption", "foto kamar"}, {"media", media}}}}), true,
       [](const MessageEvent& e) {
         // An ASSERT inside a check returns from that lambda only. It guards the dereferences
         // below it, and the loop then goes on to the next row.
         ASSERT_TRUE(e.Message.ImageMessage);
         EXPECT_EQ(e.Message.ImageMessage->Caption, "foto kamar");
         EXPECT_EQ(e.Message.ImageMessage->Media.MediaKey, "KEY");
         EXPECT_EQ(e.Message.ImageMessage->Media.FileLength, 10u);
         EXPECT_EQ(e.Message.text(), "");  // captions are not message text
       }},
      {"group from a participant", base({{"chat", "1203630@g.us"}, {"group", true}, {"conversation", "x"}}), true,
       [](const MessageEvent& e) {
         EXPECT_TRUE(e.Info.IsGroup);
         EXPECT_EQ(e.Info.Sender.User, "628123");
       }},
      {"from me without a known own address",
       base({{"sender", ""}, {"from_me", true}, {"conversation", "!handover 628555"}}), true,
       [](const MessageEvent& e) {
         // An empty sender is accepted here, while the "no chat" row below is refused: the chat
         // address is what such a message cannot do without.
         EXPECT_TRUE(e.Info.IsFromMe);
         EXPECT_EQ(e.Info.Chat.User, "628123");
       }},
      {"voice note", base({{"audio", {{"seconds", 7}, {"ptt", true}, {"media", media}}}}), true,
       [](const MessageEvent& e) {
         ASSERT_TRUE(e.Message.AudioMessage);
         EXPECT_EQ(e.Message.AudioMessage->Seconds, 7u);
         EXPECT_TRUE(e.Message.AudioMessage->Ptt);
         // The media object in the record has no type of its own; the type follows from the key it
         // sits under, here "audio".
         EXPECT_EQ(e.Message.AudioMessage->Media.Type, MediaType::Audio);
         EXPECT_EQ(e.Message.AudioMessage->Media.MediaKey, "KEY");
       }},
      {"negative audio length", base({{"audio", {{"seconds", -5}, {"media", media}}}}), true,
       [](const MessageEvent& e) {
         ASSERT_TRUE(e.Message.AudioMessage);
         // Seconds is unsigned, so a plain conversion of -5 would give a huge length; it is
         // clamped to 0 and the message is still delivered. The missing "ptt" reads as false.
         EXPECT_EQ(e.Message.AudioMessage->Seconds, 0u);
         EXPECT_FALSE(e.Message.AudioMessage->Ptt);
       }},
      {"video with caption", base({{"video", {{"caption", "lobi"}, {"media", media}}}}), true,
       [](const MessageEvent& e) {
         ASSERT_TRUE(e.Message.VideoMessage);
         EXPECT_EQ(e.Message.VideoMessage->Caption, "lobi");
         EXPECT_EQ(e.Message.VideoMessage->Media.Type, MediaType::Video);
       }},
      {"audio with a bad media key", base({{"audio", {{"seconds", 3}, {"media", badMedia}}}}), false, nullptr},
      {"sticker", base({{"kind", "stickerMessage"}, {"other_kind", "stickerMessage"}}), true,
       [](const MessageEvent& e) { EXPECT_EQ(e.Message.OtherKind, "stickerMessage"); }},
      {"device part kept", base({{"sender", "628123:5@s.whatsapp.net"}, {"conversation", "x"}}), true,
       [](const MessageEvent& e) { EXPECT_EQ(e.Info.Sender.Device, 5); }},
      // Linked identities: the guest is keyed by the phone number whenever the library knew it,
      // for the guest's own message and for one the hotel typed into that chat.
      {"linked identity with its phone number",
       base({{"chat", "99887766@lid"}, {"sender", "99887766@lid"}, {"sender_alt", "628123:3@s.whatsapp.net"},
             {"conversation", "x"}}),
       true,
       [](const MessageEvent& e) {
         // The alternative address loses its device part, 628123:3 becoming 628123, whereas the
         // "device part kept" row shows that Sender keeps its own.
         EXPECT_EQ(e.Info.SenderAlt.toString(), "628123@s.whatsapp.net");
         EXPECT_EQ(personNumber(e.Info), "628123");
         EXPECT_FALSE(numberIsHidden(e.Info));
       }},
      {"linked identity without a phone number",
       base({{"chat", "99887766@lid"}, {"sender", "99887766@lid"}, {"sender_alt", ""}, {"conversation", "x"}}), true,
       [](const MessageEvent& e) {
         // With no phone number to use, the digits of the linked identity stand in, and
         // numberIsHidden is what tells a caller that they are not a phone number.
         EXPECT_EQ(personNumber(e.Info), "99887766");
         EXPECT_TRUE(numberIsHidden(e.Info));
       }},
      {"hotel's message in a linked-identity chat",
       base({{"chat", "99887766@lid"}, {"sender", "628110:7@s.whatsapp.net"}, {"from_me", true},
             {"sender_alt", "628123@s.whatsapp.net"}, {"conversation", "Baik Kak"}}),
       true, [](const MessageEvent& e) { EXPECT_EQ(personNumber(e.Info), "628123"); }},
      {"an alternative that is not a phone number is not one",
       base({{"chat", "99887766@lid"}, {"sender", "99887766@lid"}, {"sender_alt", "55555@lid"}, {"conversation", "x"}}),
       true,
       [](const MessageEvent& e) {
         EXPECT_TRUE(e.Info.SenderAlt.isEmpty());
         EXPECT_EQ(personNumber(e.Info), "99887766");
       }},
      {"no id", base({{"id", ""}}), false, nullptr},
      {"no chat", base({{"chat", ""}}), false, nullptr},
      {"bad media key", base({{"image", {{"media", badMedia}}}}), false, nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto evt = parseMessageEvent(tc.rec);
    // A mismatch ends the whole test here, so check never dereferences an empty result.
    ASSERT_EQ(evt.has_value(), tc.ok) << (evt ? "" : evt.error().message);
    if (tc.check) tc.check(*evt);
  }
}

// The intake journal keeps a message as its record: every kind must come back whole.
TEST(BridgeProtocol, MediaKindsSurviveTheRecordRoundTrip) {
  MessageEvent voice;
  voice.Info.Chat = voice.Info.Sender = *parseJID("628123@s.whatsapp.net");
  voice.Info.ID = "V1";
  MediaRef audio;
  audio.Type = MediaType::Audio;
  audio.URL = "https://mmg/v";
  // The explicit length keeps the byte after the NUL; built from the bare literal, the key would
  // be just "k" and the round trip would prove nothing about binary keys.
  audio.MediaKey = std::string("k\0y", 3);
  audio.Mimetype = "audio/ogg; codecs=opus";
  voice.Message.AudioMessage = AudioContent{42, true, audio};
  MessageEvent clip = voice;
  // The copy still holds the voice note, so it is dropped to leave the video as the only content
  // of the record.
  clip.Message.AudioMessage.reset();
  MediaRef video = audio;
  video.Type = MediaType::Video;
  clip.Message.VideoMessage = VideoContent{"kolam", video};

  auto back = parseMessageEvent(messageEventToRecord(voice));
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->Message.AudioMessage);
  EXPECT_EQ(back->Message.AudioMessage->Seconds, 42u);
  EXPECT_TRUE(back->Message.AudioMessage->Ptt);
  EXPECT_EQ(back->Message.AudioMessage->Media.MediaKey, std::string("k\0y", 3));
  EXPECT_EQ(back->Message.AudioMessage->Media.Mimetype, "audio/ogg; codecs=opus");
  EXPECT_EQ(mediaRefToJson(back->Message.AudioMessage->Media)["type"], "audio");

  back = parseMessageEvent(messageEventToRecord(clip));
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->Message.VideoMessage);
  EXPECT_EQ(back->Message.VideoMessage->Caption, "kolam");
  EXPECT_EQ(mediaRefToJson(back->Message.VideoMessage->Media)["type"], "video");
}

// Having an id under "me" is not enough: the accepted credentials also carry "account", which the
// pairing-code ones lack. The device part, 7, stays in the address.
TEST(BridgeProtocol, OwnAddressComesOnlyFromLinkedCredentials) {
  EXPECT_EQ(ownJIDFromCreds(R"({"me":{"id":"628110:7@s.whatsapp.net"},"account":{"details":"x"}})")->toString(),
            "628110:7@s.whatsapp.net");
  // What the library stores once a pairing code was asked for, before the phone typed it.
  EXPECT_FALSE(ownJIDFromCreds(R"({"me":{"id":"628110@s.whatsapp.net","name":"~"}})"));
  // Absent, blank and unparsable credentials all give an empty result, not an exception.
  EXPECT_FALSE(ownJIDFromCreds(R"({"noiseKey":{}})"));
  EXPECT_FALSE(ownJIDFromCreds(R"({"me":{"id":""}})"));
  EXPECT_FALSE(ownJIDFromCreds("not json"));
}

TEST(BridgeProtocol, CloseCodesMapToActions) {
  struct Case {
    int status;
    bool loggedOut;
    CloseAction action;
  };
  // Either sign of a log-out suffices: 401 without the flag, or the flag with another status, here
  // 500. Status 0 is treated like an ordinary lost connection.
  const Case cases[] = {
      {401, false, CloseAction::LoggedOut},       {500, true, CloseAction::LoggedOut},
      {515, false, CloseAction::ReconnectNow},    {440, false, CloseAction::StayDisconnected},
      {403, false, CloseAction::StayDisconnected}, {411, false, CloseAction::StayDisconnected},
      {408, false, CloseAction::Reconnect},       {428, false, CloseAction::Reconnect},
      {503, false, CloseAction::Reconnect},       {0, false, CloseAction::Reconnect},
      {405, false, CloseAction::VersionRefused},
  };
  for (const auto& c : cases) EXPECT_EQ(closeAction(c.status, c.loggedOut), c.action) << c.status;
}

TEST(BridgeProtocol, KeyWritesRejectTheWholeRequestOnOneBadValue) {
  // A null value is a deletion and still counts as a write, hence two entries, the second without
  // a Value.
  auto ok = parseKeyWrites(json{{"pre-key", {{"1", "a"}, {"2", nullptr}}}});
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_FALSE((*ok)[1].Value);
  // The number 5 is neither text nor null. The valid entry "1" is refused along with it, so a
  // caller can't store half a request.
  EXPECT_FALSE(parseKeyWrites(json{{"pre-key", {{"1", "a"}, {"2", 5}}}}));
  EXPECT_FALSE(parseKeyWrites(json::array()));
}

TEST(BridgeKeyStore, StoresUpdatesAndForgetsCredsAndKeys) {
  // The process id keeps parallel runs apart; the remove clears a file left behind by an earlier
  // run that had the same id.
  auto path = std::filesystem::temp_directory_path() / ("velmora-keys-" + std::to_string(::getpid()) + ".db");
  std::filesystem::remove(path);
  {
    auto store = BridgeKeyStore::open(path.string());
    ASSERT_TRUE(store) << store.error().message;
    auto& s = **store;
    // Two layers: the outer result says whether the read worked, the inner optional whether
    // credentials exist. A new file reads successfully and holds none.
    EXPECT_FALSE(*s.loadCreds());
    ASSERT_TRUE(s.saveCreds("{\"a\":1}"));
    ASSERT_TRUE(s.saveCreds("{\"a\":2}"));
    EXPECT_EQ(**s.loadCreds(), "{\"a\":2}");

    // Keys are identified by type and id together, so "x" under "session" and "x" under "pre-key"
    // are separate entries; the update below must change only the first.
    ASSERT_TRUE(s.setKeys({{"session", "x", "1"}, {"session", "y", "2"}, {"pre-key", "x", "3"}}));
    ASSERT_TRUE(s.setKeys({{"session", "x", "1b"}, {"session", "y", std::nullopt}}));
    // The deleted "y" and the never stored "z" look the same to the caller: both are left out of
    // the map, without an error.
    EXPECT_EQ(*s.getKeys("session", {"x", "y", "z"}), (std::map<std::string, std::string>{{"x", "1b"}}));
    EXPECT_EQ(*s.getKeys("pre-key", {"x"}), (std::map<std::string, std::string>{{"x", "3"}}));
  }
  {
    // Everything survives a reopen, and clear() forgets all of it.
    auto store = BridgeKeyStore::open(path.string());
    ASSERT_TRUE(store);
    EXPECT_EQ(**(*store)->loadCreds(), "{\"a\":2}");
    ASSERT_TRUE((*store)->clear());
    EXPECT_FALSE(*(*store)->loadCreds());
    EXPECT_TRUE((*store)->getKeys("pre-key", {"x"})->empty());
    ASSERT_TRUE((*store)->close());
    // After close() a write reports failure through its result.
    EXPECT_FALSE((*store)->saveCreds("x"));
  }
  std::filesystem::remove(path);
}

TEST(BridgeKeyStore, KeepsSentMessagesAcrossAReopenBoundedByAgeAndCount) {
  using namespace std::chrono_literals;
  auto path = std::filesystem::temp_directory_path() / ("velmora-sent-" + std::to_string(::getpid()) + ".db");
  std::filesystem::remove(path);
  const TimePoint t0 = TimePoint(std::chrono::seconds(1767225600));
  const SentLimits limits{48h, 3};
  auto content = [](TimePoint t, const std::string& id) { return SentMessage{id, "628123@s.whatsapp.net", "CgR0ZXh0", t}; };
  {
    auto store = BridgeKeyStore::open(path.string(), limits);
    ASSERT_TRUE(store) << store.error().message;
    ASSERT_TRUE((*store)->keepSent(content(t0, "OLD"), t0));
    // M1 to M3 are stored one second apart, about 25 hours after OLD. With a limit of 3, keeping
    // M3 is what pushes OLD out; at that age the 48-hour limit would still have spared it.
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE((*store)->keepSent(content(t0 + 25h + i * 1s, "M" + std::to_string(i)), t0 + 25h + i * 1s));
  }
  // Reopened, as after a restart of the process: the three newest are kept, the oldest went to
  // the count limit.
  auto store = BridgeKeyStore::open(path.string(), limits);
  ASSERT_TRUE(store);
  auto& s = **store;
  const TimePoint now = t0 + 26h;
  struct Case {
    std::string id;
    bool kept;
  };
  for (const Case& c : std::vector<Case>{{"OLD", false}, {"M1", true}, {"M2", true}, {"M3", true}, {"NEVER", false}}) {
    // An unknown id is a successful lookup with an empty optional; only a failed read makes the
    // outer result false.
    auto got = s.sentMessage(c.id, now);
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_EQ(got->has_value(), c.kept) << c.id;
    if (c.kept) {
      EXPECT_EQ((*got)->Chat, "628123@s.whatsapp.net");
      EXPECT_EQ((*got)->Content, "CgR0ZXh0");
    }
  }
  // Past the age limit a kept message is no longer served, and the next keep drops it.
  EXPECT_FALSE(*s.sentMessage("M1", t0 + 25h + 1s + 48h + 1s));
  // At t0 + 80h the age limit reaches back to t0 + 32h, so M1, M2 and M3 are all too old.
  ASSERT_TRUE(s.keepSent(content(t0 + 80h, "M4"), t0 + 80h));
  // Asked with an earlier clock, at which M3 would be only an hour old, so the empty answer shows
  // that it was deleted and not just filtered by age. The count limit alone would have dropped
  // only M1.
  EXPECT_FALSE(*s.sentMessage("M3", t0 + 26h));
  EXPECT_TRUE(*s.sentMessage("M4", t0 + 80h));
  // A log-out forgets them with the login.
  ASSERT_TRUE(s.clear());
  EXPECT_FALSE(*s.sentMessage("M4", t0 + 80h));
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace velmora::wa::bridge
