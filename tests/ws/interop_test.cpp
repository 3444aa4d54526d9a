// Interoperability with an independent WebSocket implementation (Debian's
// python3-websockets), in both roles: its server against our client, and
// its client against our server side.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "http/server.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/sys.h"
#include "support/support.h"
#include "ws/conn.h"

namespace lv::ws {
namespace {

using namespace std::chrono_literals;

const std::string kScript = std::string(LV_SOURCE_DIR) + "/tests/ws/interop_peer.py";

// Runs the Python peer as a child process and talks to it through its standard output. The first
// line is either a reason starting with SKIP or the first useful result: the port in the server
// role, the outcome in the client role.
class InteropTest : public ::testing::Test {
 protected:
  // A skip in SetUp() keeps the test body from running, so the tests can rely on python_ being
  // set.
  void SetUp() override {
    if (sys::OsName() == "windows") GTEST_SKIP() << "the independent peer runs on the Linux host only";
    // Debian's interpreter, where python3-websockets installs itself.
    if (fs::Stat("/usr/bin/python3").ok()) {
      python_ = "/usr/bin/python3";
    } else if (auto found = sys::LookPath("python3"); found.ok()) {
      python_ = *found;
    } else {
      GTEST_SKIP() << "python3 is not installed";
    }
  }
  void TearDown() override {
    // TearDown() also runs after a skipped SetUp(), when no process was started. The wait after
    // the kill collects the child's exit status.
    if (peer_.pid() > 0) {
      (void)peer_.Kill();
      (void)peer_.Wait();
    }
  }

  // Starts the peer; its first line says whether it can run at all.
  std::string StartPeer(std::vector<std::string> args) {
    proc::Command command;
    command.program = python_;
    command.args = {kScript};
    command.args.insert(command.args.end(), args.begin(), args.end());
    command.stdout_stream = proc::Stdio::Pipe();
    auto started = proc::Process::Start(command);
    EXPECT_OK(started);
    // EXPECT_OK records the failure without leaving the function, so this return keeps the error
    // value from being used. The caller sees an empty line, just as when the peer prints nothing.
    if (!started.ok()) return "";
    peer_ = std::move(started).value();
    return ReadLine();
  }

  // Reads one byte at a time because no buffer survives between calls: anything read past the
  // newline would be lost to the next call. At the end of the output it returns what it has,
  // possibly nothing.
  std::string ReadLine() {
    std::string line;
    uint8_t byte;
    while (true) {
      auto got = peer_.StdoutPipe().Read({&byte, 1});
      if (!got.ok() || *got == 0 || byte == '\n') return line;
      line += static_cast<char>(byte);
    }
  }

  std::string python_;
  proc::Process peer_;
};

TEST_F(InteropTest, OurClientAgainstAnIndependentServer) {
  const std::string first = StartPeer({"server"});
  if (first.starts_with("SKIP")) GTEST_SKIP() << first;
  ASSERT_FALSE(first.empty()) << "the peer did not start";

  // The peer's first line is the port it listens on, so it goes straight into the URL.
  auto dialed = Conn::Dial("ws://127.0.0.1:" + first + "/interop", {}, 10s);
  ASSERT_OK(dialed);
  Conn& conn = **dialed;
  conn.SetReadTimeout(20s);

  ASSERT_FALSE(conn.WriteFrame(kText, "hello"));
  ASSIGN_OR_FAIL(auto echo, conn.ReadMessage());
  EXPECT_EQ(echo.payload, "echo:hello");

  ASSIGN_OR_FAIL(auto fragmented, conn.ReadMessage());
  EXPECT_EQ(fragmented.type, kText);
  EXPECT_EQ(fragmented.payload, "frag-1 frag-2 frag-3");

  // The ping gets no call of its own here: it is answered inside ReadMessage(), and this text is
  // the server's confirmation.
  ASSIGN_OR_FAIL(auto pong_ok, conn.ReadMessage());
  EXPECT_EQ(pong_ok.payload, "pong-ok") << "the server saw our pong";

  // At 70000 bytes the length no longer fits in 16 bits, so the independent server has to decode
  // our 64-bit form.
  ASSERT_FALSE(conn.WriteFrame(kText, std::string(70000, 'x')));
  ASSIGN_OR_FAIL(auto length, conn.ReadMessage());
  EXPECT_EQ(length.payload, "len:70000");

  // This read receives the server's close and sends the echo, so it must come before the peer's
  // closing line is expected.
  auto end = conn.ReadMessage();
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error(), kErrEndOfStream);
  EXPECT_EQ(ReadLine(), "ok closed 1000 bye") << "the server received our close echo";
  ASSIGN_OR_FAIL(auto exit_code, peer_.Wait());
  EXPECT_EQ(exit_code, 0);
}

TEST_F(InteropTest, AnIndependentClientAgainstOurServerSide) {
  ASSIGN_OR_FAIL(auto server, http::Server::Listen("127.0.0.1:0", {}));
  std::atomic<bool> saw_close{false};
  server->Handle("/echo", {"GET"}, [&](const http::ServerRequest& request) {
    if (CheckUpgradeRequest(request)) return http::ErrorReply(400);
    http::Reply reply;
    // The request is copied because the takeover runs after this handler has returned. The other
    // capture, saw_close, lives in the test body.
    reply.takeover = [&, request](const Context&, net::TcpStream stream, std::string buffered) {
      // Bytes the HTTP server read beyond the request head belong to the first frames, so they are
      // passed on to the connection.
      auto conn = AcceptUpgrade(request, std::make_unique<TcpTransport>(std::move(stream)), buffered);
      if (!conn.ok()) return;
      (*conn)->SetReadTimeout(20s);
      while (true) {
        auto message = (*conn)->ReadMessage();
        if (!message.ok()) {
          // Only a close frame or a clean end sets this to true; a timeout or a protocol error
          // leaves it false.
          saw_close = message.error() == kErrEndOfStream;
          return;
        }
        // Text gets a prefix and binary goes back unchanged, so the client can tell that the
        // message type survived.
        const std::string answer = message->type == kText ? "echo:" + message->payload : message->payload;
        if ((*conn)->WriteFrame(static_cast<uint8_t>(message->type), answer)) return;
      }
    };
    return reply;
  });
  // Serve() blocks until Close(), so it needs its own thread.
  std::thread serving([&] { EXPECT_FALSE(server->Serve()); });

  const std::string url = "ws://127.0.0.1:" + std::to_string(server->LocalEndpoint().port) + "/echo";
  const std::string result = StartPeer({"client", url});
  // StartPeer() has returned the client's result line by now, so the exchange is over. The server
  // is stopped and joined before any skip or assertion can leave the test with a running thread.
  server->Close();
  serving.join();
  if (result.starts_with("SKIP")) GTEST_SKIP() << result;
  EXPECT_EQ(result, "ok closed 1000");
  ASSIGN_OR_FAIL(auto exit_code, peer_.Wait());
  EXPECT_EQ(exit_code, 0);
  EXPECT_TRUE(saw_close) << "our side saw the client's close";
}

}  // namespace
}  // namespace lv::ws
