/*
 * Checks how a command line turns into launcher options. Parse hands a list of arguments to
 * ParseOptionsFrom and gets back one ParsedOptions holding both the options and the error, so a
 * failed parse still shows what was read before it went wrong. The tests lean on that pairing for
 * the stop request and for values that precede an error. The rest pins down the data directory:
 * its default, how a relative one is resolved, and that the firewall options leave it as given.
 */
#include "desktop/options.h"

#include <gtest/gtest.h>

#include "base/flags.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "support/support.h"

namespace lv::desktop {
namespace {

ParsedOptions Parse(std::vector<std::string> args) { return ParseOptionsFrom(args); }

TEST(OptionsTest, EveryOptionWithOneOrTwoDashes) {
  testing::TempDir dir;
  ParsedOptions p = Parse({"--data-dir", dir.path(), "-no-browser", "--replace", "-rejoin=10.0.0.7", "-hub", "10.0.0.5",
                           "--advertise=192.168.48.10", "-edition", "controller", "-version"});
  ASSERT_OK(p.err);
  EXPECT_EQ(p.opts.data_dir, dir.path());
  EXPECT_TRUE(p.opts.no_browser);
  EXPECT_TRUE(p.opts.replace);
  EXPECT_TRUE(p.opts.show_ver);
  EXPECT_FALSE(p.opts.stop);
  EXPECT_EQ(p.opts.rejoin, "10.0.0.7");
  EXPECT_EQ(p.opts.hub, "10.0.0.5");
  EXPECT_EQ(p.opts.advertise, "192.168.48.10");
  EXPECT_EQ(p.opts.edition, "controller");
}

TEST(OptionsTest, ParsingEndsAtTheFirstNonOption) {
  testing::TempDir dir;
  // An undefined option would be a parse error, so success shows that reading stopped at "extra"
  // and never reached the last argument.
  ParsedOptions p = Parse({"-data-dir", dir.path(), "extra", "-undefined-later"});
  ASSERT_OK(p.err);
  // The double dash ends the options too: the -stop after it is left unread, so stop stays false.
  p = Parse({"-data-dir", dir.path(), "--", "-stop"});
  ASSERT_FALSE(p.err);
  EXPECT_FALSE(p.opts.stop);
}

// Whether a command line that fails to parse is still reported on the stop
// command's error path.
TEST(OptionsTest, StopPreScanOnParseErrors) {
  struct Case {
    std::vector<std::string> args;
    bool stop;
  };
  const Case cases[] = {
      {{"-stop", "-bogus"}, true},
      {{"--stop", "-bogus"}, true},
      {{"-bogus"}, false},
      {{"-stop=maybe", "-bogus"}, true},  // not a boolean: still a stop request
      {{"--stop=maybe"}, true},           // the malformed value is the parse error itself
      {{"-stop=false", "-bogus"}, false},
      {{"-stop", "-stop=false", "-bogus"}, true},  // a later false does not undo
      {{"-stop=T", "-hub"}, true},                 // string option without value
      {{"-stopx", "-bogus"}, false},
      {{"-help"}, false},
  };
  for (const Case& c : cases) {
    ParsedOptions p = Parse(c.args);
    // Each case has to fail, because the stop flag is examined here as it stands beside an error.
    ASSERT_TRUE(p.err) << ::testing::PrintToString(c.args);
    EXPECT_EQ(p.opts.stop, c.stop) << ::testing::PrintToString(c.args);
  }
}

TEST(OptionsTest, HelpIsNotDefined) {
  EXPECT_TRUE(Is(Parse({"-h"}).err, kErrHelp));
  EXPECT_TRUE(Is(Parse({"--help"}).err, kErrHelp));
}

TEST(OptionsTest, ValuesParsedBeforeAnErrorAreKept) {
  // The hub is read first and the malformed boolean fails after it, so the error must not reset
  // the options already filled in.
  ParsedOptions p = Parse({"-hub", "10.0.0.5", "-no-browser=maybe"});
  ASSERT_TRUE(p.err);
  EXPECT_EQ(p.opts.hub, "10.0.0.5");
}

TEST(OptionsTest, BothFirewallOptionsAreRefusedWithoutTouchingTheDataDirectory) {
  testing::TempDir dir;
  const std::string data = dir.Join("never");
  ParsedOptions p = Parse({"-data-dir", data, "-firewall-install", "-firewall-remove"});
  ASSERT_TRUE(p.err);
  EXPECT_EQ(p.err.message(), "firewall-install 與 firewall-remove 不可同時使用");
  // A failing Stat on the path shows that the refused command line created no directory there.
  EXPECT_FALSE(fs::Stat(data).ok());
}

TEST(OptionsTest, FirewallRunLeavesTheDataDirectoryAlone) {
  ParsedOptions p = Parse({"-firewall-install", "-data-dir", "relative"});
  ASSERT_FALSE(p.err);
  EXPECT_TRUE(p.opts.firewall_add);
  EXPECT_EQ(p.opts.data_dir, "relative");  // not made absolute either
}

TEST(OptionsTest, RelativeDataDirBecomesAbsolute) {
  ParsedOptions p = Parse({"-data-dir", "some/where"});
  ASSERT_OK(p.err);
  // The expected path is built from the current directory of the test process, so some/where must
  // resolve against that directory and nothing else.
  ASSIGN_OR_FAIL(std::string cwd, fs::CurrentDir());
  EXPECT_TRUE(path::IsAbs(p.opts.data_dir));
  EXPECT_EQ(p.opts.data_dir, path::Join({cwd, "some", "where"}));
}

TEST(OptionsTest, DefaultDataDirIsLumenvaleInTheUsersFolder) {
  ParsedOptions p = Parse({});
  ASSERT_OK(p.err);
  EXPECT_TRUE(path::IsAbs(p.opts.data_dir));
  EXPECT_EQ(path::Base(p.opts.data_dir), "Lumenvale");
}

}  // namespace
}  // namespace lv::desktop
