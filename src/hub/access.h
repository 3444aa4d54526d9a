// Who may reach the hub's console and change what it does: the names a
// request may give as its Host, the Origin a browser's change must come
// from, the slowing of password guesses per computer, and the console's
// log-in sessions.
//
// A page on another site that has its name point at the hub (DNS
// rebinding) sends the hub a Host that is not one of the hub's own, and a
// page that merely sends a form or opens a WebSocket to the hub sends its
// own Origin; both are refused before anything else is looked at, so that
// the rule "this computer may change broadcasts without a password" holds
// only for pages the hub itself served.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/net.h"

namespace lv::hub {

// The names and addresses that count as the hub's own in a Host header,
// any port: "localhost", every loopback address, and whatever is listed
// here (the computer's names, the advertised host, interface addresses).
struct OwnHosts {
  // Lower case, without a trailing dot.
  std::vector<std::string> names;
  std::vector<net::IpAddress> addresses;
};

// Whether a Host header's value ("hub:39100", "[::1]", "192.168.1.5")
// names this hub. A malformed value does not.
bool IsOwnHost(std::string_view host, const OwnHosts& own);

// Whether a browser's Origin header allows a change on a request whose
// Host is `host`: a missing Origin does (nodes, scripts and curl send
// none), a present one must be "http://" and the same host and port.
bool IsSameOrigin(std::optional<std::string_view> origin, std::string_view host);

// Slows password guesses per computer (net::AddressKey): after each
// wrong password from a computer the next one is looked at only after a
// delay that doubles up to a limit, so that guessing comes down to a few
// tries a minute. A right password clears the computer's record. The
// table is bounded: when it is full of recent failures, computers not in
// it share one record, so that a flood of addresses slows itself down
// rather than pushing out what it guessed before. Safe from any thread.
class LoginThrottle {
 public:
  struct Options {
    Clock::duration first_delay = std::chrono::seconds(1);
    Clock::duration max_delay = std::chrono::seconds(60);
    size_t max_entries = 4096;
    // A record whose delay ran out this long ago is forgotten when room
    // is needed.
    Clock::duration forget_after = std::chrono::minutes(15);
    // Null reads the steady clock.
    std::function<Clock::time_point()> now;
  };
  struct Turn {
    // Zero when the password may be looked at now; else how long to wait.
    Clock::duration wait{};
    // The record the attempt counts against, for Failed and Succeeded.
    std::string slot;
  };

  explicit LoginThrottle(Options options);

  // Whether a password from `key` may be looked at now. A turn that is
  // given holds back other attempts from the same record until Failed or
  // Succeeded, so that guesses sent side by side do not all pass.
  Turn Take(const std::string& key);
  // A wrong password on a turn; answers how many in a row the record has.
  uint64_t Failed(const std::string& slot);
  void Succeeded(const std::string& slot);

  size_t size() const;
  // The record computers share when the table is full.
  static constexpr std::string_view kSharedSlot = "*";

 private:
  struct Entry {
    uint64_t failures = 0;
    Clock::time_point until;
  };
  Clock::time_point Now() const;
  Clock::duration DelayAfter(uint64_t failures) const;
  void ForgetOldLocked(Clock::time_point now);

  const Options options_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

// The console's log-in sessions: a random token per log-in, kept for a
// lifetime, at most a number of them (the oldest makes room). Safe from
// any thread.
class ConsoleSessions {
 public:
  struct Options {
    size_t max_sessions = 64;
    Clock::duration lifetime = std::chrono::hours(12);
    // Null reads the steady clock.
    std::function<Clock::time_point()> now;
  };

  explicit ConsoleSessions(Options options);

  // A new session's token (hexadecimal, from the system's random source).
  Result<std::string> Create();
  bool Valid(std::string_view token) const;
  void End(std::string_view token);
  size_t size() const;
  Clock::duration lifetime() const { return options_.lifetime; }

 private:
  Clock::time_point Now() const;

  const Options options_;
  mutable std::mutex mu_;
  // Token → when it ends.
  std::map<std::string, Clock::time_point> sessions_;
};

// The name of the console's session cookie.
inline constexpr std::string_view kSessionCookie = "lv_console";

// The values of cookie `name` in the Cookie header values `headers`.
std::vector<std::string_view> CookieValues(const std::vector<std::string_view>& headers, std::string_view name);

}  // namespace lv::hub
