/*
 * Checks that address text splits into user, device and server and prints back in one normal form,
 * that malformed text is refused, and that chats are classified by their address parts.
 */
#include "whatsapp/jid.hpp"

#include <gtest/gtest.h>

namespace velmora::wa {
namespace {

struct JidCase {
  const char* text;
  const char* user;
  uint16_t device;
  const char* server;
  const char* printed;  // toString() of the parsed address
};

// Device 0 is left out when printing, and text without an @ is a server with an empty user. Only
// the third row prints differently from its input: "6281234567890.0:3" loses the ".0" and keeps
// device 3.
const JidCase kJidCases[] = {
    {"6281234567890@s.whatsapp.net", "6281234567890", 0, "s.whatsapp.net", "6281234567890@s.whatsapp.net"},
    {"6281234567890:12@s.whatsapp.net", "6281234567890", 12, "s.whatsapp.net", "6281234567890:12@s.whatsapp.net"},
    {"6281234567890.0:3@s.whatsapp.net", "6281234567890", 3, "s.whatsapp.net", "6281234567890:3@s.whatsapp.net"},
    {"123456789012345@lid", "123456789012345", 0, "lid", "123456789012345@lid"},
    {"120363025246125888@g.us", "120363025246125888", 0, "g.us", "120363025246125888@g.us"},
    {"status@broadcast", "status", 0, "broadcast", "status@broadcast"},
    {"s.whatsapp.net", "", 0, "s.whatsapp.net", "s.whatsapp.net"},
};

TEST(JidTest, ParsesAndPrintsEveryServerForm) {
  for (const auto& c : kJidCases) {
    SCOPED_TRACE(c.text);
    auto jid = parseJID(c.text);
    ASSERT_TRUE(jid) << jid.error().message;
    EXPECT_EQ(jid->User, c.user);
    EXPECT_EQ(jid->Device, c.device);
    EXPECT_EQ(jid->Server, c.server);
    EXPECT_EQ(jid->toString(), c.printed);
  }
}

TEST(JidTest, RejectsMalformedText) {
  // 70000 does not fit the 16-bit device field, whose maximum is 65535; a colon must be followed
  // by a number.
  for (const char* bad : {"", "628@", "628:x@s.whatsapp.net", "628:70000@s.whatsapp.net", "628:@lid", "a@b@c"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseJID(bad));
  }
}

TEST(JidTest, ClassifiesChats) {
  EXPECT_TRUE(newJID("status", kBroadcastServer).isStatusBroadcast());
  // The broadcast server alone is not enough; the user must be "status" too.
  EXPECT_FALSE(newJID("628111", kBroadcastServer).isStatusBroadcast());
  EXPECT_TRUE(newJID("1203", kGroupServer).isGroup());
  // Dropping device 7 must give the same address as one built without a device.
  EXPECT_EQ((JID{"628111", 7, "s.whatsapp.net"}.toNonAD()), newJID("628111", kDefaultUserServer));
}

}  // namespace
}  // namespace velmora::wa
