// TCP and UDP over loopback only.
#include "platform/net.h"

#include "base/format.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace lv::net {
namespace {

using namespace std::chrono_literals;

// How long a call that should end at once may take before the test calls
// it hung; generous, as machines under load are slow.
constexpr auto kHang = 20s;

// The span points into the caller's text without copying it, so the text must outlive the span.
// The callers here pass string literals, which last for the whole run.
std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Copies the bytes, so the string stays good after the buffer is filled again.
std::string Text(std::span<const uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

// A connected pair over loopback.
struct TcpPair {
  TcpListener listener;
  TcpStream client;
  TcpStream server;

  // Port 0 lets the system pick a free port, which LocalEndpoint then reveals. One thread is
  // enough: the system completes the connection into the listen queue, so Dial returns before
  // Accept is called. When a step fails, the test is marked as failed and the pair comes back with
  // the later members still empty, so a caller can check `server.valid()` to see whether it got a
  // full pair.
  static TcpPair Make(const char* address = "127.0.0.1:0") {
    TcpPair pair;
    auto listener = TcpListener::Listen(address);
    EXPECT_OK(listener);
    if (!listener.ok()) return pair;
    pair.listener = std::move(*listener);
    const Endpoint at = pair.listener.LocalEndpoint();
    const std::string target = at.ip.v6 && !at.ip.IsLoopback() ? Sprintf("127.0.0.1:%d", at.port) : at.ToString();
    auto client = TcpStream::Dial(Context::Background(), target, 5s);
    EXPECT_OK(client);
    if (!client.ok()) return pair;
    pair.client = std::move(*client);
    auto server = pair.listener.Accept();
    EXPECT_OK(server);
    if (server.ok()) pair.server = std::move(*server);
    return pair;
  }
};

// Runs `work` on another thread and waits for it, failing the test rather
// than hanging when it does not end.
template <class T>
T RunBounded(std::function<T()> work) {
  // The launch policy forces a real thread. Without it the work could be deferred until `get`, and
  // `wait_for` would never report it as ready.
  auto future = std::async(std::launch::async, std::move(work));
  if (future.wait_for(kHang) != std::future_status::ready) {
    ADD_FAILURE() << "call did not end";
    // Returning would not help: the destructor of a future from std::async waits for its task, so
    // the test would hang there. Ending the whole program is the only way out.
    std::abort();
  }
  return future.get();
}

TEST(TcpTest, ExchangesDataAndSeesTheEnd) {
  TcpPair pair = TcpPair::Make();
  ASSERT_TRUE(pair.server.valid());
  // Each end must report the other's address, so the two pairs of endpoints are compared
  // crosswise.
  EXPECT_EQ(pair.client.RemoteEndpoint(), pair.listener.LocalEndpoint());
  EXPECT_EQ(pair.server.RemoteEndpoint(), pair.client.LocalEndpoint());
  EXPECT_EQ(pair.client.LocalEndpoint().ip, IpAddress::V4(127, 0, 0, 1));
  // An Error is true when something went wrong, so ASSERT_FALSE around a call means that it
  // succeeded.
  ASSERT_FALSE(pair.client.SetNoDelay(true));

  ASSERT_FALSE(pair.client.WriteAll("hello, hub"));
  // "hello, hub" is exactly 10 bytes. ReadFull returns once the buffer is full and needs no end of
  // stream, which matters as the client keeps its side open.
  std::vector<uint8_t> buffer(10);
  ASSERT_FALSE(pair.server.ReadFull(buffer));
  EXPECT_EQ(Text(buffer), "hello, hub");

  // The other direction, then the end of the stream in each.
  ASSERT_FALSE(pair.server.WriteAll("ok"));
  // Ends only the direction from server to client. Without it the loop below would block in Read
  // once "ok" had arrived.
  ASSERT_FALSE(pair.server.CloseWrite());
  std::string got;
  for (;;) {
    uint8_t chunk[4];
    // One Read may give fewer bytes than the chunk holds, so the pieces are gathered until a count
    // of 0 marks the end of the stream.
    ASSIGN_OR_FAIL(auto n, pair.client.Read(chunk));
    if (n == 0) break;
    got.append(chunk, chunk + n);
  }
  EXPECT_EQ(got, "ok");
  // Reading goes on after the server's CloseWrite.
  ASSERT_FALSE(pair.client.WriteAll("bye"));
  buffer.resize(3);
  ASSERT_FALSE(pair.server.ReadFull(buffer));
  EXPECT_EQ(Text(buffer), "bye");
}

TEST(TcpTest, ReadFullReportsAShortStream) {
  TcpPair pair = TcpPair::Make();
  ASSERT_FALSE(pair.client.WriteAll("abc"));
  // Bytes already written are still delivered after Close, so the server sees "abc" first and only
  // then the end.
  pair.client.Close();
  std::vector<uint8_t> buffer(8);
  // The buffer asks for 8 bytes and the stream ends after 3. The call fails, yet the 3 bytes that
  // did arrive are at the front of the buffer.
  Error err = pair.server.ReadFull(buffer);
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, kErrUnexpectedEndOfStream)) << err.message();
  EXPECT_EQ(Text(std::span(buffer).first(3)), "abc");
  // Nothing at all is short too.
  EXPECT_TRUE(Is(pair.server.ReadFull(buffer), kErrUnexpectedEndOfStream));
}

TEST(TcpTest, ReadDeadline) {
  TcpPair pair = TcpPair::Make();
  // The deadline is a point in time, not a limit for each call. The client sends nothing, so only
  // the deadline can end this read.
  pair.server.SetReadDeadline(Clock::now() + 100ms);
  uint8_t buffer[4];
  auto n = pair.server.Read(buffer);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(Is(n.error(), kErrTimeout)) << n.error().message();
  EXPECT_NE(n.error().message().find("i/o timeout"), std::string::npos);

  // A passed deadline fails at once, even with data waiting; clearing it
  // lets the data through.
  ASSERT_FALSE(pair.client.WriteAll("data"));
  pair.server.SetReadDeadline(Clock::now() - 1s);
  EXPECT_TRUE(Is(pair.server.Read(buffer).error(), kErrTimeout));
  // An empty optional removes the deadline. The read that timed out must not have consumed
  // anything, as all 4 bytes are expected now.
  pair.server.SetReadDeadline(std::nullopt);
  ASSERT_FALSE(pair.server.ReadFull(buffer));
  EXPECT_EQ(Text(buffer), "data");
}

TEST(TcpTest, WriteDeadlineWhenThePeerDoesNotRead) {
  TcpPair pair = TcpPair::Make();
  // Set once, before the loop, so the 300 ms cover all the writes together and not each one anew.
  pair.client.SetWriteDeadline(Clock::now() + 300ms);
  const std::vector<uint8_t> chunk(64 * 1024, 'x');
  Error err;
  // The system's buffers fill up long before this bound.
  for (int i = 0; i < 4096 && !err; ++i) err = pair.client.WriteAll(chunk);
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, kErrTimeout)) << err.message();
}

TEST(TcpTest, ConcurrentWritesDoNotInterleave) {
  TcpPair pair = TcpPair::Make();
  // Blocks far larger than the system's buffers, so that each is written
  // in several pieces.
  constexpr size_t kBlock = 4 * 1024 * 1024;
  constexpr int kBlocksPerWriter = 3;
  // Both threads call WriteAll on the same stream. Each block is filled with one letter, so a
  // single byte from the other thread inside it would show.
  auto writer = [&](uint8_t fill) {
    const std::vector<uint8_t> block(kBlock, fill);
    for (int i = 0; i < kBlocksPerWriter; ++i) EXPECT_FALSE(pair.client.WriteAll(block));
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  std::vector<uint8_t> block(kBlock);
  // One deadline for all six blocks, 24 MiB together, so a stalled writer fails the test instead
  // of blocking it.
  pair.server.SetReadDeadline(Clock::now() + kHang);
  for (int i = 0; i < 2 * kBlocksPerWriter; ++i) {
    ASSERT_FALSE(pair.server.ReadFull(block));
    // Which thread's block comes next is left open, so the first byte decides the letter, and all
    // 4194304 bytes must then match it.
    const uint8_t fill = block.front();
    EXPECT_EQ(std::count(block.begin(), block.end(), fill), static_cast<long>(kBlock)) << "block " << i;
  }
  a.join();
  b.join();
}

TEST(TcpTest, DialToAClosedPortIsRefused) {
  uint16_t port;
  {
    // The listener only serves to find a port that was free a moment ago. It goes away at the
    // closing brace, before the dial, so nobody listens there any more.
    ASSIGN_OR_FAIL(auto listener, TcpListener::Listen("127.0.0.1:0"));
    port = listener.LocalEndpoint().port;
  }
  const std::string address = Sprintf("127.0.0.1:%d", port);
  auto stream = TcpStream::Dial(Context::Background(), address, 10s);
  ASSERT_FALSE(stream.ok());
  // The refusal has to come through as an error of its own, well before the 10 s limit, and not be
  // reported as a timeout.
  EXPECT_FALSE(Is(stream.error(), kErrTimeout));
  EXPECT_TRUE(stream.error().message().starts_with("dial tcp " + address + ": ")) << stream.error().message();
}

// The cases are a missing port, one above 65535, a service name, a negative number and an IPv6
// address without brackets, where the port cannot be told from the address. Only the failure is
// checked, not its text.
TEST(TcpTest, DialRejectsBadAddresses) {
  for (const char* address : {"127.0.0.1", "127.0.0.1:65536", "127.0.0.1:http", "127.0.0.1:-1", "::1:80"}) {
    auto stream = TcpStream::Dial(Context::Background(), address, 1s);
    EXPECT_FALSE(stream.ok()) << address;
  }
}

// A listener that never accepts and whose queue is full: the system drops
// further connection requests, so a dial can only end by its time limit.
class FullBacklog {
 public:
  // Uses the system calls directly, since the queue length has to be chosen here. The zeroed
  // address leaves the port at 0, so `bind` picks a free one and `getsockname` writes it back into
  // the same structure. If a step fails, the port stays 0 and the test is marked as failed.
  FullBacklog() {
#ifdef _WIN32
    WSADATA data;
    // Socket calls on Windows fail until the process has called WSAStartup, and this constructor
    // may run before any other code has done so.
    WSAStartup(MAKEWORD(2, 2), &data);
#endif
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // A backlog of 0 asks for the shortest queue, but a system may still let a few connections in.
    // That is why DialTimeLimit dials repeatedly instead of expecting the first dial to wait.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 0) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot make the listener";
      return;
    }
    // The system keeps the port in network byte order, while the address text needs it in the
    // machine's own order.
    port_ = ntohs(address.sin_port);
  }
  ~FullBacklog() {
#ifdef _WIN32
    ::closesocket(fd_);
#else
    ::close(fd_);
#endif
  }
  uint16_t port() const { return port_; }

 private:
#ifdef _WIN32
  SOCKET fd_;
#else
  int fd_;
#endif
  uint16_t port_ = 0;
};

TEST(TcpTest, DialTimeLimit) {
  FullBacklog target;
  const std::string address = Sprintf("127.0.0.1:%d", target.port());
  // Keeps the connected streams open while further dials are made.
  std::vector<TcpStream> queued;
  Error err;
  // The first connections fill the queue; one soon has to wait.
  for (int i = 0; i < 16; ++i) {
    const auto started = Clock::now();
    auto stream = TcpStream::Dial(Context::Background(), address, 300ms);
    if (!stream.ok()) {
      err = stream.error();
      // The failure must come from the time limit itself. A dial refused at once would end sooner
      // and not show that the limit works.
      EXPECT_GE(Clock::now() - started, 300ms) << "ended before its time limit";
      break;
    }
    queued.push_back(std::move(*stream));
  }
  ASSERT_TRUE(err) << "every dial was accepted into the queue";
  EXPECT_TRUE(Is(err, kErrTimeout)) << err.message();

  // The caller's cancellation ends such a dial too, and says so.
  CancelSource cancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancel.Cancel();
  });
  // The queue is still full, so this dial waits as well. A limit of 0 has to mean no limit here:
  // the dial must outlast the 100 ms pause and end with kErrCanceled, not with a timeout.
  auto stream = RunBounded<Result<TcpStream>>(
      [&] { return TcpStream::Dial(cancel.context(), address, std::chrono::seconds(0)); });
  canceller.join();
  ASSERT_FALSE(stream.ok());
  EXPECT_TRUE(Is(stream.error(), kErrCanceled)) << stream.error().message();
}

TEST(TcpTest, CloseFromAnotherThreadEndsABlockedRead) {
  TcpPair pair = TcpPair::Make();
  // The pause gives the read below time to block first. Should Close win the race, the read still
  // reports kErrClosed, only without having tested the wake-up.
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    pair.server.Close();
  });
  auto n = RunBounded<Result<size_t>>([&] {
    uint8_t buffer[16];
    return pair.server.Read(buffer);
  });
  closer.join();
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(Is(n.error(), kErrClosed)) << n.error().message();
  EXPECT_FALSE(pair.server.valid());
  // Closed for good: every later call says so, and Close is idempotent.
  uint8_t buffer[1];
  EXPECT_TRUE(Is(pair.server.Read(buffer).error(), kErrClosed));
  EXPECT_TRUE(Is(pair.server.WriteAll("x"), kErrClosed));
  pair.server.Close();
  // The peer sees the end of the stream.
  pair.client.SetReadDeadline(Clock::now() + kHang);
  // The deadline above keeps this read from waiting forever if the close never reached the peer. A
  // count of 0 is the end of the stream, not an error.
  ASSIGN_OR_FAIL(auto end, pair.client.Read(buffer));
  EXPECT_EQ(end, 0u);
}

TEST(TcpTest, CloseFromAnotherThreadEndsABlockedAccept) {
  ASSIGN_OR_FAIL(auto listener, TcpListener::Listen("127.0.0.1:0"));
  // Nobody dials this listener, so Accept can only end through Close.
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    listener.Close();
  });
  auto accepted = RunBounded<Result<TcpStream>>([&] { return listener.Accept(); });
  closer.join();
  ASSERT_FALSE(accepted.ok());
  EXPECT_TRUE(Is(accepted.error(), kErrClosed)) << accepted.error().message();
}

TEST(TcpTest, CloseOnEndsABlockedReadWhenTheWorkIsCancelled) {
  TcpPair pair = TcpPair::Make();
  CancelSource work;
  // The tie lasts as long as the registration object, so it is kept in a named variable until the
  // test ends.
  CancelRegistration tie = pair.server.CloseOn(work.context());
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    work.Cancel();
  });
  auto n = RunBounded<Result<size_t>>([&] {
    uint8_t buffer[16];
    return pair.server.Read(buffer);
  });
  canceller.join();
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(Is(n.error(), kErrClosed)) << n.error().message();

  // Registered on work that is already over, the stream closes at once.
  CancelRegistration late = pair.client.CloseOn(work.context());
  // No thread is involved this time: the stream must already be closed when CloseOn returns.
  EXPECT_FALSE(pair.client.valid());
}

TEST(TcpTest, EndedRegistrationNoLongerCloses) {
  TcpPair pair = TcpPair::Make();
  CancelSource work;
  { CancelRegistration tie = pair.client.CloseOn(work.context()); }
  // The registration ended with the braces above, so this cancellation must find nothing left to
  // close.
  work.Cancel();
  EXPECT_TRUE(pair.client.valid());
  EXPECT_FALSE(pair.client.WriteAll("still open"));
}

TEST(TcpTest, SecondListenerOnTheSamePortFails) {
  auto first = TcpListener::Listen("127.0.0.1:0");
  ASSERT_OK(first);
  const std::string address = first->LocalEndpoint().ToString();
  auto second = TcpListener::Listen(address);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(Is(second.error(), kErrAddressInUse)) << second.error().message();
  EXPECT_TRUE(second.error().message().starts_with("listen tcp " + address + ": ")) << second.error().message();
  // Free again once the first is closed.
  first->Close();
  // Takes the very same address again, so the port must have been released by the time Close
  // returned.
  auto third = TcpListener::Listen(address);
  EXPECT_OK(third);
}

TEST(TcpTest, ListenOnEveryAddressAcceptsIPv4) {
  TcpPair pair = TcpPair::Make(":0");
  ASSERT_TRUE(pair.server.valid());
  // Peers are shown as IPv4 even on a socket that also takes IPv6.
  EXPECT_EQ(pair.server.RemoteEndpoint().ip, IpAddress::V4(127, 0, 0, 1));
  ASSERT_FALSE(pair.client.WriteAll("x"));
  uint8_t byte;
  ASSERT_FALSE(pair.server.ReadFull(std::span(&byte, 1)));
}

TEST(TcpTest, EmptyStreamIsClosed) {
  // A default-made stream acts like a closed one: calls report kErrClosed and Close does nothing
  // harmful. The unset members of a TcpPair are such streams.
  TcpStream none;
  EXPECT_FALSE(none.valid());
  uint8_t buffer[1];
  EXPECT_TRUE(Is(none.Read(buffer).error(), kErrClosed));
  EXPECT_TRUE(Is(none.WriteAll("x"), kErrClosed));
  none.Close();
}

TEST(UdpTest, SendAndReceiveOverLoopback) {
  ASSIGN_OR_FAIL(auto receiver, UdpSocket::Bind("127.0.0.1:0"));
  ASSIGN_OR_FAIL(auto sender, UdpSocket::Bind("127.0.0.1:0"));
  // Only the option: nothing here is ever sent to a broadcast address.
  EXPECT_FALSE(sender.SetBroadcast(true));

  ASSERT_FALSE(sender.SendTo(Bytes("discover"), receiver.LocalEndpoint()));
  // UDP does not promise delivery, so a lost datagram must end in a timeout and not in an endless
  // wait.
  receiver.SetReadDeadline(Clock::now() + kHang);
  std::vector<uint8_t> buffer(64);
  auto datagram = receiver.ReceiveFrom(buffer);
  ASSERT_OK(datagram);
  EXPECT_EQ(Text(std::span(buffer).first(datagram->size)), "discover");
  EXPECT_EQ(datagram->from, sender.LocalEndpoint());
  EXPECT_FALSE(datagram->truncated);

  // A datagram longer than the buffer is cut and says so.
  ASSERT_FALSE(sender.SendTo(Bytes("0123456789"), receiver.LocalEndpoint()));
  std::vector<uint8_t> small(4);
  datagram = receiver.ReceiveFrom(small);
  ASSERT_OK(datagram);
  // `size` counts the bytes stored, here 4 of the 10 sent. The rest of the datagram is lost, so
  // the flag is the only sign of the cut.
  EXPECT_TRUE(datagram->truncated);
  EXPECT_EQ(Text(std::span(small).first(datagram->size)), "0123");
}

TEST(UdpTest, ConnectedSocketKnowsItsLocalAddress) {
  ASSIGN_OR_FAIL(auto receiver, UdpSocket::Bind("127.0.0.1:0"));
  // Connecting a UDP socket sends nothing. It fixes the peer, which is why Send below takes no
  // address, and makes the system choose the local address and port checked next.
  ASSIGN_OR_FAIL(auto connected, UdpSocket::Connect(Context::Background(), receiver.LocalEndpoint().ToString()));
  EXPECT_EQ(connected.LocalEndpoint().ip, IpAddress::V4(127, 0, 0, 1));
  EXPECT_NE(connected.LocalEndpoint().port, 0);
  ASSERT_FALSE(connected.Send(Bytes("hi")));
  receiver.SetReadDeadline(Clock::now() + kHang);
  uint8_t buffer[8];
  ASSIGN_OR_FAIL(auto datagram, receiver.ReceiveFrom(buffer));
  EXPECT_EQ(datagram.from, connected.LocalEndpoint());
}

TEST(UdpTest, ReceiveDeadlineAndClose) {
  ASSIGN_OR_FAIL(auto socket, UdpSocket::Bind("127.0.0.1:0"));
  uint8_t buffer[8];
  socket.SetReadDeadline(Clock::now() + 100ms);
  auto timed_out = socket.ReceiveFrom(buffer);
  ASSERT_FALSE(timed_out.ok());
  EXPECT_TRUE(Is(timed_out.error(), kErrTimeout)) << timed_out.error().message();

  // The passed deadline would otherwise end the next receive with a timeout before the
  // cancellation could close the socket.
  socket.SetReadDeadline(std::nullopt);
  CancelSource work;
  CancelRegistration tie = socket.CloseOn(work.context());
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    work.Cancel();
  });
  auto closed = RunBounded<Result<Datagram>>([&] { return socket.ReceiveFrom(buffer); });
  canceller.join();
  ASSERT_FALSE(closed.ok());
  EXPECT_TRUE(Is(closed.error(), kErrClosed)) << closed.error().message();
}

TEST(UdpTest, SecondBindOnTheSamePortFails) {
  ASSIGN_OR_FAIL(auto first, UdpSocket::Bind("127.0.0.1:0"));
  // The second bind must fail rather than share the port, as two sockets on one port could take
  // each other's datagrams.
  auto second = UdpSocket::Bind(first.LocalEndpoint().ToString());
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(Is(second.error(), kErrAddressInUse)) << second.error().message();
}

}  // namespace
}  // namespace lv::net
