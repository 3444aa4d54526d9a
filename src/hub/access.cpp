/*
 * Decides who may use the console: whether a Host header names this machine, whether a request's
 * Origin matches its Host, how long a login must wait after wrong passwords, and which session
 * tokens are alive. The host checks are plain functions that reduce both sides to one normal form
 * before comparing. LoginThrottle and ConsoleSessions each keep a map under their own mutex and
 * take the time from an optional clock function. A login calls Take first and then reports to
 * Failed or Succeeded with the slot Take returned.
 */
#include "hub/access.h"

#include <algorithm>
#include <array>

#include "base/format.h"
#include "base/text.h"
#include "http/url.h"
#include "hub/routes.h"
#include "hub/session.h"
#include "platform/sys.h"

namespace lv::hub {

namespace {

struct Authority {
  std::string hostname;  // lower case, no brackets, no trailing dot
  std::string port;      // "80" when none was given
};

std::optional<Authority> ParseAuthority(std::string_view scheme_and_host) {
  auto url = http::ParseUrl(scheme_and_host);
  if (!url.ok() || url->hostname.empty()) return std::nullopt;
  // Filling in port 80 makes "hub" and "hub:80" compare equal. Case and one trailing dot are
  // removed too, so "Hub." becomes "hub".
  Authority authority{ToLowerAscii(url->hostname), url->port.empty() ? "80" : url->port};
  if (authority.hostname.ends_with('.')) authority.hostname.pop_back();
  return authority;
}

// A Host header is an authority alone: no path, query or user part.
std::optional<Authority> ParseHost(std::string_view host) {
  // These characters would let ParseUrl move part of the value into a path, query or fragment and
  // accept the rest as a host.
  if (host.empty() || host.find_first_of("/?#@\\ \t") != std::string_view::npos) return std::nullopt;
  return ParseAuthority("http://" + std::string(host));
}

Clock::time_point SteadyNow(const std::function<Clock::time_point()>& now) { return now ? now() : Clock::now(); }

}  // namespace

bool IsOwnHost(std::string_view host, const OwnHosts& own) {
  const auto authority = ParseHost(host);
  if (!authority) return false;
  if (const auto ip = net::IpAddress::Parse(authority->hostname)) {
    // Both sides go through PlainIp and are parsed again, so that addresses are compared in one
    // form.
    const auto plain = net::IpAddress::Parse(PlainIp(*ip));
    if (!plain || plain->IsUnspecified()) return false;
    if (plain->IsLoopback()) return true;
    return std::any_of(own.addresses.begin(), own.addresses.end(), [&](const net::IpAddress& mine) {
      const auto mine_plain = net::IpAddress::Parse(PlainIp(mine));
      return mine_plain && *mine_plain == *plain;
    });
  }
  if (authority->hostname == "localhost") return true;
  // The name was lowered and lost its trailing dot above, so the entries of own.names must be in
  // that form to match.
  return std::find(own.names.begin(), own.names.end(), authority->hostname) != own.names.end();
}

bool IsSameOrigin(std::optional<std::string_view> origin, std::string_view host) {
  // A request without an Origin header passes; this check alone does not tell who sent it.
  if (!origin) return true;
  const std::string_view value = TrimSpace(*origin);
  // An origin is a scheme and an authority, nothing after.
  const size_t authority_start = value.find("://");
  // This also turns away the opaque origin "null", which has no "://".
  if (authority_start == std::string_view::npos ||
      value.find_first_of("/?#", authority_start + 3) != std::string_view::npos) {
    return false;
  }
  if (!EqualFoldAscii(value.substr(0, authority_start), "http")) return false;
  const auto from = ParseAuthority(value);
  const auto to = ParseHost(host);
  return from && to && from->hostname == to->hostname && from->port == to->port;
}

LoginThrottle::LoginThrottle(Options options) : options_(std::move(options)) {}

Clock::time_point LoginThrottle::Now() const { return SteadyNow(options_.now); }

Clock::duration LoginThrottle::DelayAfter(uint64_t failures) const {
  if (failures == 0) return Clock::duration::zero();
  Clock::duration delay = options_.first_delay;
  // With a first delay of 1 s and a maximum of 5 s, failures 1 to 4 give 1, 2, 4 and 5 s. Stopping
  // at the maximum keeps a large count from overflowing the duration.
  for (uint64_t i = 1; i < failures && delay < options_.max_delay; i++) delay *= 2;
  return std::min(delay, options_.max_delay);
}

void LoginThrottle::ForgetOldLocked(Clock::time_point now) {
  std::erase_if(entries_, [&](const auto& entry) { return entry.second.until + options_.forget_after <= now; });
}

// Asks for one attempt. A zero wait grants it, and the caller must then report the outcome under
// the returned slot, which may differ from `key`; any other wait means the password should not be
// tried yet.
LoginThrottle::Turn LoginThrottle::Take(const std::string& key) {
  const Clock::time_point now = Now();
  std::lock_guard lock(mu_);
  std::string slot = key;
  // Known keys keep their own record even when the table is full. A new key first makes room by
  // dropping stale records, and failing that shares one slot, so the map holds at most one entry
  // beyond max_entries.
  if (!entries_.contains(slot) && entries_.size() >= options_.max_entries) {
    ForgetOldLocked(now);
    if (entries_.size() >= options_.max_entries) slot = std::string(kSharedSlot);
  }
  Entry& entry = entries_[slot];
  if (now < entry.until) return Turn{entry.until - now, slot};
  // Held until the answer is known, as if this one failed too.
  entry.until = now + DelayAfter(entry.failures + 1);
  return Turn{Clock::duration::zero(), slot};
}

uint64_t LoginThrottle::Failed(const std::string& slot) {
  const Clock::time_point now = Now();
  std::lock_guard lock(mu_);
  Entry& entry = entries_[slot];
  entry.failures++;
  // Replaces the provisional hold from Take, so the delay runs from the moment the answer was
  // known.
  entry.until = now + DelayAfter(entry.failures);
  return entry.failures;
}

void LoginThrottle::Succeeded(const std::string& slot) {
  std::lock_guard lock(mu_);
  // The shared record stays: one right password among many guesses from
  // elsewhere must not let the guessing go on at full speed.
  auto it = entries_.find(slot);
  if (it == entries_.end()) return;
  if (slot == kSharedSlot) {
    // The failure count is kept, and the next attempt on this slot waits as long as after the
    // latest failure.
    it->second.until = Now() + DelayAfter(it->second.failures);
  } else {
    entries_.erase(it);
  }
}

size_t LoginThrottle::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

ConsoleSessions::ConsoleSessions(Options options) : options_(std::move(options)) {}

Clock::time_point ConsoleSessions::Now() const { return SteadyNow(options_.now); }

// Makes a token of 64 hex digits from 32 random bytes. If no random bytes can be had, it fails and
// stores nothing.
Result<std::string> ConsoleSessions::Create() {
  std::array<uint8_t, 32> random;
  if (Error err = sys::RandomBytes(random)) return Errorf("產生登入權杖：%w", err);
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string token;
  for (uint8_t byte : random) {
    token += kDigits[byte >> 4];
    token += kDigits[byte & 15];
  }
  const Clock::time_point now = Now();
  std::lock_guard lock(mu_);
  std::erase_if(sessions_, [&](const auto& session) { return session.second <= now; });
  // Expired sessions are gone by now, so a live one is evicted only when the table is still full.
  // Since all get the same lifetime, the earliest expiry marks the oldest login.
  while (!sessions_.empty() && sessions_.size() >= options_.max_sessions) {
    auto oldest = std::min_element(sessions_.begin(), sessions_.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    sessions_.erase(oldest);
  }
  // With max_sessions at 0 a token is still returned, but Valid will not accept it.
  if (options_.max_sessions > 0) sessions_[token] = now + options_.lifetime;
  return token;
}

bool ConsoleSessions::Valid(std::string_view token) const {
  if (token.empty()) return false;
  const Clock::time_point now = Now();
  std::lock_guard lock(mu_);
  // Every token is compared in full, so that the time taken tells nothing
  // of how much of one was guessed right.
  bool found = false;
  for (const auto& [kept, until] : sessions_) {
    // Expiry is tested here as well, because old entries are removed only when Create next runs;
    // until then size() counts them.
    if (SameSecret(token, kept) && now < until) found = true;
  }
  return found;
}

void ConsoleSessions::End(std::string_view token) {
  std::lock_guard lock(mu_);
  std::erase_if(sessions_, [&](const auto& session) { return SameSecret(token, session.first); });
}

size_t ConsoleSessions::size() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

// Returns every value under `name`, in order, since a browser may send several cookies of one
// name. The views point into the header text, which must outlive them.
std::vector<std::string_view> CookieValues(const std::vector<std::string_view>& headers, std::string_view name) {
  std::vector<std::string_view> values;
  for (std::string_view header : headers) {
    while (!header.empty()) {
      const size_t end = header.find(';');
      const std::string_view pair = TrimSpace(header.substr(0, end));
      header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
      const size_t equals = pair.find('=');
      if (equals == std::string_view::npos || TrimSpace(pair.substr(0, equals)) != name) continue;
      std::string_view value = TrimSpace(pair.substr(equals + 1));
      // `sid="abc"` gives abc. The size test keeps a lone quote, which is both front and back,
      // from being taken for a pair.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      values.push_back(value);
    }
  }
  return values;
}

}  // namespace lv::hub
