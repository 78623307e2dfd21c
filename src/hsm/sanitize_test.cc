/*
 * Runs thalesSanitize over a table of inputs and compares each result exactly, from replaced
 * control characters and invalid UTF-8 to the cut of long texts.
 */
#include "hsm/sanitize.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::hsm {
namespace {

TEST(Sanitize, Table) {
  // With 1023 bytes in front, a two-byte character takes bytes 1024 and 1025, so the limit falls
  // inside it and it is dropped whole.
  const std::string a1023(1023, 'a');
  const struct {
    std::string name, in, want;
  } cases[] = {
      {"empty", "", ""},
      {"plain", "key not found", "key not found"},
      {"multi-byte kept", "cl\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x91",
       "cl\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x91"},
      {"line feed", "bad\nrequest", "bad request"},
      {"controls",
       std::string("a\0b\tc\rd\x1f"
                   "e\x7f"
                   "f",
                   11),
       "a b c d e f"},
      {"C1 control", "a\xC2\x85z", "a z"},
      {"invalid byte", "a\xFFz", "a\xEF\xBF\xBDz"},
      {"truncated sequence", "a\xE2\x82", "a\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"1024 bytes unchanged", std::string(1024, 'x'), std::string(1024, 'x')},
      {"3000 bytes cut", std::string(3000, 'x'), std::string(1024, 'x') + "..."},
      {"1025 bytes cut", std::string(1025, 'x'), std::string(1024, 'x') + "..."},
      {"cut inside a character", a1023 + "\xC3\xA9" + "tail", a1023 + "..."},
      {"cut after a character", std::string(1022, 'a') + "\xC3\xA9" + "tail",
       std::string(1022, 'a') + "\xC3\xA9..."},
      {"cut inside a 4-byte character", std::string(1022, 'a') + "\xF0\x9F\x94\x91" + "z",
       std::string(1022, 'a') + "..."},
      // 1000 invalid bytes grow to 3000: the cut lands inside the 342nd U+FFFD.
      {"invalid UTF-8 over the limit", std::string(1000, '\xFF'),
       [] {
         std::string s;
         // 341 replacements of 3 bytes make 1023; the 342nd would end at 1026, so the cut backs up
         // from 1024 to 1023.
         for (int i = 0; i < 341; ++i) s += "\xEF\xBF\xBD";
         return s + "...";
       }()},
  };
  for (const auto& c : cases) {
    const std::string got = thalesSanitize(c.in);
    EXPECT_EQ(got, c.want) << c.name;
    // At most 1024 bytes of text and the three dots.
    EXPECT_LE(got.size(), 1027u) << c.name;
  }
}

}  // namespace
}  // namespace ostrel::hsm
