/*
 * Checks command-line parsing with a small set of three flags: accepted spellings, error texts,
 * help requests, boolean words and the usage text. The table tests build a fresh Parsed for each
 * row, because Parse writes through the pointers registered in its constructor and values from one
 * row could leak into the next.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

#include "support/support.h"

namespace lv {
namespace {

// The flag set is given the addresses of the fields beside it, so a Parsed must stay where it was
// built; the set in a copy would still write into the original.
struct Parsed {
  std::string config;
  bool list = false;
  int64_t count = 0;
  FlagSet set{"prog"};
  Parsed() {
    set.String(&config, "config", "", "設定檔位置");
    set.Bool(&list, "list", false, "列出");
    set.Int(&count, "count", 3, "次數");
  }
};

TEST(FlagsTest, Forms) {
  struct Case {
    std::vector<std::string> args;
    std::string config;
    bool list;
    int64_t count;
    std::vector<std::string> rest;
  } cases[] = {
      {{"-config", "a.json"}, "a.json", false, 3, {}},
      {{"--config=b.json", "-list"}, "b.json", true, 3, {}},
      {{"-list=false", "-count", "9"}, "", false, 9, {}},
      {{"-list=T", "install", "-config", "x"}, "", true, 3, {"install", "-config", "x"}},
      {{"--", "-list"}, "", false, 3, {"-list"}},
      {{"-", "-list"}, "", false, 3, {"-", "-list"}},
      {{"-config="}, "", false, 3, {}},
      {{"-config", "C:\\王小明\\node.json"}, "C:\\王小明\\node.json", false, 3, {}},
  };
  // Parsing stops at the first word that is not a flag, at a lone dash, which stays in Args, or
  // after a double dash, which is dropped. In the fourth row install ends it, so the -config x
  // behind it is left as plain arguments.
  for (const Case& c : cases) {
    Parsed p;
    ASSERT_OK(p.set.Parse(c.args));
    EXPECT_EQ(p.config, c.config);
    EXPECT_EQ(p.list, c.list);
    EXPECT_EQ(p.count, c.count);
    EXPECT_EQ(p.set.Args(), c.rest);
  }
}

TEST(FlagsTest, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"-list=yes"}, "invalid boolean value \"yes\" for -list: parse error"},
      {{"-count=x"}, "invalid value \"x\" for flag -count: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const Case& c : cases) {
    Parsed p;
    EXPECT_EQ(p.set.Parse(c.args).message(), c.message);
  }
  for (const char* help : {"-h", "--help", "-help"}) {
    Parsed p;
    std::vector<std::string> args{help};
    EXPECT_TRUE(Is(p.set.Parse(args), kErrHelp));
  }
}

TEST(FlagsTest, BoolWords) {
  for (const char* word : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*ParseBoolWord(word));
  for (const char* word : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(*ParseBoolWord(word));
  for (const char* word : {"", "yes", "tRUE", "2"}) EXPECT_FALSE(ParseBoolWord(word).ok());
}

TEST(FlagsTest, UsageListsEveryFlagWithHelp) {
  Parsed p;
  // Flags come out by name, config, count, list, although list was registered before count. Only
  // count shows a default, its 3.
  EXPECT_EQ(p.set.Usage(),
            "Usage of prog:\n"
            "  -config string\n    \t設定檔位置\n"
            "  -count int\n    \t次數 (default 3)\n"
            "  -list\n    \t列出\n");
}

}  // namespace
}  // namespace lv
