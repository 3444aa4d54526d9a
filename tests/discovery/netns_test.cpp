// The real broadcast path, inside two network namespaces joined by a veth
// pair that the test creates and removes itself; nothing leaves them.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "discovery/discovery.h"
#include "standin.h"
#include "support/support.h"

namespace lv::discovery {
namespace {

using namespace std::chrono_literals;

// True when the shell reports exit status 0. The output is thrown away, so a missing tool and a
// refused command look the same to the caller.
bool Run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Two namespaces: "searcher" 192.168.231.10/24 and "hub" 192.168.231.20/24.
class NamespacePair {
 public:
  NamespacePair() {
    // At most five digits, so that the interface names stay within Linux's limit of 15 characters:
    // pid 1234567 gives "34567" and "lvds34567".
    const std::string tag = std::to_string(getpid() % 100000);
    searcher_ = "lvdisc-s-" + tag;
    hub_ = "lvdisc-h-" + tag;
    const std::string veth_s = "lvds" + tag, veth_h = "lvdh" + tag;
    if (geteuid() != 0) {
      why_ = "not running as root";
      return;
    }
    // The chain stops at the first step that fails. The order matters: the veth ends are created
    // straight inside the namespaces, which must exist by then, and an address needs its
    // interface.
    ok_ = Run("ip netns add " + searcher_) && Run("ip netns add " + hub_) &&
          Run("ip link add " + veth_s + " netns " + searcher_ + " type veth peer name " + veth_h + " netns " + hub_) &&
          Run("ip -n " + searcher_ + " addr add 192.168.231.10/24 dev " + veth_s) &&
          Run("ip -n " + hub_ + " addr add 192.168.231.20/24 dev " + veth_h) &&
          Run("ip -n " + searcher_ + " link set " + veth_s + " up") &&
          Run("ip -n " + hub_ + " link set " + veth_h + " up") && Run("ip -n " + searcher_ + " link set lo up") &&
          Run("ip -n " + hub_ + " link set lo up");
    if (!ok_) why_ = "cannot create network namespaces with a veth pair (ip netns)";
  }
  // Also runs after a setup that stopped halfway, so the results are ignored. Deleting a namespace
  // takes its veth end along, and with it the peer.
  ~NamespacePair() {
    Run("ip netns del " + searcher_);
    Run("ip netns del " + hub_);
  }
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  const std::string& searcher() const { return searcher_; }
  const std::string& hub() const { return hub_; }

 private:
  std::string searcher_, hub_, why_;
  bool ok_ = false;
};

// Runs `work` on a thread that has entered the namespace; sockets it makes
// belong to that namespace.
std::thread InNamespace(const std::string& name, std::function<void()> work) {
  // The name and the work are held by value, but what the work itself captures by reference must
  // live until the thread is joined.
  return std::thread([name, work = std::move(work)] {
    const int fd = open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    // setns moves the calling thread alone, which is why each side gets a thread and the test's
    // own thread stays where it was.
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "setns " << name;
      if (fd >= 0) close(fd);
      return;
    }
    close(fd);
    work();
  });
}

TEST(NetnsDiscoveryTest, BroadcastFindsTheHubOnTheOtherSide) {
  NamespacePair pair;
  if (!pair.ok()) GTEST_SKIP() << pair.why();

  // The hub side answers on the real discovery port.
  std::atomic<bool> stop{false};
  std::atomic<int> requests{0};
  // Holds the search back until the hub's socket is bound; a broadcast sent earlier would reach
  // nobody.
  std::atomic<bool> listening{false};
  std::thread hub = InNamespace(pair.hub(), [&] {
    ASSIGN_OR_FAIL(net::UdpSocket socket, net::UdpSocket::Bind("0.0.0.0:39101"));
    listening = true;
    std::vector<uint8_t> buffer(4096);
    const std::string reply = testing::StandInResponder::Json("lumenvale/1", "教室中控", "0.6.7", 39100);
    while (!stop) {
      // The short deadline makes the loop look at `stop` about ten times a second even when
      // nothing arrives.
      socket.SetReadDeadline(Clock::now() + 100ms);
      Result<net::Datagram> got = socket.ReceiveFrom(buffer);
      if (!got.ok()) continue;
      if (std::string_view(reinterpret_cast<const char*>(buffer.data()), got->size) != kRequest) continue;
      ++requests;
      (void)socket.SendTo(std::span(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()), got->from);
    }
  });
  while (!listening) std::this_thread::sleep_for(10ms);

  std::vector<net::IpAddress> broadcast, local;
  net::IpAddress best;
  // Starts as an error, so the check below fails if the thread never got into its namespace.
  Result<std::vector<Candidate>> found = NewError("not run");
  std::thread searcher = InNamespace(pair.searcher(), [&] {
    broadcast = BroadcastIPv4();
    local = LocalIPv4();
    best = BestIPv4();
    found = Find(Context::Background(), 500ms, 0);
  });
  // The hub must keep answering until the search is over, so it is stopped second. The joins also
  // make the results written by the threads readable here.
  searcher.join();
  stop = true;
  hub.join();

  EXPECT_EQ(broadcast, (std::vector<net::IpAddress>{net::IpAddress::V4(255, 255, 255, 255),
                                                    net::IpAddress::V4(192, 168, 231, 255)}));
  EXPECT_EQ(local, std::vector<net::IpAddress>{net::IpAddress::V4(192, 168, 231, 10)});
  EXPECT_EQ(best, net::IpAddress::V4(192, 168, 231, 10));
  ASSERT_OK(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0], (Candidate{"192.168.231.20", "教室中控", "0.6.7", 39100}));
  EXPECT_GE(requests.load(), 1);
}

}  // namespace
}  // namespace lv::discovery
