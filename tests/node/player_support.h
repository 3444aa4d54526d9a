// What the player's tests share: a stand-in for the hub's stream port on
// loopback, FVEA streams built in memory, the log and notifications
// collected, and waiting for a condition.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "fvea/fvea.h"
#include "node/media.h"
#include "platform/fs.h"
#include "platform/net.h"

namespace lv::node::playertest {

using Bytes = std::vector<uint8_t>;

// Polls `done` until it holds or `limit` passes; the result of the last
// poll.
inline bool WaitUntil(const std::function<bool()>& done, Clock::duration limit = std::chrono::seconds(20)) {
  const Clock::time_point deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// An FVEA stream in memory.
class StreamBuilder {
 public:
  explicit StreamBuilder(uint16_t width = 320, uint16_t height = 240, uint8_t fps = 30) {
    fvea::VectorWriter w(bytes_);
    (void)fvea::WriteStreamHeader(w, fvea::StreamHeader{fvea::kProtocolVersion, fvea::kCodecH264, width, height, fps});
  }
  StreamBuilder& Packet(uint8_t flags, uint64_t pts, const Bytes& payload) {
    fvea::VectorWriter w(bytes_);
    (void)fvea::WritePacket(w, flags, pts, payload);
    return *this;
  }
  // Parameter sets that the muxer accepts (nothing decodes them).
  StreamBuilder& VideoConfig(uint64_t pts = 0) {
    return Packet(fvea::kFlagConfig, pts,
                  fvea::VideoConfigPayload(Bytes{0x67, 0x42, 0xC0, 0x1E, 0x8C}, Bytes{0x68, 0xCE, 0x38, 0x80}));
  }
  StreamBuilder& AudioConfig(uint64_t pts = 0) {
    return Packet(fvea::kFlagConfig | fvea::kFlagAudio, pts, fvea::AudioConfigPayload(48000, 2, Bytes{0x11, 0x90}));
  }
  // An access unit of one slice whose body is `size` bytes.
  StreamBuilder& Frame(uint64_t pts, bool key, size_t size = 64) {
    Bytes au = {0, 0, 0, 1, static_cast<uint8_t>(key ? 0x65 : 0x41)};
    au.resize(au.size() + size, 0xAB);
    return Packet(key ? fvea::kFlagKeyframe : 0, pts, au);
  }
  StreamBuilder& Audio(uint64_t pts, size_t size = 32) { return Packet(fvea::kFlagAudio, pts, Bytes(size, 0x21)); }
  StreamBuilder& Raw(const Bytes& raw) {
    bytes_.insert(bytes_.end(), raw.begin(), raw.end());
    return *this;
  }
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

// The hub's stream port: every connection is handed to `serve` with its
// index, on a thread of its own. Serve functions that hold a connection
// open end when `stopping()` is done.
class HubStandin {
 public:
  using Serve = std::function<void(int index, net::TcpStream& conn, const Context& stopping)>;

  explicit HubStandin(Serve serve) : serve_(std::move(serve)) {
    Result<net::TcpListener> listener = net::TcpListener::Listen("127.0.0.1:0");
    EXPECT_TRUE(listener.ok()) << listener.error().message();
    if (!listener.ok()) return;
    listener_ = std::move(listener).value();
    address_ = listener_.LocalEndpoint().ToString();
    accept_ = std::thread([this] { AcceptLoop(); });
  }
  ~HubStandin() { Shut(); }

  void Shut() {
    stop_.Cancel();
    listener_.Close();
    if (accept_.joinable()) accept_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      for (auto& c : conns_) c->Close();
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  const std::string& Address() const { return address_; }
  int Connections() const { return count_.load(); }

  // Writes `bytes` and holds the connection open until the stand-in stops.
  static Serve SendAndHold(Bytes bytes) {
    return [bytes](int, net::TcpStream& conn, const Context& stopping) {
      (void)conn.WriteAll(bytes);
      stopping.Wait();
    };
  }
  // Writes `bytes` and closes.
  static Serve SendAndClose(Bytes bytes) {
    return [bytes](int, net::TcpStream& conn, const Context&) { (void)conn.WriteAll(bytes); };
  }

 private:
  void AcceptLoop() {
    for (;;) {
      Result<net::TcpStream> accepted = listener_.Accept();
      if (!accepted.ok()) return;
      auto conn = std::make_shared<net::TcpStream>(std::move(accepted).value());
      const int index = count_++;
      std::lock_guard lock(mu_);
      if (stop_.context().Done()) return;
      conns_.push_back(conn);
      threads_.emplace_back([this, conn, index] {
        serve_(index, *conn, stop_.context());
        conn->Close();
      });
    }
  }

  Serve serve_;
  CancelSource stop_;
  net::TcpListener listener_;
  std::string address_;
  std::thread accept_;
  std::atomic<int> count_{0};
  std::mutex mu_;
  std::vector<std::shared_ptr<net::TcpStream>> conns_;
  std::vector<std::thread> threads_;
};

class LogCapture {
 public:
  LogCapture() {
    log::Configure(log::NodeStyle(), [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { log::Configure(log::NodeStyle()); }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  size_t Count(std::string_view part) {
    size_t n = 0;
    for (const std::string& line : Lines()) n += line.find(part) != std::string::npos;
    return n;
  }
  std::string All() {
    std::string all;
    for (const std::string& line : Lines()) all += line;
    return all;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

struct Note {
  std::string message;
  bool closed = false;
};

class NoteLog {
 public:
  PlayerNotify Callback() {
    return [this](std::string message, bool closed) {
      std::lock_guard lock(mu_);
      notes_.push_back({std::move(message), closed});
    };
  }
  std::vector<Note> Notes() {
    std::lock_guard lock(mu_);
    return notes_;
  }
  size_t Count(std::string_view message, bool closed) {
    size_t n = 0;
    for (const Note& note : Notes()) n += note.message == message && note.closed == closed;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<Note> notes_;
};

// The lines that the FFplay stand-in reported so far.
inline std::vector<std::string> ReportLines(const std::string& path) {
  std::vector<std::string> lines;
  Result<std::string> text = fs::ReadFile(path);
  if (!text.ok()) return lines;
  size_t start = 0;
  for (size_t end; (end = text->find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text->substr(start, end - start));
  }
  return lines;
}

inline size_t CountPrefix(const std::vector<std::string>& lines, std::string_view prefix) {
  return static_cast<size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
}

// Whether the process has ended and been collected.
bool ProcessGone(int pid);
// Ends the process from outside, as a task manager would.
void KillProcess(int pid);

}  // namespace lv::node::playertest
