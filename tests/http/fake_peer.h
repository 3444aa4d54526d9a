// A one-connection TCP peer on loopback that answers with canned bytes,
// for testing clients without a real server.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/net.h"
#include "support/support.h"

namespace lv::http::testing {

class FakePeer {
 public:
  // Accepts one connection, reads the request head, writes `answer` and,
  // unless `hold` is set, closes. With `hold` the connection stays open
  // until the peer is destroyed.
  explicit FakePeer(std::string answer, bool hold = false) {
    auto listener = net::TcpListener::Listen("127.0.0.1:0");
    EXPECT_OK(listener);
    listener_ = std::move(listener).value();
    port_ = listener_.LocalEndpoint().port;
    thread_ = std::thread([this, answer = std::move(answer), hold] {
      auto accepted = listener_.Accept();
      if (!accepted.ok()) return;
      net::TcpStream stream = std::move(accepted).value();
      CancelRegistration close_at_end = stream.CloseOn(ending_.context());
      uint8_t chunk[4096];
      while (request_.find("\r\n\r\n") == std::string::npos) {
        auto got = stream.Read(chunk);
        if (!got.ok() || *got == 0) return;
        request_.append(reinterpret_cast<char*>(chunk), *got);
      }
      (void)stream.WriteAll(answer);
      if (hold) {
        // Wait for the client to go away (or the test to end).
        while (true) {
          auto got = stream.Read(chunk);
          if (!got.ok() || *got == 0) break;
        }
      }
      stream.Close();
    });
  }
  ~FakePeer() {
    ending_.Cancel();
    listener_.Close();
    thread_.join();
  }

  uint16_t port() const { return port_; }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // The request as received; read after the exchange.
  const std::string& request() const { return request_; }

 private:
  net::TcpListener listener_;
  CancelSource ending_;
  uint16_t port_ = 0;
  std::string request_;
  std::thread thread_;
};

}  // namespace lv::http::testing
