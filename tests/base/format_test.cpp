/*
 * Compares formatted output with exact strings for the printf-style verbs, time spans, quoting and
 * the wrapping done by Errorf. The first three tests are tables of finished results, in which a
 * wrong or missing argument shows up as text in the output and not as an exception. The last test
 * also looks for the wrapped errors by identity.
 */
#include "base/format.h"

#include <gtest/gtest.h>

namespace lv {
namespace {

using namespace std::chrono_literals;

TEST(FormatTest, Verbs) {
  const Error err = NewError("boom");
  const std::vector<int> list{1, 2, 3};
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("%s/%d", "a", 42), "a/42"},
      {Sprintf("%v %v %v", "t", -7, true), "t -7 true"},
      {Sprintf("%v", err), "boom"},
      {Sprintf("%s", Error()), "<nil>"},
      {Sprintf("%v", list), "[1 2 3]"},
      {Sprintf("%v", std::vector<int>{}), "[]"},
      {Sprintf("%x %X %#x", 255, 255, 255), "ff FF 0xff"},
      {Sprintf("%08X", 0xBEEFu), "0000BEEF"},
      {Sprintf("%03d", 7), "007"},
      {Sprintf("%03d", -7), "-07"},
      {Sprintf("%#x", 0), "0x0"},
      {Sprintf("%x", std::string("\x01\xab")), "01ab"},
      {Sprintf("%5s|%-5s|", "ab", "ab"), "   ab|ab   |"},
      {Sprintf("%-4s|", "王小"), "王小  |"},
      {Sprintf("%.1f", 2.25), "2.2"},
      {Sprintf("%d%%", 50), "50%"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%d", "x"), "%!d(x)"},
      {Sprintf("%w", err), "%!w(boom)"},
      {Sprintf("%q", "設定檔"), "\"設定檔\""},
  };
  // Width counts characters and includes the sign: 王小 is six bytes but two characters, so %-4s
  // adds two spaces, and -7 in %03d gets one zero. 2.25 is exact in binary, so the tie at one
  // decimal goes to the even digit, 2.2.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FormatTest, Durations) {
  struct Case {
    std::chrono::nanoseconds span;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {2s, "2s"},
      {15s, "15s"},
      {1500ms, "1.5s"},
      {900ms, "900ms"},
      {1200us, "1.2ms"},
      {1500ns, "1.5\xC2\xB5s"},
      {999ns, "999ns"},
      {90s, "1m30s"},
      {3600s, "1h0m0s"},
      {-2s, "-2s"},
      {450ms, "450ms"},
  };
  // The unit follows the size. From one second up the text uses h, m and s, and the smaller units
  // stay once a larger one appears, so 3600s prints 1h0m0s.
  for (const Case& c : cases) EXPECT_EQ(Sprintf("%v", c.span), c.want) << c.want;
}

TEST(FormatTest, Quote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nnext\ttab", R"("line\nnext\ttab")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"bad\xff", R"("bad\xff")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"王小明", "\"王小明\""},
      {"", "\"\""},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want);
}

TEST(FormatTest, ErrorfWrapsEveryW) {
  const Error a = NewError("a"), b = NewError("b");
  Error both = Errorf("%w + %w", a, b);
  EXPECT_EQ(both.message(), "a + b");
  EXPECT_TRUE(Is(both, a));
  EXPECT_TRUE(Is(both, b));
  // A %w given success prints <nil> and wraps nothing.
  Error none = Errorf("x: %w", Error());
  EXPECT_EQ(none.message(), "x: <nil>");
}

}  // namespace
}  // namespace lv
