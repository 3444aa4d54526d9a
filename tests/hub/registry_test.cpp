// The roster's limits on new nodes per computer, and taking a node off it.
#include <gtest/gtest.h>

#include "hub/registry.h"
#include "platform/fs.h"
#include "support/support.h"

namespace lv::hub {
namespace {

using namespace std::chrono_literals;

control::Msg Hello(const std::string& id) { return control::Msg{.type = "hello", .id = id, .name = id}; }

Registry::Options WithState(std::string path) {
  Registry::Options options;
  options.state_path = std::move(path);
  return options;
}

TEST(RegistryTest, OneComputerCannotFillTheRoster) {
  struct Case {
    std::string name;
    size_t max_new;
    double burst;
    size_t accepted;  // of ten new ids in a row from one computer
  };
  // Each case sets one limit low and leaves the other at 100, out of reach of ten tries, so the
  // count shows which limit did the refusing.
  const std::vector<Case> cases = {
      {"by number", 4, 100, 4},
      {"by rate", 100, 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Registry::Options options;
    // Twenty leaves room for the ten tries and the two other computers, so the limit on the whole
    // roster never comes into play.
    options.max_nodes = 20;
    options.max_new_per_address = c.max_new;
    options.new_burst = c.burst;
    // With an hour between new allowances, none is regained during the test and the burst of 3 is
    // all there is.
    options.new_interval = 1h;
    ASSIGN_OR_FAIL(auto registry, Registry::Load(options));
    size_t accepted = 0;
    for (int i = 0; i < 10; i++) {
      auto registered = registry->Register(Hello("fake-" + std::to_string(i)), "10.0.0.66");
      if (registered.ok()) {
        accepted++;
      } else {
        EXPECT_TRUE(Is(registered.error(), kErrTooManyNewNodes)) << registered.error().message();
      }
    }
    EXPECT_EQ(accepted, c.accepted);
    // Nodes it already has come back; every other computer still gets in.
    EXPECT_OK(registry->Register(Hello("fake-0"), "10.0.0.66"));
    EXPECT_OK(registry->Register(Hello("teacher"), "10.0.0.2"));
    EXPECT_OK(registry->Register(Hello("student"), "2001:db8:0:1::"));
    // Two more than accepted, so 6 and 5 in the two cases: the refused ids left nothing behind,
    // and "fake-0" coming back was not counted again.
    EXPECT_EQ(registry->size(), c.accepted + 2);
  }
}

TEST(RegistryTest, RemovingANodeAnswersItsSessionAndIsSaved) {
  testing::TempDir dir;
  const std::string path = dir.Join("state.json");
  {
    ASSIGN_OR_FAIL(auto registry, Registry::Load(WithState(path)));
    ASSIGN_OR_FAIL(const Registry::Registration on, registry->Register(Hello("on"), "10.0.0.1"));
    ASSIGN_OR_FAIL(const Registry::Registration off, registry->Register(Hello("off"), "10.0.0.2"));
    // Ending the session leaves "off" on the roster but offline. Remove then answers 0 for it,
    // while for the connected "on" it answers the session that was running.
    registry->EndSession("off", off.session);
    ASSIGN_OR_FAIL(const uint64_t on_session, registry->Remove("on"));
    EXPECT_EQ(on_session, on.session);
    ASSIGN_OR_FAIL(const uint64_t off_session, registry->Remove("off"));
    EXPECT_EQ(off_session, 0u);
    EXPECT_TRUE(Is(registry->Remove("off").error(), kErrUnknownNode));
    // An empty answer means the node is not on the roster at all; false, as for "kept" after the
    // reload, means it is known but not connected.
    EXPECT_EQ(registry->Online("on"), std::nullopt);
    // The ended session's last word changes nothing.
    registry->EndSession("on", on.session);
    EXPECT_EQ(registry->size(), 0u);
    ASSERT_OK(registry->Register(Hello("kept"), "10.0.0.3"));
  }
  // A second registry reads the same file after the first has gone out of scope. Finding only
  // "kept" shows that both removals were saved, and that a loaded node starts offline although it
  // was connected when last saved.
  ASSIGN_OR_FAIL(auto reloaded, Registry::Load(WithState(path)));
  EXPECT_EQ(reloaded->size(), 1u);
  EXPECT_EQ(reloaded->Online("kept"), false);
}

}  // namespace
}  // namespace lv::hub
