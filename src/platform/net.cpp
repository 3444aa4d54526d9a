/*
 * Parses and prints IP addresses and host:port pairs, resolves names, and provides TCP streams,
 * TCP listeners and UDP sockets on top of the system-specific functions in detail. An address
 * string passes through SplitHostPort and ParseHostPort, then Resolve, and the resulting endpoint
 * goes to a detail function that opens the socket. The three socket classes are thin owners of a
 * shared detail socket: their methods return kErrClosed or do nothing when they hold none, and
 * forward the call otherwise. Sharing lets a cancellation callback close a socket whose owner has
 * since been moved or destroyed.
 */
#include "platform/net.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/format.h"
#include "platform/net_internal.h"

namespace lv::net {

const Error kErrTimeout = NewError("i/o timeout");
// Returned by the socket classes when they hold no socket, as after default construction or after
// being moved from.
const Error kErrClosed = NewError("use of closed network connection");
// Listen tests for this error to tell a taken port from a system without IPv6.
const Error kErrAddressInUse = NewError("address already in use");

// ---------------------------------------------------------------------------
// Addresses

namespace {

// A decimal IPv4 address at the start of `text` ("1.2.3.4"); no leading
// zeros, which some parsers would read as octal.
std::optional<std::array<uint8_t, 4>> ParseV4(std::string_view text) {
  std::array<uint8_t, 4> out{};
  size_t pos = 0;
  // Each round after the first must begin with a dot, and the digit loop stops after three digits,
  // so value can't pass 999. "1234.0.0.1" reads 123 and then fails, because "4" stands where the
  // dot should be.
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    const size_t start = pos;
    unsigned value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    const size_t digits = pos - start;
    // A lone "0" is allowed, while "01" and "256" are refused.
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    out[part] = static_cast<uint8_t>(value);
  }
  if (pos != text.size()) return std::nullopt;
  return out;
}

// Returns -1 for a character that isn't a hex digit; callers must test for it before using the
// value.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// RFC 4291 text forms: eight groups, "::" for a run of zero groups, and a
// trailing dotted IPv4 address. Zones ("%eth0") are not addresses.
std::optional<std::array<uint8_t, 16>> ParseV6(std::string_view text) {
  std::array<uint8_t, 16> out{};
  int filled = 0;     // bytes written
  int ellipsis = -1;  // byte offset where "::" stands
  size_t pos = 0;
  if (text.starts_with("::")) {
    ellipsis = 0;
    pos = 2;
    // The text is just "::", the all-zero address; the loop below would refuse its empty group.
    if (pos == text.size()) return out;
  }
  while (filled < 16) {
    // A dotted IPv4 tail takes the last four bytes.
    const size_t group_end = text.find_first_of(":", pos);
    const std::string_view group = text.substr(pos, group_end == std::string_view::npos ? text.npos : group_end - pos);
    if (group.find('.') != std::string_view::npos) {
      if (group_end != std::string_view::npos || filled > 12) return std::nullopt;
      auto v4 = ParseV4(group);
      if (!v4) return std::nullopt;
      std::copy(v4->begin(), v4->end(), out.begin() + filled);
      filled += 4;
      pos = text.size();
      break;
    }
    // An empty group means a misplaced colon, as in ":1" or ":::". The limit of four digits keeps
    // the value within 16 bits.
    if (group.empty() || group.size() > 4) return std::nullopt;
    unsigned value = 0;
    for (char c : group) {
      const int digit = HexDigit(c);
      if (digit < 0) return std::nullopt;
      value = value * 16 + static_cast<unsigned>(digit);
    }
    out[filled] = static_cast<uint8_t>(value >> 8);
    out[filled + 1] = static_cast<uint8_t>(value);
    filled += 2;
    pos += group.size();
    if (pos == text.size()) break;
    // A colon follows; a second one is the "::".
    ++pos;
    if (pos < text.size() && text[pos] == ':') {
      // A second "::" would leave it undecided how many zeros each one stands for.
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = filled;
      ++pos;
      if (pos == text.size()) break;
    } else if (pos == text.size()) {
      return std::nullopt;  // a trailing single colon
    }
  }
  // Text left over after sixteen bytes means too many groups, or a colon after the eighth.
  if (pos != text.size()) return std::nullopt;
  if (filled < 16) {
    if (ellipsis < 0) return std::nullopt;
    const int gap = 16 - filled;
    // Source and target can overlap when many groups follow the "::", so the copy runs from the
    // back. The fill then clears the gap, including old copies of the moved bytes.
    std::move_backward(out.begin() + ellipsis, out.begin() + filled, out.begin() + 16);
    std::fill(out.begin() + ellipsis, out.begin() + ellipsis + gap, 0);
  } else if (ellipsis >= 0 && filled == 16) {
    // "::" must stand for at least one group.
    return std::nullopt;
  }
  return out;
}

// True for ::ffff:a.b.c.d, an IPv4 address carried in IPv6 form. A socket serving both families
// reports IPv4 peers this way.
bool IsV4Mapped(const std::array<uint8_t, 16>& b) {
  for (int i = 0; i < 10; ++i) {
    if (b[i] != 0) return false;
  }
  return b[10] == 0xff && b[11] == 0xff;
}

}  // namespace

IpAddress IpAddress::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IpAddress ip;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  ip.bytes[2] = c;
  ip.bytes[3] = d;
  return ip;
}

std::optional<IpAddress> IpAddress::Parse(std::string_view text) {
  if (auto v4 = ParseV4(text)) return V4((*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]);
  if (text.find(':') == std::string_view::npos) return std::nullopt;
  auto v6 = ParseV6(text);
  if (!v6) return std::nullopt;
  IpAddress ip;
  ip.v6 = true;
  ip.bytes = *v6;
  return ip;
}

std::string IpAddress::ToString() const {
  if (!v6) return Sprintf("%d.%d.%d.%d", bytes[0], bytes[1], bytes[2], bytes[3]);
  if (IsV4Mapped(bytes)) return Sprintf("::ffff:%d.%d.%d.%d", bytes[12], bytes[13], bytes[14], bytes[15]);
  // RFC 5952: the longest run of two or more zero groups (the first of
  // equals) becomes "::"; hexadecimal in lower case without leading zeros.
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  // Starting at length 1 means a single zero group is never shortened, and the strict comparison
  // below keeps the first of equal runs.
  int best_start = -1, best_length = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  std::string text;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      text += "::";
      // Skips the rest of the run; the loop's own step covers one group. For 2001:db8::1 the run
      // starts at 2 with length 5, so i becomes 6 and the next group printed is 7.
      i += best_length - 1;
      continue;
    }
    // After "::" the text already ends in a colon, so no further one is added.
    if (!text.empty() && text.back() != ':') text += ':';
    text += Sprintf("%x", groups[i]);
  }
  return text;
}

bool IpAddress::IsLoopback() const {
  if (!v6) return bytes[0] == 127;
  // A mapped 127.x.x.x counts as loopback as well; the test for ::1 below would miss it.
  if (IsV4Mapped(bytes)) return bytes[12] == 127;
  for (int i = 0; i < 15; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[15] == 1;
}

bool IpAddress::IsUnspecified() const {
  // IPv4 uses just the first four bytes, so the rest are left out of the test.
  const int length = v6 ? 16 : 4;
  return std::all_of(bytes.begin(), bytes.begin() + length, [](uint8_t b) { return b == 0; });
}

uint32_t IpAddress::V4Value() const {
  if (v6) return 0;
  return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

// Gives addresses that should be counted together the same text. A mapped address yields the same
// key as its plain IPv4 form, and other IPv6 addresses are cut to their first 64 bits:
// 2001:db8:1:2:3:4:5:6 becomes "2001:db8:1:2::".
std::string AddressKey(const IpAddress& ip) {
  if (!ip.v6) return ip.ToString();
  if (IsV4Mapped(ip.bytes)) return IpAddress::V4(ip.bytes[12], ip.bytes[13], ip.bytes[14], ip.bytes[15]).ToString();
  IpAddress network = ip;
  std::fill(network.bytes.begin() + 8, network.bytes.end(), 0);
  return network.ToString();
}

std::string Endpoint::ToString() const { return JoinHostPort(ip.ToString(), std::to_string(port)); }

// Splits without checking the port's content: "host:" gives an empty port and ":80" an empty host.
// An IPv6 host needs brackets; "::1" fails with too many colons, since its last colon would be
// taken for the port's.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) -> Error { return NewError(Sprintf("address %s: %s", address, why)); };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  // The port starts after the last colon.
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail(kMissingPort);
  std::string_view host;
  size_t no_open_from = 0, no_close_from = 0;
  // The text holds at least the colon found above, so front() has a character to read.
  if (address.front() == '[') {
    // The first ']' must stand just before the last ':'.
    const size_t end = address.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == address.size()) return fail(kMissingPort);
    // For "[::1]:80" the bracket is at 4 and the last colon at 5, which fits. In "[::1]:80:90" a
    // colon follows the bracket but isn't the last one, so there are too many.
    if (end + 1 != colon) return fail(address[end + 1] == ':' ? kTooManyColons : kMissingPort);
    host = address.substr(1, end - 1);
    no_open_from = 1;
    no_close_from = end + 1;
  } else {
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail(kTooManyColons);
  }
  // The search starts after the brackets already accepted, so a further one, inside the host or in
  // the port, is an error.
  if (address.find('[', no_open_from) != std::string_view::npos) return fail("unexpected '[' in address");
  if (address.find(']', no_close_from) != std::string_view::npos) return fail("unexpected ']' in address");
  return std::pair{std::string(host), std::string(address.substr(colon + 1))};
}

// The inverse of SplitHostPort: a host with a colon is put in brackets so that the port's colon
// can be told apart.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return Sprintf("[%s]:%s", host, port);
  return Sprintf("%s:%s", host, port);
}

// ---------------------------------------------------------------------------
// Name resolution

Result<std::vector<IpAddress>> Resolve(const Context& ctx, std::string_view host) {
  // A literal address needs no lookup and no thread, and succeeds even if ctx has already ended.
  if (auto literal = IpAddress::Parse(host)) return std::vector<IpAddress>{*literal};
  if (host.empty()) return NewError("lookup: empty host name");
  // The system takes a C string: a NUL would make it look up another name.
  if (host.find('\0') != std::string_view::npos) return NewError(Sprintf("lookup %q: invalid host name", host));
  if (Error err = ctx.Err()) return Errorf("lookup %s: %w", host, err);

  // The system's lookup cannot be interrupted, so it runs on its own
  // thread; when `ctx` ends first the caller goes on and the thread
  // finishes in the background. Otherwise the thread is joined, so that no
  // lookup is still inside the system's libraries when the process exits.
  struct Pending {
    std::mutex mu;
    std::condition_variable done;
    std::optional<Result<std::vector<IpAddress>>> result;
  };
  // Shared by this call, the worker and the cancel callback, because a detached worker can outlive
  // the call. For the same reason the worker gets its own copy of the name: host is a view into
  // the caller's memory.
  auto pending = std::make_shared<Pending>();
  std::thread worker;
  try {
    worker = std::thread([pending, name = std::string(host)] {
      auto result = detail::LookupHost(name);
      // The lookup runs without the mutex, which is taken just to hand over the result; holding it
      // during the lookup would block the caller's wait.
      std::lock_guard lock(pending->mu);
      pending->result.emplace(std::move(result));
      pending->done.notify_all();
    });
  } catch (const std::system_error& e) {
    return NewError(Sprintf("lookup %s: cannot start the lookup: %s", host, e.what()));
  }

  // Taking the mutex before notifying keeps the wake-up from falling between the waiter's check
  // and its sleep, where it would be lost. The registration is made before this thread locks the
  // mutex, as a callback run on this thread would otherwise lock it twice.
  CancelRegistration wake = ctx.OnCancel([pending] {
    std::lock_guard lock(pending->mu);
    pending->done.notify_all();
  });
  std::unique_lock lock(pending->mu);
  pending->done.wait(lock, [&] { return pending->result.has_value() || ctx.Done(); });
  // A result that is already there wins, even if ctx ended at the same moment.
  if (!pending->result) {
    worker.detach();
    return Errorf("lookup %s: %w", host, ctx.Err());
  }
  lock.unlock();
  // The worker stored its result and released the mutex before this point, so it has nothing left
  // but to return and the join is short.
  worker.join();
  Result<std::vector<IpAddress>> result = std::move(*pending->result);
  if (!result.ok()) return result;
  // IPv4 first: the classroom network is IPv4, and a hub name that also
  // has an IPv6 address should not wait on it first.
  std::stable_partition(result->begin(), result->end(), [](const IpAddress& ip) { return !ip.v6; });
  return result;
}

namespace {

struct HostPort {
  std::string host;
  uint16_t port = 0;
};

Result<HostPort> ParseHostPort(std::string_view address) {
  LV_ASSIGN_OR_RETURN(auto parts, SplitHostPort(address));
  const std::string& port = parts.second;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The whole text must be a decimal number up to 65535: "80x" stops short of the end, while "+80"
  // and "http" don't parse at all. Port 0 passes, and Listen and Bind use it to let the system
  // pick a port.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return NewError(Sprintf("address %s: invalid port", address));
  }
  return HostPort{std::move(parts.first), static_cast<uint16_t>(value)};
}

// The one local address that `address` names, for Listen and Bind.
Result<Endpoint> LocalAddress(std::string_view address, bool* any) {
  LV_ASSIGN_OR_RETURN(HostPort parts, ParseHostPort(address));
  *any = parts.host.empty();
  // An empty host, as in ":8080", means each local address; any tells Listen so, which can then
  // try both families.
  if (*any) return Endpoint{IpAddress{}, parts.port};
  LV_ASSIGN_OR_RETURN(auto ips, Resolve(Context::Background(), parts.host));
  if (ips.empty()) return NewError(Sprintf("lookup %s: no addresses", parts.host));
  // Takes the first address, which is an IPv4 one if the name has any, because Resolve puts those
  // in front.
  return Endpoint{ips.front(), parts.port};
}

}  // namespace

namespace detail {

Error OpError(std::string_view op, const Socket& socket, const Error& cause) {
  const Endpoint remote = RemoteEndpoint(socket);
  const std::string local = LocalEndpoint(socket).ToString();
  // A listener or an unconnected UDP socket has no remote end, so the message names the local
  // address alone.
  if (remote.port == 0 && remote.ip.IsUnspecified()) {
    return Errorf("%s %s %s: %w", op, NetworkName(socket), local, cause);
  }
  return Errorf("%s %s %s->%s: %w", op, NetworkName(socket), local, remote.ToString(), cause);
}

}  // namespace detail

// ---------------------------------------------------------------------------
// TCP

TcpStream::TcpStream() = default;
TcpStream::TcpStream(std::shared_ptr<detail::Socket> socket) : socket_(std::move(socket)) {}
TcpStream::TcpStream(TcpStream&&) noexcept = default;
// Closes the old socket explicitly, since a CloseOn callback may still share it and dropping this
// reference alone need not release it. The self check keeps a stream from closing itself.
TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
  if (this != &other) {
    Close();
    socket_ = std::move(other.socket_);
  }
  return *this;
}
TcpStream::~TcpStream() { Close(); }

// Tries the resolved addresses in order until one connects, all within one overall limit. A
// timeout of zero or less means no limit besides ctx.
Result<TcpStream> TcpStream::Dial(const Context& ctx, std::string_view address, Clock::duration timeout) {
  const detail::Deadline deadline = timeout > Clock::duration::zero() ? detail::Deadline(Clock::now() + timeout)
                                                                      : std::nullopt;
  auto fail = [](const Error& cause) { return Errorf("dial tcp: %w", cause); };
  auto parts = ParseHostPort(address);
  if (!parts.ok()) return fail(parts.error());

  // A placeholder that both branches below replace.
  Result<std::vector<IpAddress>> ips = Error();
  if (auto literal = IpAddress::Parse(parts->host)) {
    ips = std::vector<IpAddress>{*literal};
  } else {
    // The lookup shares the time limit; running out of it is a timeout,
    // not a cancellation of the caller's work.
    CancelSource lookup_limit = deadline ? CancelSource(ctx, *deadline) : CancelSource(ctx);
    ips = Resolve(lookup_limit.context(), parts->host);
    if (!ips.ok()) {
      // The limit's context can end because of the time limit or because of ctx. It is reported as
      // a timeout when ctx itself is still running.
      if (!ctx.Done() && Is(ips.error(), kErrDeadlineExceeded)) return fail(kErrTimeout);
      return fail(ips.error());
    }
    if (ips->empty()) return fail(NewError(Sprintf("lookup %s: no addresses", parts->host)));
  }

  Error first_error;
  for (size_t i = 0; i < ips->size(); ++i) {
    // Each address gets an equal share of the time left, but at least two
    // seconds when there is that much, so that one black hole does not use
    // up the time of the others.
    detail::Deadline attempt_deadline = deadline;
    const size_t left = ips->size() - i;
    if (deadline && left > 1) {
      const auto remaining = *deadline - Clock::now();
      auto share = remaining / static_cast<long>(left);
      // With 9 s left and three addresses, the first gets 3 s. With 3 s left, the share of 1 s is
      // raised to 2 s; with 1 s left, it is the whole second. Shares are worked out anew each
      // round, so time an address didn't use goes to the later ones.
      share = std::max<Clock::duration>(share, std::min<Clock::duration>(remaining, std::chrono::seconds(2)));
      attempt_deadline = Clock::now() + share;
    }
    const Endpoint to{(*ips)[i], parts->port};
    auto socket = detail::ConnectTcp(ctx, to, attempt_deadline);
    if (socket.ok()) return TcpStream(std::move(*socket));
    // Keeps the error of the first address, the preferred one, rather than that of the last one
    // tried.
    if (!first_error) first_error = Errorf("dial tcp %s: %w", to.ToString(), socket.error());
    if (ctx.Done() || (deadline && Clock::now() >= *deadline)) break;
  }
  return first_error;
}

Result<size_t> TcpStream::Read(std::span<uint8_t> out) {
  if (!socket_) return kErrClosed;
  return detail::Read(*socket_, out);
}

// Repeats Read until the span is full, since one read may return less. On an error the bytes read
// so far are gone from the stream and remain in out without the caller learning how many. An empty
// span succeeds without touching the socket.
Error TcpStream::ReadFull(std::span<uint8_t> out) {
  size_t have = 0;
  while (have < out.size()) {
    LV_ASSIGN_OR_RETURN(size_t got, Read(out.subspan(have)));
    // A successful read of zero bytes is the end of the stream. Read returned without an error, so
    // socket_ is set and can be used for the message.
    if (got == 0) {
      return detail::OpError("read", *socket_,
                             Errorf("%w after %d of %d bytes", kErrUnexpectedEndOfStream, have, out.size()));
    }
    have += got;
  }
  return Error();
}

Error TcpStream::WriteAll(std::span<const uint8_t> data) {
  if (!socket_) return kErrClosed;
  return detail::WriteAll(*socket_, data);
}

Error TcpStream::WriteAll(std::string_view data) {
  return WriteAll(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

void TcpStream::SetReadDeadline(std::optional<Clock::time_point> deadline) {
  if (socket_) detail::SetDeadline(*socket_, detail::Direction::kRead, deadline);
}

void TcpStream::SetWriteDeadline(std::optional<Clock::time_point> deadline) {
  if (socket_) detail::SetDeadline(*socket_, detail::Direction::kWrite, deadline);
}

Error TcpStream::SetNoDelay(bool on) {
  if (!socket_) return kErrClosed;
  return detail::SetNoDelay(*socket_, on);
}

Error TcpStream::CloseWrite() {
  if (!socket_) return kErrClosed;
  return detail::ShutdownWrite(*socket_);
}

// Keeps the pointer, so later calls still reach the detail functions with the closed socket. The
// destructor calls this again after an explicit Close, so detail::Close has to accept repeated
// calls.
void TcpStream::Close() {
  if (socket_) detail::Close(*socket_);
}

bool TcpStream::valid() const { return socket_ && !detail::IsClosed(*socket_); }

CancelRegistration TcpStream::CloseOn(const Context& ctx) {
  if (!socket_) return CancelRegistration();
  // The callback holds the shared socket and not the stream, so the stream may be moved or
  // destroyed while ctx is still alive.
  return ctx.OnCancel([socket = socket_] { detail::Close(*socket); });
}

Endpoint TcpStream::LocalEndpoint() const { return socket_ ? detail::LocalEndpoint(*socket_) : Endpoint{}; }
Endpoint TcpStream::RemoteEndpoint() const { return socket_ ? detail::RemoteEndpoint(*socket_) : Endpoint{}; }

TcpListener::TcpListener() = default;
TcpListener::TcpListener(TcpListener&&) noexcept = default;
TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
  if (this != &other) {
    Close();
    socket_ = std::move(other.socket_);
  }
  return *this;
}
TcpListener::~TcpListener() { Close(); }

Result<TcpListener> TcpListener::Listen(std::string_view address) {
  bool any = false;
  auto at = LocalAddress(address, &any);
  if (!at.ok()) return Errorf("listen tcp %s: %w", address, at.error());
  Result<detail::SocketPtr> socket = Error();
  if (any) {
    // Every address: IPv6 and IPv4 on one socket where the system allows
    // it, IPv4 alone where it has no IPv6.
    Endpoint v6_any = *at;
    v6_any.ip.v6 = true;
    socket = detail::ListenTcp(v6_any, true);
    // A port in use is final: falling back to IPv4 alone could succeed and leave the IPv6 side to
    // another program. Other failures are taken to mean that IPv6 isn't available.
    if (!socket.ok() && !Is(socket.error(), kErrAddressInUse)) socket = detail::ListenTcp(*at, false);
  } else {
    socket = detail::ListenTcp(*at, false);
  }
  if (!socket.ok()) return Errorf("listen tcp %s: %w", address, socket.error());
  TcpListener listener;
  listener.socket_ = std::move(*socket);
  return listener;
}

Result<TcpStream> TcpListener::Accept() {
  if (!socket_) return kErrClosed;
  LV_ASSIGN_OR_RETURN(detail::SocketPtr socket, detail::AcceptTcp(*socket_));
  // The accepted socket is separate from the listening one, so closing the listener's socket here
  // isn't what ends the stream.
  return TcpStream(std::move(socket));
}

void TcpListener::Close() {
  if (socket_) detail::Close(*socket_);
}

Endpoint TcpListener::LocalEndpoint() const { return socket_ ? detail::LocalEndpoint(*socket_) : Endpoint{}; }

// ---------------------------------------------------------------------------
// UDP

UdpSocket::UdpSocket() = default;
UdpSocket::UdpSocket(UdpSocket&&) noexcept = default;
UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    Close();
    socket_ = std::move(other.socket_);
  }
  return *this;
}
UdpSocket::~UdpSocket() { Close(); }

Result<UdpSocket> UdpSocket::Bind(std::string_view address) {
  bool any = false;
  auto at = LocalAddress(address, &any);
  if (!at.ok()) return Errorf("listen udp %s: %w", address, at.error());
  auto socket = detail::BindUdp(*at);
  if (!socket.ok()) return Errorf("listen udp %s: %w", address, socket.error());
  UdpSocket udp;
  udp.socket_ = std::move(*socket);
  return udp;
}

// Uses the first address alone. Connecting a UDP socket sends nothing, so it wouldn't show whether
// the peer answers and gives no reason to try the next.
Result<UdpSocket> UdpSocket::Connect(const Context& ctx, std::string_view address) {
  auto fail = [&](const Error& cause) { return Errorf("dial udp %s: %w", address, cause); };
  auto parts = ParseHostPort(address);
  if (!parts.ok()) return fail(parts.error());
  auto ips = Resolve(ctx, parts->host);
  if (!ips.ok()) return fail(ips.error());
  if (ips->empty()) return fail(NewError(Sprintf("lookup %s: no addresses", parts->host)));
  auto socket = detail::ConnectUdp(Endpoint{ips->front(), parts->port});
  if (!socket.ok()) return fail(socket.error());
  UdpSocket udp;
  udp.socket_ = std::move(*socket);
  return udp;
}

Error UdpSocket::SetBroadcast(bool on) {
  if (!socket_) return kErrClosed;
  return detail::SetBroadcast(*socket_, on);
}

// Passes an explicit target for each datagram; Send passes null instead and relies on the peer set
// by Connect.
Error UdpSocket::SendTo(std::span<const uint8_t> data, const Endpoint& to) {
  if (!socket_) return kErrClosed;
  return detail::SendTo(*socket_, data, &to);
}

Error UdpSocket::Send(std::span<const uint8_t> data) {
  if (!socket_) return kErrClosed;
  return detail::SendTo(*socket_, data, nullptr);
}

Result<Datagram> UdpSocket::ReceiveFrom(std::span<uint8_t> out) {
  if (!socket_) return kErrClosed;
  return detail::ReceiveFrom(*socket_, out);
}

// Covers receiving; this class has no counterpart for sending.
void UdpSocket::SetReadDeadline(std::optional<Clock::time_point> deadline) {
  if (socket_) detail::SetDeadline(*socket_, detail::Direction::kRead, deadline);
}

void UdpSocket::Close() {
  if (socket_) detail::Close(*socket_);
}

CancelRegistration UdpSocket::CloseOn(const Context& ctx) {
  if (!socket_) return CancelRegistration();
  // As with the TCP stream, the callback keeps the socket itself alive and doesn't depend on this
  // object.
  return ctx.OnCancel([socket = socket_] { detail::Close(*socket); });
}

Endpoint UdpSocket::LocalEndpoint() const { return socket_ ? detail::LocalEndpoint(*socket_) : Endpoint{}; }

}  // namespace lv::net
