// The one white-space trim every subsystem uses for outside values.
#include <gtest/gtest.h>

#include "core/text.hpp"

namespace velmora {
namespace {

TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {" \t\r\n\v\fabc \n", "abc"},
      {"\u00A0081234\u00A0", "081234"},                   // no-break space around a number
      {"\u3000\u2003key\u2009\u202F", "key"},             // ideographic, em, thin, narrow no-break
      {"\u0085\u1680\u2028x\u2029\u205F\u200A", "x"},     // NEL, Ogham, line/paragraph separators
      {"a\u00A0b", "a\u00A0b"},                           // inside a value it stays
      {"\u200B x \u200B", "\u200B x \u200B"},             // zero-width space is not white space
      {"\u00A0", ""},
      {"", ""},
      {"\xC2 x", "\xC2 x"},                               // a stray lead byte is not half a space
      {" \xE2\x80 ", "\xE2\x80"},                         // a cut sequence stays, the blanks go
      {"\xA0x\xA0", "\xA0x\xA0"},                         // lone continuation bytes are not space
      {"é\u00A0", "é"},
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace velmora
