// The parts of child-process handling that are the same everywhere: the
// Windows command-line quoting, and combined-output capture built on
// Process.
#include "platform/process.h"

#include <array>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "platform/process_internal.h"
#include "platform/sys.h"

namespace lv::proc {

const Error kErrPipeClosed = NewError("pipe closed");

Pipe::Pipe() = default;
Pipe::Pipe(std::shared_ptr<detail::PipeEnd> end) : end_(std::move(end)) {}
Pipe::Pipe(Pipe&&) noexcept = default;
Pipe& Pipe::operator=(Pipe&&) noexcept = default;
Pipe::~Pipe() = default;  // the end closes itself when its last user lets go

bool Pipe::valid() const { return end_ != nullptr; }

Result<size_t> Pipe::Read(std::span<uint8_t> out) {
  if (!end_) return kErrPipeClosed;
  return detail::ReadPipe(*end_, out);
}

Error Pipe::WriteAll(std::span<const uint8_t> data) {
  if (!end_) return kErrPipeClosed;
  return detail::WritePipe(*end_, data);
}

void Pipe::Close() {
  if (end_) detail::ClosePipe(*end_);
}

void detail::CloseHandedOver(const Command& command) {
  for (const Stdio* stdio : {&command.stdin_stream, &command.stdout_stream, &command.stderr_stream}) {
    if (stdio->kind == Stdio::Kind::kHandle && stdio->handle) stdio->handle->Close();
  }
}

Process::Process() = default;
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

int Process::pid() const { return handle_ ? detail::ProcessId(*handle_) : 0; }
Pipe& Process::StdinPipe() { return stdin_; }
Pipe& Process::StdoutPipe() { return stdout_; }
Pipe& Process::StderrPipe() { return stderr_; }

namespace {
const Error kErrNoProcess = NewError("no process");
}

Result<int> Process::Wait() {
  if (!handle_) return kErrNoProcess;
  LV_ASSIGN_OR_RETURN(std::optional<int> code, detail::WaitProcess(*handle_, std::nullopt));
  return *code;
}

Result<std::optional<int>> Process::WaitFor(Clock::duration limit) {
  if (!handle_) return kErrNoProcess;
  return detail::WaitProcess(*handle_, std::max(limit, Clock::duration::zero()));
}

Error Process::Kill() {
  if (!handle_) return kErrNoProcess;
  return detail::KillProcess(*handle_);
}

CancelRegistration Process::KillOn(const Context& ctx) {
  if (!handle_) return {};
  // The registration keeps the child's handle alive, so a cancellation
  // after this Process has been moved or destroyed still finds it.
  return ctx.OnCancel([handle = handle_] { (void)detail::KillProcess(*handle); });
}

std::string QuoteWindowsArg(std::string_view arg) {
  // Arguments without blanks or quotes pass through unchanged, so that
  // simple command lines stay readable.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string quoted;
  quoted.reserve(arg.size() + 2);
  quoted.push_back('"');
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
    } else if (c == '"') {
      // Backslashes before a quote are doubled, and the quote escaped.
      quoted.append(backslashes * 2 + 1, '\\');
      quoted.push_back('"');
      backslashes = 0;
    } else {
      // Backslashes elsewhere are literal.
      quoted.append(backslashes, '\\');
      quoted.push_back(c);
      backslashes = 0;
    }
  }
  // The closing quote must not be escaped by trailing backslashes.
  quoted.append(backslashes * 2, '\\');
  quoted.push_back('"');
  return quoted;
}

std::string BuildWindowsCommandLine(std::string_view program, std::span<const std::string> args) {
  std::string line = QuoteWindowsArg(program);
  for (const std::string& arg : args) {
    line.push_back(' ');
    line += QuoteWindowsArg(arg);
  }
  return line;
}

namespace {

// A reader that keeps more than this is not reading a tool's report but a
// runaway stream; the rest is drained and dropped so the child never blocks.
constexpr size_t kCombinedOutputLimit = 64 << 20;

// After the child has ended, how long its output may stay open. A
// grandchild that inherited the pipe and lives on would otherwise hold the
// read open indefinitely.
constexpr auto kOutputGrace = std::chrono::seconds(2);

}  // namespace

Result<CombinedOutput> RunCombined(const Context& ctx, Command command) {
  if (Error err = ctx.Err()) {
    return Errorf("%s: %w", command.program, err);
  }
  command.stdout_stream = Stdio::Pipe();
  command.stderr_to_stdout = true;
  LV_ASSIGN_OR_RETURN(Process child, Process::Start(command));

  CombinedOutput result;
  std::mutex mu;
  std::condition_variable reader_done_cv;
  bool reader_done = false;
  Error read_error;
  Pipe& output = child.StdoutPipe();

  std::thread reader([&] {
    std::array<uint8_t, 16 << 10> chunk;
    std::string collected;
    bool truncated = false;
    Error err;
    for (;;) {
      Result<size_t> n = output.Read(chunk);
      if (!n.ok()) {
        err = n.error();
        break;
      }
      if (*n == 0) break;
      size_t keep = std::min(*n, kCombinedOutputLimit - collected.size());
      collected.append(reinterpret_cast<const char*>(chunk.data()), keep);
      if (keep < *n) truncated = true;
    }
    std::lock_guard lock(mu);
    result.output = sys::ConsoleOutputText(std::move(collected));
    result.truncated = truncated;
    read_error = err;
    reader_done = true;
    reader_done_cv.notify_all();
  });

  // Cancellation kills the child and closes the output, so that neither
  // the wait nor the read outlives the context.
  CancelRegistration on_cancel = ctx.OnCancel([&child, &output] {
    (void)child.Kill();
    output.Close();
  });
  Result<int> exit_code = child.Wait();
  bool closed_after_grace = false;
  {
    std::unique_lock lock(mu);
    if (!reader_done_cv.wait_for(lock, kOutputGrace, [&] { return reader_done; })) {
      lock.unlock();
      output.Close();
      closed_after_grace = true;
    }
  }
  reader.join();
  on_cancel.Reset();

  if (Error err = ctx.Err()) {
    return Errorf("%s: %w", command.program, err);
  }
  if (!exit_code.ok()) return exit_code.error();
  // A read ended by the grace period is not a failure: what the child
  // itself wrote was complete when it exited.
  if (read_error && !(closed_after_grace && Is(read_error, kErrPipeClosed))) {
    return Errorf("%s: reading output: %w", command.program, read_error);
  }
  result.exit_code = *exit_code;
  return result;
}

}  // namespace lv::proc
