// The agent's assignments: the source pipeline and the player that carry
// out what the hub asked, restarted when they fail and never acting on an
// assignment that has meanwhile been replaced. Lock order and the rule that
// `mu_` is never held across a start, a stop or a wait are in agent.h.

#include <algorithm>
#include <climits>

#include "base/log.h"
#include "base/text.h"
#include "node/agent.h"

namespace lv::node {

namespace {

// Done when either of two contexts is: the agent's tasks wait on the run
// token and on the agent's own life.
class EitherContext {
 public:
  EitherContext(const Context& a, const Context& b) : source_(a), link_(b.OnCancel([this] { source_.Cancel(); })) {}
  const Context& context() const { return source_.context(); }

 private:
  CancelSource source_;
  CancelRegistration link_;
};

// Numbers from the hub fit the encoder's options whatever they are.
int ClampToInt(int64_t value) { return static_cast<int>(std::clamp<int64_t>(value, INT_MIN, INT_MAX)); }

// A URL query component: letters, digits and "-_.~" stay, a space becomes
// "+", every other byte is percent-encoded.
std::string QueryEscape(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

// Where a receiver plays: the chosen display, or the first one that is not
// the primary (in a classroom usually the projector), else the first; the
// note tells the viewer when the chosen one is gone.
struct DisplayChoice {
  std::optional<control::Display> display;
  std::string note;
};

DisplayChoice ChooseDisplay(const control::OutputSel& output, const std::vector<control::Display>& displays) {
  DisplayChoice choice;
  if (output.mode == control::kPlayAudio) return choice;
  if (!output.display.empty()) {
    for (const control::Display& d : displays) {
      if (d.id == output.display) {
        choice.display = d;
        return choice;
      }
    }
  }
  auto secondary = std::find_if(displays.begin(), displays.end(), [](const control::Display& d) { return !d.primary; });
  if (secondary != displays.end()) {
    choice.display = *secondary;
  } else if (!displays.empty()) {
    choice.display = displays.front();
  }
  if (!output.display.empty()) {
    choice.note = Sprintf("指定的 %s 現在不在，改播在其他螢幕",
                          output.display_name.empty() ? output.display : output.display_name);
  }
  return choice;
}

}  // namespace

// ---- Tasks ----

void Agent::Spawn(std::function<void()> work) {
  std::lock_guard lock(tasks_mu_);
  if (life_.context().Done()) return;
  // Finished tasks are reaped here, so the list stays as long as the tasks
  // that still run.
  std::erase_if(tasks_, [](Task& task) {
    if (!task.finished->load()) return false;
    task.thread.join();
    return true;
  });
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // What the work holds (a pipeline, say) is released before the task
  // counts as finished, so that reaping it never waits for a destructor.
  tasks_.push_back({std::thread([work = std::move(work), finished]() mutable {
                      work();
                      work = nullptr;
                      finished->store(true);
                    }),
                    finished});
}

void Agent::JoinTasks() {
  // A task may start another (a retry that works starts a supervisor), so
  // the list is taken until it stays empty.
  for (;;) {
    std::vector<Task> tasks;
    {
      std::lock_guard lock(tasks_mu_);
      tasks.swap(tasks_);
    }
    if (tasks.empty()) return;
    for (Task& task : tasks) task.thread.join();
  }
}

bool Agent::TaskWait(const Context& ctx, Clock::duration span) {
  EitherContext either(ctx, life_.context());
  return env_.clock.wait_until(either.context(), env_.clock.now() + span);
}

// ---- Source side ----

void Agent::HandleSource(const Context& ctx, const control::Msg& msg) {
  uint64_t generation;
  {
    std::lock_guard lock(mu_);
    Assignment next = assign_;
    next.on = true;
    next.route_id = msg.route_id;
    next.mode = msg.mode;
    next.addr = msg.addr;
    next.port = msg.port;
    next.ticket = msg.ticket;
    // Without a selection the previous inputs stay.
    if (msg.select) {
      next.video = msg.select->video;
      next.audio = msg.select->audio;
    }
    if (next != assign_) ++assign_generation_;
    assign_ = std::move(next);
    generation = assign_generation_;
  }
  if (Error err = EnsureSource(ctx, generation)) {
    std::string note = Sprintf("供流啟動失敗：%v", err);
    hub_log_.Print(Printable(note));
    Report(std::move(note));
  }
}

void Agent::HandleInputs(const Context& ctx, const control::InputSel& select) {
  bool changed;
  bool on;
  uint64_t generation;
  {
    std::lock_guard lock(mu_);
    changed = select.video != assign_.video || select.audio != assign_.audio;
    assign_.video = select.video;
    assign_.audio = select.audio;
    if (changed) ++assign_generation_;
    generation = assign_generation_;
    on = assign_.on;
  }
  hub_log_.Print(Sprintf("改用輸入：視訊 %s／音訊 %s", Printable(select.video), Printable(select.audio)));
  if (!changed || !on) return;
  if (Error err = EnsureSource(ctx, generation)) Report(Sprintf("換輸入之後起不來：%v", err));
}

void Agent::ApplySettings(const Context& ctx, const control::Settings& settings) {
  Options next;
  next.fps = settings.fps > 0 ? ClampToInt(settings.fps) : 30;
  next.bitrate = settings.bitrate > 0 ? ClampToInt(settings.bitrate) : 6000000;
  // Zero keeps the input's own size.
  next.width = std::max(0, ClampToInt(settings.width));
  next.height = std::max(0, ClampToInt(settings.height));
  bool changed;
  bool on;
  uint64_t generation;
  {
    std::lock_guard lock(mu_);
    changed = next != opt_;
    opt_ = next;
    on = assign_.on;
    if (changed && on) ++assign_generation_;
    generation = assign_generation_;
  }
  // Unassigned, the options wait for the next start.
  if (!changed || !on) return;
  log::Print("畫質設定變了，重啟供流管線");
  if (Error err = EnsureSource(ctx, generation)) Report(Sprintf("套用畫質設定後起不來：%v", err));
}

bool Agent::AssignmentCurrentLocked(const Assignment& copy, uint64_t generation) const {
  return assign_.on && assign_generation_ == generation && assign_ == copy;
}

Error Agent::EnsureSource(const Context& ctx, uint64_t generation) {
  std::lock_guard op(source_op_);
  {
    std::lock_guard lock(mu_);
    const bool wanted = assign_.on && generation == assign_generation_;
    // A dead pipeline of this generation is its supervisor's business.
    const bool present = source_ && source_generation_ == generation;
    if (!wanted || present) return Error();
  }
  Error err = StartSourceLocked(ctx);
  if (err) ScheduleSourceRetry(ctx, generation);
  return err;
}

Error Agent::StartSourceLocked(const Context& ctx) {
  Assignment wanted;
  uint64_t generation;
  std::vector<Input> inputs;
  Options options;
  std::shared_ptr<SourcePipeline> old;
  {
    std::lock_guard lock(mu_);
    wanted = assign_;
    generation = assign_generation_;
    inputs = inputs_;
    options = opt_;
    old = std::move(source_);
    source_.reset();
    source_generation_ = 0;
  }
  if (old) old->Stop();
  {
    std::lock_guard lock(mu_);
    if (!AssignmentCurrentLocked(wanted, generation)) return Error();
  }
  if (ffmpeg_.empty()) return NewError("這台沒有 ffmpeg，不能當來源");
  if (wanted.mode != control::kIngestPush) return Errorf("這個版本只支援 push 模式，Hub 卻要求 %q", wanted.mode);
  if (!env_.new_source) return NewError("這個版本沒有供流管線");

  std::shared_ptr<SourcePipeline> source = env_.new_source(SourceSpec{
      .ffmpeg = ffmpeg_,
      .cap = cap_,
      .target = HostPort(wanted.addr, ClampToInt(wanted.port)),
      .video_id = wanted.video,
      .audio_id = wanted.audio,
      .options = options,
      .ticket = wanted.ticket,
  });
  if (!source) return NewError("這個版本沒有供流管線");
  if (Error err = source->Start(ctx, inputs)) {
    source->Stop();
    std::lock_guard lock(mu_);
    // A start for an assignment that was replaced meanwhile fails silently.
    return AssignmentCurrentLocked(wanted, generation) ? err : Error();
  }
  bool current;
  {
    std::lock_guard lock(mu_);
    current = AssignmentCurrentLocked(wanted, generation);
    if (current) {
      source_ = source;
      source_generation_ = generation;
      if (retry_generation_ == generation) retry_generation_ = 0;
    }
  }
  if (!current) {
    source->Stop();
    return Error();
  }
  Report("");
  Spawn([this, ctx, source, generation] { Supervise(ctx, source, generation); });
  return Error();
}

void Agent::ScheduleSourceRetry(const Context& ctx, uint64_t generation) {
  {
    std::lock_guard lock(mu_);
    if (!assign_.on || assign_generation_ != generation || retry_generation_ == generation) return;
    retry_generation_ = generation;
  }
  Spawn([this, ctx, generation] { RetrySourceGeneration(ctx, generation); });
}

void Agent::RetrySourceGeneration(const Context& ctx, uint64_t generation) {
  while (!TaskWait(ctx, env_.timings.source_retry_interval)) {
    auto [attempted, err] = RestartSourceGeneration(ctx, generation, nullptr);
    if (!attempted || !err) break;
    Report(err.message());
  }
  std::lock_guard lock(mu_);
  if (retry_generation_ == generation) retry_generation_ = 0;
}

std::pair<bool, Error> Agent::RestartSourceGeneration(const Context& ctx, uint64_t generation,
                                                      const std::shared_ptr<SourcePipeline>& expected) {
  std::lock_guard op(source_op_);
  {
    std::lock_guard lock(mu_);
    if (!assign_.on || assign_generation_ != generation || source_ != expected) return {false, Error()};
  }
  return {true, StartSourceLocked(ctx)};
}

void Agent::Supervise(const Context& ctx, std::shared_ptr<SourcePipeline> source, uint64_t generation) {
  {
    EitherContext either(ctx, life_.context());
    if (!source->WaitDone(either.context())) return;
  }
  // Whether this supervisor is still in charge: the pipeline it watches (none
  // once a restart of it failed) is the current one, for this generation.
  auto in_charge = [&] {
    std::lock_guard lock(mu_);
    return source_ == source && assign_.on && assign_generation_ == generation;
  };
  while (!ctx.Done() && !life_.context().Done()) {
    if (!in_charge()) return;
    if (source) {
      if (Error err = source->Err()) Report(err.message());
    }
    if (TaskWait(ctx, env_.timings.source_restart_interval)) return;
    std::string video;
    std::vector<Input> inputs;
    {
      std::lock_guard lock(mu_);
      if (source_ != source || !assign_.on || assign_generation_ != generation) return;
      video = assign_.video;
      inputs = inputs_;
    }
    const bool listed = std::any_of(inputs.begin(), inputs.end(), [&](const Input& in) { return in.id == video; });
    if (!video.empty() && !listed) {
      // A screen that was unplugged comes back when the projection starts
      // again; starting FFmpeg without it would only fail.
      Report(Sprintf("等待輸入 %s 出現（投影開始時會自動接上）", video));
      continue;
    }
    auto [attempted, err] = RestartSourceGeneration(ctx, generation, source);
    // A new pipeline has a supervisor of its own.
    if (!attempted || !err) return;
    Report(err.message());
    source.reset();
  }
}

void Agent::StopSource(std::string_view route) {
  std::lock_guard op(source_op_);
  std::shared_ptr<SourcePipeline> old;
  {
    std::lock_guard lock(mu_);
    if (!route.empty() && !(assign_.on && assign_.route_id == route)) return;
    old = std::move(source_);
    source_.reset();
    source_generation_ = 0;
    retry_generation_ = 0;
    // The other fields stay, so that a later "source" without a selection
    // keeps the inputs; pending tasks find their generation stale.
    assign_.on = false;
    ++assign_generation_;
  }
  if (old) old->Stop();
}

// ---- Receiver side ----

void Agent::StartReceiver(const std::string& route, const std::string& addr, int64_t port, const std::string& ticket,
                          const std::optional<control::OutputSel>& output) {
  if (route.empty()) return;
  std::lock_guard op(player_op_);
  const std::string stream = !addr.empty() && port > 0 ? HostPort(addr, ClampToInt(port)) : std::string();
  bool output_changed = false;
  bool same_stream;
  {
    std::lock_guard lock(mu_);
    if (output) {
      output_changed = *output != output_;
      output_ = *output;
    }
    // A new ticket is a new assignment: the old one no longer lets the
    // player in.
    same_stream = route == receiver_route_ && stream == recv_addr_ && ticket == recv_ticket_;
    receiver_route_ = route;
    recv_addr_ = stream;
    recv_ticket_ = ticket;
  }
  // The same broadcast again: the player goes on (and a window the viewer
  // closed stays closed).
  if (same_stream && !output_changed) return;
  RestartPlayerLocked();
}

void Agent::ApplyOutput(const control::OutputSel& output) {
  std::lock_guard op(player_op_);
  bool changed;
  bool receiving;
  {
    std::lock_guard lock(mu_);
    changed = output != output_;
    output_ = output;
    receiving = !receiver_route_.empty();
  }
  hub_log_.Print(Sprintf("播放方式：螢幕 %q／模式 %q", Printable(output.display), Printable(output.mode)));
  if (changed && receiving) RestartPlayerLocked();
}

void Agent::RestartPlayerLocked() {
  std::unique_ptr<PlayerHandle> old;
  std::string route;
  std::string stream;
  std::string ticket;
  control::OutputSel output;
  Context run = Context::Background();
  bool displays_known;
  std::vector<control::Display> displays;
  {
    std::lock_guard lock(mu_);
    old = std::move(player_);
    playback_closed_ = false;
    route = receiver_route_;
    stream = recv_addr_;
    ticket = recv_ticket_;
    output = output_;
    run = run_ctx_;
    displays_known = displays_known_;
    displays = displays_;
  }
  if (old) old->Stop();
  if (route.empty()) return;

  if (env_.ffplay.empty() || stream.empty() || !env_.start_player) {
    OpenReceiverPage(route, ticket, env_.open_browser);
    return;
  }
  if (!displays_known && output.mode != control::kPlayAudio && env_.list_displays) {
    if (Result<std::vector<control::Display>> found = env_.list_displays(run)) {
      displays = *found;
      SetDisplays(std::move(*found));
    }
  }
  const std::optional<std::string> windowed = env_.lookup_env ? env_.lookup_env(kPlayerWindowedVariable) : std::nullopt;
  DisplayChoice choice = ChooseDisplay(output, displays);

  log::Printf("開始接收：%s（模式 %q）", Printable(stream), Printable(output.mode));
  PlayerNotify notify = [this, route, note = choice.note](std::string message, bool closed) {
    OnPlayerNotice(route, note, std::move(message), closed);
  };
  std::unique_ptr<PlayerHandle> player = env_.start_player(run, stream, std::move(notify),
                                                           PlayOptions{
                                                               .ffplay = env_.ffplay,
                                                               .display = std::move(choice.display),
                                                               .mode = output.mode,
                                                               .windowed = windowed && !windowed->empty(),
                                                               .ticket = ticket,
                                                           });
  std::lock_guard lock(mu_);
  player_ = std::move(player);
}

void Agent::OpenReceiverPage(const std::string& route, const std::string& ticket, const BrowserOpener& open) {
  if (!open) {
    Report("已指派接收，但無法開啟播放畫面");
    return;
  }
  const std::string page = "http://" + cfg_.hub + "/receiver.html?route=" + QueryEscape(route);
  // The page presents the node's own ticket to the browser stream; the
  // log shows the page without it.
  const std::string url = ticket.empty() ? page : page + "&ticket=" + QueryEscape(ticket);
  if (Error err = open(url)) {
    Report(Sprintf("接收頁開啟失敗：%v", err));
    return;
  }
  log::Printf("開始接收（瀏覽器）：%s", Printable(page));
  Report("接收畫面已在瀏覽器開啟；按一下播放即可包含聲音");
}

void Agent::OnPlayerNotice(const std::string& route, const std::string& display_note, std::string message,
                           bool closed) {
  {
    std::lock_guard lock(mu_);
    // A player of an earlier route has nothing to say any more.
    if (receiver_route_ != route) return;
    if (closed) playback_closed_ = true;
  }
  Report(message.empty() ? display_note : std::move(message));
}

void Agent::StopReceiver(std::string_view route) {
  std::lock_guard op(player_op_);
  std::unique_ptr<PlayerHandle> old;
  bool had_route;
  {
    std::lock_guard lock(mu_);
    if (!route.empty() && route != receiver_route_) return;
    old = std::move(player_);
    had_route = !receiver_route_.empty();
    receiver_route_.clear();
    recv_addr_.clear();
    recv_ticket_.clear();
    playback_closed_ = false;
    // The output selection stays for the next broadcast.
  }
  if (old) old->Stop();
  if (had_route) Report("");
}

}  // namespace lv::node
