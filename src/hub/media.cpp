// The media plane: per route one ingest listener that takes the source's
// FVEA stream, one stream listener that feeds the receivers, and the
// fan-out between them.
//
// Threads: per route one accepting thread per listener, one thread per
// ingest connection (reading), one per stream-port receiver (writing).
// The source's thread hands every packet to every receiver's queue under
// the route's lock and never writes to a receiver itself, so a slow
// receiver costs the source and the others nothing but a queue that is
// bounded and cut back to the next keyframe when full.
//
// Lock order: Plane::mu_, then Route::mu_, then Receiver::mu_. Nothing
// blocks on I/O while holding one, except the source's short control
// writes, which take only their own lock.
#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "base/scope_guard.h"
#include "base/text.h"
#include "control/ticket.h"
#include "hub/media.h"
#include "hub/session.h"
#include "platform/net.h"
#include "platform/netif.h"

namespace lv::hub {

using namespace std::chrono_literals;

const Error kErrRouteClosed = NewError("這條廣播已關閉");
const Error kErrReceiverStalled = NewError("接收端太久沒有讀取，已中斷");
const Error kErrSourceRestarted = NewError("來源重新開始，請重新連線");
const Error kErrTooManyReceivers = NewError("這條廣播的接收端太多");
const Error kErrNoMediaRoute = NewError("沒有這條廣播");
const Error kErrBadTicket = NewError("票券不對或已失效");
const Error kErrTicketWithdrawn = NewError("票券已收回，接收結束");

namespace {

// Largest picture side and frame rate a stream header may state.
constexpr uint16_t kMaxPictureSide = 8192;
constexpr uint8_t kMaxFps = 240;
// Payload bounds per kind: configuration is a few parameter sets, an AAC
// frame is at most 768 bytes per channel. Video is bounded by the reader.
constexpr size_t kMaxConfigPayload = 4096;
constexpr size_t kMaxAudioPayload = 64 * 1024;
// What waits for one stream-port receiver is gathered into one write up
// to this size; larger entries are written where they are, in pieces of
// kWriteChunk, each counting as progress.
constexpr size_t kGatherLimit = 64 * 1024;
constexpr size_t kWriteChunk = 256 * 1024;
// Audio does not wake a stream-port receiver's writer: it goes out with
// the next video frame (which players wait for before they use it), with
// the first packet after it has waited this long, when this many packets
// wait, or when the source ends. Half the wake-ups and writes of a stream
// with sound.
constexpr Clock::duration kAudioHold = 50ms;
constexpr size_t kAudioHoldPackets = 16;
// Keyframe requests to the source: at most one per interval, and none
// while one is outstanding (no keyframe seen since) and still recent.
constexpr Clock::duration kKeyframeRequestInterval = 250ms;
constexpr Clock::duration kKeyframeRequestPatience = 1s;
constexpr Clock::duration kControlWriteTimeout = 500ms;
// The bit rate is the payload of this last span.
constexpr Clock::duration kRateWindow = 1s;
// Per-entry bookkeeping counted against a receiver's byte bound.
constexpr size_t kEntryOverhead = 64;
constexpr size_t kIngestBuffer = 256 * 1024;
constexpr Clock::duration kAcceptRetry = 100ms;

const Error kErrNoLongerSource = NewError("已不是這條廣播的來源");

// One step of the route's stream, shared by every queue that holds it:
// the packet for consumers inside the hub and its wire form for the
// stream port, encoded once.
struct Entry {
  std::optional<fvea::StreamHeader> header;
  fvea::Packet packet;
  std::vector<uint8_t> wire;

  bool IsHeader() const { return header.has_value(); }
  bool IsConfig() const { return !header && packet.IsConfig(); }
  bool IsKeyframe() const { return !header && packet.IsVideo() && !packet.IsConfig() && packet.IsKeyframe(); }
  size_t Cost() const { return wire.size() + kEntryOverhead; }
};
using EntryPtr = std::shared_ptr<const Entry>;

EntryPtr HeaderEntry(const fvea::StreamHeader& header) {
  auto entry = std::make_shared<Entry>();
  entry->header = header;
  fvea::VectorWriter out(entry->wire);
  (void)fvea::WriteStreamHeader(out, header);  // into memory: cannot fail
  return entry;
}

EntryPtr PacketEntry(const fvea::PacketView& view) {
  auto entry = std::make_shared<Entry>();
  entry->packet = view.ToPacket();
  entry->wire.reserve(view.data.size() + fvea::kWireHeaderSize * (1 + view.data.size() / fvea::kFragmentSize));
  fvea::VectorWriter out(entry->wire);
  (void)fvea::WritePacket(out, view.flags, view.pts, view.data);
  return entry;
}

// What a receiver is given when it joins or starts over.
struct Current {
  EntryPtr header;
  EntryPtr video_config;
  EntryPtr audio_config;
};

int64_t Ticks(Clock::time_point t) { return t.time_since_epoch().count(); }

// IPv4 written as IPv6 ("::ffff:a.b.c.d") is the IPv4 address.
net::IpAddress Unmapped(const net::IpAddress& ip) {
  const auto& b = ip.bytes;
  if (ip.v6 && std::all_of(b.begin(), b.begin() + 10, [](uint8_t x) { return x == 0; }) && b[10] == 0xff &&
      b[11] == 0xff) {
    return net::IpAddress::V4(b[12], b[13], b[14], b[15]);
  }
  return ip;
}

// The address a pusher is allowed from, as the plane compares it.
std::optional<net::IpAddress> ParseAllowed(const std::string& text) {
  auto ip = net::IpAddress::Parse(text);
  if (!ip) return std::nullopt;
  return Unmapped(*ip);
}

bool IsOwnAddress(const net::IpAddress& address, const std::vector<net::IpAddress>& own) {
  return std::any_of(own.begin(), own.end(), [&](const net::IpAddress& mine) { return Unmapped(mine) == address; });
}

// Reads the ticket preamble a connection must open with, by `deadline`,
// and not a byte more: what follows is the stream's own.
Result<std::string> ReadTicket(net::TcpStream& stream, Clock::time_point deadline) {
  stream.SetReadDeadline(deadline);
  fvea::ByteReaderOf<net::TcpStream> socket(stream);
  std::array<uint8_t, control::kMaxTicketPreambleSize> buffer{};
  const std::span<uint8_t> bytes(buffer);
  LV_TRY(fvea::ReadFull(socket, bytes.first(control::kTicketHeadSize)));
  LV_ASSIGN_OR_RETURN(size_t length, control::DecodeTicketHead(bytes.first(control::kTicketHeadSize)));
  LV_TRY(fvea::ReadFull(socket, bytes.subspan(control::kTicketHeadSize, length)));
  std::string ticket(buffer.begin() + control::kTicketHeadSize, buffer.begin() + control::kTicketHeadSize + length);
  LV_TRY(control::CheckTicket(ticket));
  stream.SetReadDeadline(std::nullopt);
  return ticket;
}

bool TicketAmong(const std::string& ticket, const std::vector<std::string>& tickets) {
  bool found = false;
  // Every one is compared, each in constant time.
  for (const std::string& valid : tickets) found = SameSecret(ticket, valid) || found;
  return !ticket.empty() && found;
}

}  // namespace

std::vector<net::IpAddress> OwnAddresses() {
  std::vector<net::IpAddress> own;
  auto interfaces = net::ListInterfaces();
  if (!interfaces.ok()) return own;
  for (const net::Interface& interface : *interfaces) {
    for (const net::InterfaceAddress& address : interface.addresses) own.push_back(address.ip);
  }
  return own;
}

bool PushAllowed(const net::IpAddress& allowed_address, const net::IpAddress& from_address,
                 const std::function<std::vector<net::IpAddress>()>& own_addresses) {
  const net::IpAddress allowed = Unmapped(allowed_address);
  const net::IpAddress from = Unmapped(from_address);
  if (allowed == from) return true;
  if (!allowed.IsLoopback() && !from.IsLoopback()) return false;
  const std::vector<net::IpAddress> own = own_addresses();
  const auto this_computer = [&](const net::IpAddress& address) {
    return address.IsLoopback() || IsOwnAddress(address, own);
  };
  return this_computer(allowed) && this_computer(from);
}

namespace {

// Refusals are logged once per kind and address and burst, so that a
// peer repeating itself cannot fill the log.
class RefusalLog {
 public:
  template <typename... Args>
  void Printf(const std::string& key, std::string_view format, const Args&... args) {
    constexpr auto kInterval = std::chrono::seconds(10);
    constexpr size_t kMaxKeys = 1024;
    const Clock::time_point now = Clock::now();
    uint64_t left_out = 0;
    {
      std::lock_guard lock(mu_);
      if (logged_.size() >= kMaxKeys && !logged_.contains(key)) logged_.clear();
      auto [it, fresh] = logged_.try_emplace(key, Logged{now, 0});
      if (!fresh) {
        if (now - it->second.at < kInterval) {
          it->second.left_out++;
          return;
        }
        left_out = it->second.left_out;
        it->second = Logged{now, 0};
      }
    }
    std::string line = Sprintf(format, args...);
    if (left_out > 0) line += Sprintf("（之前還有 %d 則相同的紀錄未列出）", left_out);
    log::Print(line);
  }

 private:
  struct Logged {
    Clock::time_point at;
    uint64_t left_out;
  };
  std::mutex mu_;
  std::map<std::string, Logged> logged_;
};

// One receiver's queue, for the stream port (with its connection) and for
// subscriptions alike.
class Receiver {
 public:
  // The limits are copied: a subscription may outlive the plane.
  Receiver(const MediaOptions& options, std::optional<net::TcpStream> stream, const net::IpAddress& address,
           std::string ticket)
      : limits_{options.queue_bytes, options.queue_packets, options.stall_limit},
        stream_(std::move(stream)),
        address_(address),
        key_(net::AddressKey(address)),
        ticket_(std::move(ticket)) {
    if (stream_) {
      // Each wake-up already gathers what waits into one write, so Nagle's
      // algorithm saves nothing; with it a frame could wait for the
      // receiver's delayed acknowledgement of the frame before (7 to 11 ms,
      // for about one frame in 20 in the fan-out benchmark). A socket
      // that refuses the option still works, only later.
      (void)stream_->SetNoDelay(true);
    }
    MarkProgress(Clock::now());
  }

  bool OnStreamPort() const { return stream_.has_value(); }
  const net::IpAddress& Address() const { return address_; }
  // The computer, as limits per address count it.
  const std::string& Key() const { return key_; }
  const std::string& Ticket() const { return ticket_; }

  // Fills the queue of a receiver that joins: the stream header and the
  // latest configuration; media from the next keyframe on.
  void Join(const Current& current) {
    std::lock_guard lock(mu_);
    if (current.header) {
      Push(current.header);
      sent_header_ = true;
    }
    if (current.video_config) Push(current.video_config);
    if (current.audio_config) Push(current.audio_config);
    waiting_key_ = true;
  }

  // Called by the source's thread, with the route's lock held; `current`
  // already includes `entry` when it is a header or configuration.
  void Offer(const EntryPtr& entry, const Current& current, Clock::time_point now) {
    {
      std::lock_guard lock(mu_);
      const uint64_t pushed_before = pushed_;
      if (ended_) return;
      if (!queue_.empty()) {
        const int64_t idle_since = std::max(last_progress_.load(std::memory_order_relaxed), Ticks(filled_at_));
        if (Ticks(now) - idle_since > limits_.stall_limit.count()) {
          EndLocked(kErrReceiverStalled);
          return;
        }
      }
      if (entry->IsHeader()) {
        // A player reads one header per connection; it reconnects and
        // starts cleanly with the new run.
        if (stream_ && sent_header_) {
          EndLocked(kErrSourceRestarted);
          return;
        }
        Clear();
        Push(entry, now);
        sent_header_ = true;
        waiting_key_ = true;
      } else if (entry->IsConfig()) {
        if (Fits(*entry)) {
          Push(entry, now);
        } else {
          StartOver(current, now);  // which brings this configuration
        }
      } else {
        if (!Fits(*entry)) StartOver(current, now);
        if (waiting_key_) {
          if (!entry->IsKeyframe()) return;
          waiting_key_ = false;
        }
        Push(entry, now);
      }
      if (pushed_ == pushed_before) return;
      const bool audio = !entry->IsHeader() && !entry->IsConfig() && entry->packet.IsAudio();
      // Held while young; the next packet after that, or the end of the
      // source, wakes the writer.
      if (stream_ && audio && queue_.size() < kAudioHoldPackets && now - filled_at_ < kAudioHold) return;
      urgent_ = true;
    }
    cv_.notify_one();
  }

  // Wakes the writer for whatever waits (the source has ended).
  void Flush() {
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) return;
      urgent_ = true;
    }
    cv_.notify_one();
  }

  void End(const Error& why) {
    {
      std::lock_guard lock(mu_);
      EndLocked(why);
    }
  }

  // Waits until the queue holds something and moves all of it to `out`;
  // the reason the receiver ended once it has.
  Error TakeAll(std::deque<EntryPtr>& out) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (ended_) return why_;
      if (queue_.empty()) {
        cv_.wait(lock);
      } else if (urgent_ || Clock::now() >= filled_at_ + kAudioHold) {
        break;
      } else {
        cv_.wait_until(lock, filled_at_ + kAudioHold);
      }
    }
    urgent_ = false;
    out.swap(queue_);
    queue_.clear();
    media_bytes_ = 0;
    MarkProgress(Clock::now());
    return Error();
  }

  Result<EntryPtr> TakeOne(const Context& ctx) {
    CancelRegistration wake = ctx.OnCancel([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ended_ || !queue_.empty() || ctx.Done(); });
    if (ended_) return why_;
    if (ctx.Done()) return ctx.Err();
    EntryPtr entry = std::move(queue_.front());
    queue_.pop_front();
    if (!entry->IsHeader() && !entry->IsConfig()) media_bytes_ -= entry->Cost();
    MarkProgress(Clock::now());
    return entry;
  }

  // The writing side of a stream-port receiver, until it ends.
  Error WriteLoop() {
    std::deque<EntryPtr> batch;
    std::vector<uint8_t> gathered;
    gathered.reserve(kGatherLimit);
    for (;;) {
      batch.clear();
      LV_TRY(TakeAll(batch));
      for (const EntryPtr& entry : batch) {
        if (gathered.size() + entry->wire.size() > kGatherLimit) LV_TRY(Flush(gathered));
        if (entry->wire.size() > kGatherLimit) {
          LV_TRY(Write(entry->wire));
        } else {
          gathered.insert(gathered.end(), entry->wire.begin(), entry->wire.end());
        }
      }
      batch.clear();  // the entries go before the next wait
      LV_TRY(Flush(gathered));
    }
  }

  bool Ended() const {
    std::lock_guard lock(mu_);
    return ended_;
  }

 private:
  bool Fits(const Entry& entry) const {
    if (queue_.size() >= limits_.queue_packets) return false;
    if (entry.IsHeader() || entry.IsConfig()) return true;
    // A first media entry always fits, so that a keyframe larger than the
    // bound still gets through.
    return media_bytes_ == 0 || media_bytes_ + entry.Cost() <= limits_.queue_bytes;
  }

  void Push(const EntryPtr& entry, Clock::time_point now = Clock::now()) {
    if (queue_.empty()) filled_at_ = now;
    ++pushed_;
    if (!entry->IsHeader() && !entry->IsConfig()) media_bytes_ += entry->Cost();
    queue_.push_back(entry);
  }

  void Clear() {
    queue_.clear();
    media_bytes_ = 0;
  }

  // Fallen behind: what waits is dropped and the receiver goes on from the
  // next keyframe, with a header still unsent and the latest configuration.
  void StartOver(const Current& current, Clock::time_point now) {
    EntryPtr header = !queue_.empty() && queue_.front()->IsHeader() ? queue_.front() : nullptr;
    Clear();
    if (header) Push(header, now);
    if (current.video_config) Push(current.video_config, now);
    if (current.audio_config) Push(current.audio_config, now);
    waiting_key_ = true;
  }

  void EndLocked(const Error& why) {
    if (ended_) return;
    ended_ = true;
    why_ = why;
    Clear();
    if (stream_) stream_->Close();
    cv_.notify_all();
  }

  void MarkProgress(Clock::time_point now) { last_progress_.store(Ticks(now), std::memory_order_relaxed); }

  Error Flush(std::vector<uint8_t>& gathered) {
    if (gathered.empty()) return Error();
    Error err = Write(gathered);
    gathered.clear();
    return err;
  }

  Error Write(std::span<const uint8_t> data) {
    while (!data.empty()) {
      const size_t n = std::min(data.size(), kWriteChunk);
      const Clock::time_point now = Clock::now();
      stream_->SetWriteDeadline(now + limits_.stall_limit);
      if (Error err = stream_->WriteAll(data.first(n))) {
        std::lock_guard lock(mu_);
        EndLocked(Is(err, net::kErrTimeout) ? kErrReceiverStalled : err);
        return why_;
      }
      MarkProgress(Clock::now());
      data = data.subspan(n);
    }
    return Error();
  }

  struct Limits {
    size_t queue_bytes;
    size_t queue_packets;
    Clock::duration stall_limit;
  };
  const Limits limits_;
  std::optional<net::TcpStream> stream_;
  const net::IpAddress address_;
  const std::string key_;
  const std::string ticket_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<EntryPtr> queue_;
  size_t media_bytes_ = 0;
  uint64_t pushed_ = 0;
  bool sent_header_ = false;
  bool waiting_key_ = true;
  bool urgent_ = false;  // something waits that should not wait for a timer
  bool ended_ = false;
  Error why_;
  Clock::time_point filled_at_;
  // When the consumer last took or wrote something; read by the source's
  // thread without the receiver's lock while a write is under way.
  std::atomic<int64_t> last_progress_{0};
};

// One connection on the ingest port.
struct Pusher {
  explicit Pusher(net::TcpStream s)
      : stream(std::move(s)), address(stream.RemoteEndpoint().ip), key(net::AddressKey(address)) {}

  void SendControl(fvea::ControlMessage message) {
    std::lock_guard lock(write_mu);
    stream.SetWriteDeadline(Clock::now() + kControlWriteTimeout);
    fvea::ByteWriterOf out(stream);
    (void)fvea::WriteControl(out, message);  // a broken source ends on its reading side
  }

  net::TcpStream stream;
  const net::IpAddress address;
  const std::string key;
  // Set once by its own thread before it may claim the route.
  std::string ticket;
  std::mutex write_mu;
};

// A stream-port connection that has not shown its ticket yet.
struct Unticketed {
  Unticketed(net::TcpStream s, uint64_t n)
      : stream(std::move(s)), address(stream.RemoteEndpoint().ip), key(net::AddressKey(address)), number(n) {}
  net::TcpStream stream;
  const net::IpAddress address;
  const std::string key;
  const uint64_t number;  // in the order of arrival
};

class Route {
 public:
  Route(std::string id, const MediaOptions& options, RefusalLog& refusals, net::TcpListener ingest,
        net::TcpListener stream)
      : id_(std::move(id)),
        options_(options),
        refusals_(refusals),
        ingest_(std::move(ingest)),
        stream_(std::move(stream)),
        ports_{ingest_.LocalEndpoint().port, stream_.LocalEndpoint().port} {}

  ~Route() { Shutdown(); }

  void Start() {
    ingest_thread_ = std::thread([this] { AcceptIngest(); });
    stream_thread_ = std::thread([this] { AcceptStream(); });
  }

  const RoutePorts& Ports() const { return ports_; }

  void AllowSource(const std::string& address, const std::string& ticket) {
    std::lock_guard lock(mu_);
    allowed_ = ParseAllowed(address);
    source_ticket_ = ticket;
    if (source_ && !AllowedLocked(*source_)) source_->stream.Close();
    for (const auto& pusher : pending_) {
      if (!AllowedLocked(pusher->address) || (!pusher->ticket.empty() && !TicketLocked(*pusher))) {
        pusher->stream.Close();
      }
    }
    source_freed_.notify_all();
  }

  void SetReceiverTickets(std::vector<std::string> tickets) {
    std::lock_guard lock(mu_);
    receiver_tickets_ = std::move(tickets);
    for (const auto& receiver : receivers_) {
      if (!TicketAmong(receiver->Ticket(), receiver_tickets_)) receiver->End(kErrTicketWithdrawn);
    }
  }

  MediaStats Stats() {
    MediaStats stats;
    std::lock_guard lock(mu_);
    stats.source_connected = source_ != nullptr;
    PruneRateLocked(Clock::now());
    stats.bitrate = rate_bytes_ * 8 * std::chrono::nanoseconds(1s).count() /
                    std::chrono::duration_cast<std::chrono::nanoseconds>(kRateWindow).count();
    for (const auto& receiver : receivers_) {
      if (receiver->Ended()) continue;
      if (receiver->OnStreamPort()) {
        stats.receiver_addresses.push_back(receiver->Address().ToString());
      } else {
        stats.subscribers++;
      }
    }
    return stats;
  }

  Result<std::shared_ptr<Receiver>> AddSubscriber(const std::string& ticket, const net::IpAddress& from) {
    auto receiver = std::make_shared<Receiver>(options_, std::nullopt, from, ticket);
    {
      std::lock_guard lock(mu_);
      if (closed_) return kErrNoMediaRoute;
      if (!TicketAmong(ticket, receiver_tickets_)) return kErrBadTicket;
      if (Error err = RoomLocked(*receiver)) return err;
      receiver->Join(current_);
      receivers_.push_back(receiver);
    }
    RequestKeyframe();
    return receiver;
  }

  void Remove(const std::shared_ptr<Receiver>& receiver) {
    std::lock_guard lock(mu_);
    std::erase(receivers_, receiver);
  }

  // Ends everything of the route and waits for its threads.
  void Shutdown() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      if (source_) source_->stream.Close();
      for (const auto& pusher : pending_) pusher->stream.Close();
      for (const auto& waiting : unticketed_) waiting->stream.Close();
      for (const auto& receiver : receivers_) receiver->End(kErrRouteClosed);
      source_freed_.notify_all();
    }
    ingest_.Close();
    stream_.Close();
    if (ingest_thread_.joinable()) ingest_thread_.join();
    if (stream_thread_.joinable()) stream_thread_.join();
    std::vector<Worker> workers;
    {
      std::lock_guard lock(mu_);
      workers.swap(workers_);
    }
    for (Worker& worker : workers) worker.thread.join();
  }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  bool AllowedLocked(const net::IpAddress& address) const {
    return allowed_ && PushAllowed(*allowed_, address, options_.own_addresses ? options_.own_addresses : OwnAddresses);
  }
  bool TicketLocked(const Pusher& pusher) const {
    return !source_ticket_.empty() && SameSecret(pusher.ticket, source_ticket_);
  }
  bool AllowedLocked(const Pusher& pusher) const { return AllowedLocked(pusher.address) && TicketLocked(pusher); }

  // Why one more receiver like `receiver` does not fit, or nothing.
  Error RoomLocked(const Receiver& receiver) const {
    if (receivers_.size() >= options_.max_receivers) return kErrTooManyReceivers;
    size_t same_computer = 0;
    size_t same_ticket = 0;
    for (const auto& other : receivers_) {
      if (other->Key() == receiver.Key()) same_computer++;
      if (other->OnStreamPort() && other->Ticket() == receiver.Ticket()) same_ticket++;
    }
    if (same_computer >= options_.max_receivers_per_address) return kErrTooManyReceivers;
    if (receiver.OnStreamPort() && same_ticket >= options_.max_receivers_per_ticket) return kErrTooManyReceivers;
    return Error();
  }

  // Counts `key` in a map of connections per computer, or takes it out.
  static void CountIn(std::map<std::string, size_t>& by_key, const std::string& key) { by_key[key]++; }
  static void CountOut(std::map<std::string, size_t>& by_key, const std::string& key) {
    auto it = by_key.find(key);
    if (it != by_key.end() && --it->second == 0) by_key.erase(it);
  }

  // Joins the threads that have ended. Called with mu_ held; a thread
  // marks itself done only after its last use of the lock.
  void ReapLocked() {
    std::erase_if(workers_, [](Worker& worker) {
      if (!worker.done->load()) return false;
      worker.thread.join();
      return true;
    });
  }

  template <class Fn>
  void SpawnLocked(Fn fn) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back(Worker{std::thread([fn = std::move(fn), done] {
                                fn();
                                done->store(true);
                              }),
                              done});
  }

  // Waits a little before accepting again after a failure that is not the
  // listener's end (out of descriptors, say).
  bool PauseAfterAcceptError() {
    std::unique_lock lock(mu_);
    return !source_freed_.wait_for(lock, kAcceptRetry, [&] { return closed_; });
  }

  void AcceptIngest() {
    for (;;) {
      auto accepted = ingest_.Accept();
      if (!accepted.ok()) {
        if (Is(accepted.error(), net::kErrClosed) || !PauseAfterAcceptError()) return;
        continue;
      }
      auto pusher = std::make_shared<Pusher>(std::move(accepted).value());
      const std::string address = pusher->address.ToString();
      std::lock_guard lock(mu_);
      ReapLocked();
      if (closed_) return;
      if (!AllowedLocked(pusher->address) || source_ticket_.empty()) {
        pusher->stream.Close();
        refusals_.Printf("ingest-other " + id_ + " " + address, "廣播 %s：拒絕來自 %s 的推流（不是這條廣播的來源）",
                         Printable(id_), address);
        continue;
      }
      const auto from_computer = pending_by_address_.find(pusher->key);
      if (pending_.size() >= options_.max_pending ||
          (from_computer != pending_by_address_.end() && from_computer->second >= options_.max_pending_per_address)) {
        pusher->stream.Close();
        refusals_.Printf("ingest-many " + id_ + " " + address, "廣播 %s：來自 %s 的推流連線太多，已拒絕",
                         Printable(id_), address);
        continue;
      }
      pending_.insert(pusher);
      CountIn(pending_by_address_, pusher->key);
      SpawnLocked([this, pusher] { ServeIngest(pusher); });
    }
  }

  void AcceptStream() {
    for (;;) {
      auto accepted = stream_.Accept();
      if (!accepted.ok()) {
        if (Is(accepted.error(), net::kErrClosed) || !PauseAfterAcceptError()) return;
        continue;
      }
      auto waiting = std::make_shared<Unticketed>(std::move(accepted).value(), ++arrivals_);
      std::lock_guard lock(mu_);
      ReapLocked();
      if (closed_) return;
      const auto from_computer = unticketed_by_address_.find(waiting->key);
      const size_t mine = from_computer == unticketed_by_address_.end() ? 0 : from_computer->second;
      if (mine >= options_.max_unticketed_per_address ||
          (unticketed_.size() >= options_.max_unticketed && !EvictUnticketedLocked(mine))) {
        waiting->stream.Close();
        refusals_.Printf("unticketed " + id_ + " " + waiting->key, "廣播 %s：來自 %s 尚未出示票券的連線太多，已拒絕",
                         Printable(id_), waiting->address.ToString());
        continue;
      }
      unticketed_.insert(waiting);
      CountIn(unticketed_by_address_, waiting->key);
      SpawnLocked([this, waiting] { AdmitReceiver(waiting); });
    }
  }

  // Makes room for a connection from a computer with `mine` connections
  // that have not shown a ticket: the oldest of the computer with the
  // most goes, when that is more than `mine` + 1. Silent connections from
  // a few computers thus never keep out one that shows its ticket at once.
  bool EvictUnticketedLocked(size_t mine) {
    std::string heaviest;
    size_t most = 0;
    for (const auto& [key, count] : unticketed_by_address_) {
      if (count > most) {
        heaviest = key;
        most = count;
      }
    }
    if (most <= mine + 1) return false;
    std::shared_ptr<Unticketed> oldest;
    for (const auto& waiting : unticketed_) {
      if (waiting->key == heaviest && (!oldest || waiting->number < oldest->number)) oldest = waiting;
    }
    if (!oldest) return false;
    unticketed_.erase(oldest);
    CountOut(unticketed_by_address_, oldest->key);
    oldest->stream.Close();
    return true;
  }

  // Reads a stream-port connection's ticket; with a valid one and room
  // for it, the connection becomes a receiver and is served.
  void AdmitReceiver(const std::shared_ptr<Unticketed>& waiting) {
    const std::string address = waiting->address.ToString();
    auto ticket = ReadTicket(waiting->stream, Clock::now() + options_.ticket_timeout);
    std::shared_ptr<Receiver> receiver;
    Error refused;
    {
      std::lock_guard lock(mu_);
      const bool evicted = unticketed_.erase(waiting) == 0;
      if (!evicted) CountOut(unticketed_by_address_, waiting->key);
      if (closed_ || evicted) {
        refused = kErrRouteClosed;  // nothing to log: the route or a newcomer ended it
      } else if (!ticket.ok()) {
        refused = ticket.error();
      } else if (!TicketAmong(*ticket, receiver_tickets_)) {
        refused = kErrBadTicket;
      } else {
        receiver = std::make_shared<Receiver>(options_, std::move(waiting->stream), waiting->address, *ticket);
        refused = RoomLocked(*receiver);
        if (!refused) {
          receiver->Join(current_);
          receivers_.push_back(receiver);
        }
      }
    }
    if (refused) {
      if (receiver) receiver->End(refused);
      waiting->stream.Close();
      if (!Is(refused, kErrRouteClosed) && !Is(refused, net::kErrClosed)) {
        refusals_.Printf("receiver " + id_ + " " + waiting->key, "廣播 %s：拒絕 %s 的接收連線：%v", Printable(id_),
                         address, refused);
      }
      return;
    }
    ServeReceiver(receiver);
  }

  void ServeReceiver(const std::shared_ptr<Receiver>& receiver) {
    RequestKeyframe();
    Error end = receiver->WriteLoop();
    if (Is(end, kErrReceiverStalled)) {
      const std::string address = receiver->Address().ToString();
      refusals_.Printf("stalled " + id_ + " " + address, "廣播 %s：接收端 %s 太久沒有讀取，已中斷", Printable(id_),
                       address);
    }
    Remove(receiver);
  }

  void ServeIngest(const std::shared_ptr<Pusher>& pusher) {
    const std::string address = pusher->address.ToString();
    ScopeGuard unlist = [&] {
      std::lock_guard lock(mu_);
      if (pending_.erase(pusher) > 0) CountOut(pending_by_address_, pusher->key);
      pusher->stream.Close();
    };
    auto ticket = ReadTicket(pusher->stream, Clock::now() + options_.ticket_timeout);
    {
      std::lock_guard lock(mu_);
      if (ticket.ok()) pusher->ticket = *ticket;
      if (!ticket.ok() || !TicketLocked(*pusher)) {
        if (!closed_) {
          refusals_.Printf("ingest-ticket " + id_ + " " + address, "廣播 %s：拒絕 %s 的推流：%v", Printable(id_),
                           address, ticket.ok() ? kErrBadTicket : ticket.error());
        }
        return;
      }
    }
    fvea::ByteReaderOf socket(pusher->stream);
    fvea::BufferedReader in(socket, kIngestBuffer);
    pusher->stream.SetReadDeadline(Clock::now() + options_.header_timeout);
    auto header = ingest::ReadHeader(in);
    if (!header.ok()) {
      if (!Is(header.error(), net::kErrClosed)) {
        refusals_.Printf("ingest-header " + id_ + " " + address, "廣播 %s：拒絕 %s 的推流：%v", Printable(id_), address,
                         header.error());
      }
      return;
    }
    if (!Claim(pusher, *header)) {
      refusals_.Printf("ingest-second " + id_ + " " + address, "廣播 %s：已經有來源在推流，拒絕 %s 的第二個推流",
                       Printable(id_), address);
      return;
    }
    log::Printf("廣播 %s：來源 %s 已連上（%dx%d，%d fps）", Printable(id_), address, header->width, header->height,
                header->fps);
    Error end = Pump(*pusher, in);
    {
      std::lock_guard lock(mu_);
      if (source_ == pusher) {
        source_ = nullptr;
        current_ = Current{};
        for (const auto& receiver : receivers_) receiver->Flush();
        source_freed_.notify_all();
      }
    }
    if (Is(end, kErrEndOfStream)) {
      log::Printf("廣播 %s：來源 %s 已結束推流", Printable(id_), address);
    } else {
      log::Printf("廣播 %s：來源 %s 已中斷（%v）", Printable(id_), address, end);
    }
  }

  // Makes `pusher` the route's source once the one before it has gone
  // (waiting a little for that), and starts the new run.
  bool Claim(const std::shared_ptr<Pusher>& pusher, const fvea::StreamHeader& header) {
    std::unique_lock lock(mu_);
    source_freed_.wait_for(lock, options_.source_grace,
                           [&] { return closed_ || !AllowedLocked(*pusher) || source_ == nullptr; });
    if (closed_ || !AllowedLocked(*pusher) || source_ != nullptr) return false;
    if (pending_.erase(pusher) > 0) CountOut(pending_by_address_, pusher->key);
    source_ = pusher;
    keyframe_requested_ = false;
    current_ = Current{HeaderEntry(header), nullptr, nullptr};
    const Clock::time_point now = Clock::now();
    for (const auto& receiver : receivers_) receiver->Offer(current_.header, current_, now);
    return true;
  }

  // Reads the source's packets and hands them out until the stream ends.
  Error Pump(Pusher& pusher, fvea::BufferedReader& in) {
    fvea::Reader reader(in);
    for (;;) {
      pusher.stream.SetReadDeadline(Clock::now() + options_.source_timeout);
      auto packet = reader.ReadPacket();
      if (!packet.ok()) return packet.error();
      if (packet->IsMeta() || packet->IsLink()) continue;
      LV_TRY(ingest::CheckPacket(*packet));
      if (!Fanout(pusher, PacketEntry(*packet))) return kErrNoLongerSource;
    }
  }

  bool Fanout(const Pusher& pusher, const EntryPtr& entry) {
    const Clock::time_point now = Clock::now();
    std::lock_guard lock(mu_);
    if (source_.get() != &pusher) return false;
    rate_.emplace_back(now, entry->packet.data.size());
    rate_bytes_ += entry->packet.data.size();
    PruneRateLocked(now);
    if (entry->IsConfig()) {
      (entry->packet.IsAudio() ? current_.audio_config : current_.video_config) = entry;
    } else if (entry->IsKeyframe()) {
      keyframe_requested_ = false;
    }
    for (const auto& receiver : receivers_) receiver->Offer(entry, current_, now);
    return true;
  }

  void PruneRateLocked(Clock::time_point now) {
    while (!rate_.empty() && now - rate_.front().first > kRateWindow) {
      rate_bytes_ -= rate_.front().second;
      rate_.pop_front();
    }
  }

  // Asks the source for a keyframe, so that a receiver that joins starts
  // soon; requests are spaced, since each one costs the stream a large
  // picture.
  void RequestKeyframe() {
    std::shared_ptr<Pusher> source;
    {
      std::lock_guard lock(mu_);
      if (!source_) return;
      const Clock::time_point now = Clock::now();
      if (now - keyframe_requested_at_ < kKeyframeRequestInterval) return;
      if (keyframe_requested_ && now - keyframe_requested_at_ < kKeyframeRequestPatience) return;
      keyframe_requested_ = true;
      keyframe_requested_at_ = now;
      source = source_;
    }
    source->SendControl(fvea::ControlMessage{fvea::kControlRequestIdr, 1});
  }

  const std::string id_;
  const MediaOptions& options_;
  RefusalLog& refusals_;
  net::TcpListener ingest_;
  net::TcpListener stream_;
  const RoutePorts ports_;
  std::thread ingest_thread_;
  std::thread stream_thread_;

  std::mutex mu_;
  // Signalled when the source goes, the allowed address changes or the
  // route closes.
  std::condition_variable source_freed_;
  bool closed_ = false;
  std::optional<net::IpAddress> allowed_;
  std::string source_ticket_;
  std::vector<std::string> receiver_tickets_;
  std::shared_ptr<Pusher> source_;
  // Connections counted per computer (net::AddressKey).
  std::set<std::shared_ptr<Pusher>> pending_;
  std::map<std::string, size_t> pending_by_address_;
  std::set<std::shared_ptr<Unticketed>> unticketed_;
  uint64_t arrivals_ = 0;  // of the accepting thread only
  std::map<std::string, size_t> unticketed_by_address_;
  std::vector<std::shared_ptr<Receiver>> receivers_;
  Current current_;
  bool keyframe_requested_ = false;
  Clock::time_point keyframe_requested_at_;
  std::deque<std::pair<Clock::time_point, size_t>> rate_;
  int64_t rate_bytes_ = 0;
  std::vector<Worker> workers_;
};

class Subscription final : public MediaSubscription {
 public:
  Subscription(std::shared_ptr<Receiver> receiver, std::weak_ptr<Route> route)
      : receiver_(std::move(receiver)), route_(std::move(route)) {}

  ~Subscription() override {
    receiver_->End(kErrRouteClosed);
    if (auto route = route_.lock()) route->Remove(receiver_);
  }

  Result<MediaItem> Next(const Context& ctx) override {
    LV_ASSIGN_OR_RETURN(EntryPtr entry, receiver_->TakeOne(ctx));
    MediaItem item;
    item.header = entry->header;
    if (!entry->header) item.packet = entry->packet;
    return item;
  }

 private:
  std::shared_ptr<Receiver> receiver_;
  std::weak_ptr<Route> route_;
};

class Plane final : public MediaPlane {
 public:
  explicit Plane(MediaOptions options) : options_(std::move(options)) {}

  ~Plane() override {
    std::map<std::string, std::shared_ptr<Route>> routes;
    {
      std::lock_guard lock(mu_);
      routes.swap(routes_);
    }
    for (auto& [id, route] : routes) route->Shutdown();
  }

  Result<RoutePorts> Open(const std::string& route_id, RoutePorts preferred) override {
    std::lock_guard lock(mu_);
    if (auto it = routes_.find(route_id); it != routes_.end()) return it->second->Ports();
    std::set<uint16_t> taken;
    for (const auto& [id, route] : routes_) {
      taken.insert(route->Ports().ingest);
      taken.insert(route->Ports().stream);
    }
    LV_ASSIGN_OR_RETURN(net::TcpListener ingest, ListenInRange(preferred.ingest, taken));
    taken.insert(ingest.LocalEndpoint().port);
    LV_ASSIGN_OR_RETURN(net::TcpListener stream, ListenInRange(preferred.stream, taken));
    auto route = std::make_shared<Route>(route_id, options_, refusals_, std::move(ingest), std::move(stream));
    route->Start();
    routes_[route_id] = route;
    return route->Ports();
  }

  void AllowSource(const std::string& route_id, const std::string& address, const std::string& ticket) override {
    if (auto route = Find(route_id)) route->AllowSource(address, ticket);
  }

  void SetReceiverTickets(const std::string& route_id, std::vector<std::string> tickets) override {
    if (auto route = Find(route_id)) route->SetReceiverTickets(std::move(tickets));
  }

  void Close(const std::string& route_id) override {
    std::shared_ptr<Route> route;
    {
      std::lock_guard lock(mu_);
      auto it = routes_.find(route_id);
      if (it == routes_.end()) return;
      route = std::move(it->second);
      routes_.erase(it);
    }
    route->Shutdown();
  }

  MediaStats Stats(const std::string& route_id) override {
    if (auto route = Find(route_id)) return route->Stats();
    return MediaStats{};
  }

  Result<std::unique_ptr<MediaSubscription>> Subscribe(const std::string& route_id, const std::string& ticket,
                                                       const net::IpAddress& from) override {
    auto route = Find(route_id);
    if (!route) return kErrNoMediaRoute;
    LV_ASSIGN_OR_RETURN(std::shared_ptr<Receiver> receiver, route->AddSubscriber(ticket, from));
    return std::unique_ptr<MediaSubscription>(std::make_unique<Subscription>(std::move(receiver), route));
  }

 private:
  std::shared_ptr<Route> Find(const std::string& route_id) {
    std::lock_guard lock(mu_);
    auto it = routes_.find(route_id);
    return it == routes_.end() ? nullptr : it->second;
  }

  // A listener on `preferred` when it is in the range and free, else on
  // the first free port of the range.
  Result<net::TcpListener> ListenInRange(uint16_t preferred, const std::set<uint16_t>& taken) {
    const PortRange& range = options_.ports;
    std::vector<uint16_t> candidates;
    if (preferred >= range.first && preferred <= range.last && !taken.contains(preferred)) {
      candidates.push_back(preferred);
    }
    for (uint32_t port = range.first; port <= range.last; ++port) {
      if (port != preferred && !taken.contains(static_cast<uint16_t>(port))) {
        candidates.push_back(static_cast<uint16_t>(port));
      }
    }
    Error last = Errorf("埠範圍 %d-%d 沒有空的埠", range.first, range.last);
    for (uint16_t port : candidates) {
      auto listener = net::TcpListener::Listen(net::JoinHostPort(options_.bind_host, std::to_string(port)));
      if (listener.ok()) return listener;
      // Busy, or kept from us (Windows reserves ranges): the next one.
      last = listener.error();
    }
    return Errorf("廣播的埠開不了：%w", last);
  }

  const MediaOptions options_;
  RefusalLog refusals_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Route>> routes_;
};

}  // namespace

namespace ingest {

Result<fvea::StreamHeader> ReadHeader(fvea::ByteReader& in) {
  LV_ASSIGN_OR_RETURN(fvea::StreamHeader header, fvea::ReadStreamHeader(in));
  if (header.width == 0 || header.height == 0 || header.width > kMaxPictureSide || header.height > kMaxPictureSide ||
      header.fps > kMaxFps) {
    return Errorf("串流表頭不合理（%dx%d，%d fps）", header.width, header.height, header.fps);
  }
  return header;
}

Error CheckPacket(const fvea::PacketView& packet) {
  const size_t size = packet.data.size();
  if (packet.IsConfig() && size > kMaxConfigPayload) return Errorf("設定封包太大（%d bytes）", size);
  if (packet.IsAudio() && size > kMaxAudioPayload) return Errorf("音訊封包太大（%d bytes）", size);
  return Error();
}

}  // namespace ingest

Result<std::unique_ptr<MediaPlane>> NewMediaPlane(MediaOptions options) {
  if (options.ports.first == 0 || options.ports.first > options.ports.last) {
    return Errorf("廣播的埠範圍不對：%d-%d", options.ports.first, options.ports.last);
  }
  if (options.queue_packets < 4) options.queue_packets = 4;
  return std::unique_ptr<MediaPlane>(new Plane(std::move(options)));
}

}  // namespace lv::hub
