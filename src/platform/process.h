// Child processes.
//
// A Command says what to run and how its standard streams are connected;
// Process::Start runs it. On Windows the arguments are joined into one
// command line by the Microsoft C run-time convention (QuoteWindowsArg),
// and the creation flags and hidden window apply; elsewhere they are
// ignored.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace lv::proc {

// An operating-system handle that this process owns and may hand to a
// child as one of its standard streams: a descriptor on POSIX, a HANDLE on
// Windows. Never inherited by a child it is not handed to. Closed by Close
// or when the owner goes.
class OwnedHandle {
 public:
  using Native = intptr_t;
  explicit OwnedHandle(Native native) : native_(native) {}
  ~OwnedHandle() { Close(); }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;

  Native native() const { return native_; }
  bool valid() const;
  // Closing twice is harmless. Not safe against a concurrent use.
  void Close();

 private:
  Native native_;
};

struct Stdio {
  enum class Kind { kInherit, kNull, kPipe, kFile, kHandle };
  Kind kind = Kind::kInherit;
  std::string path;    // kFile
  bool append = true;  // kFile opened for output: append rather than truncate
  // kHandle: given to the child, and closed in this process by Start once
  // the child has its copy, or the start has failed.
  std::shared_ptr<OwnedHandle> handle;

  static Stdio Inherit() { return {}; }
  static Stdio Null() { return {Kind::kNull, {}, true, {}}; }
  static Stdio Pipe() { return {Kind::kPipe, {}, true, {}}; }
  static Stdio File(std::string path, bool append = true) { return {Kind::kFile, std::move(path), append, {}}; }
  static Stdio Handle(std::shared_ptr<OwnedHandle> handle) { return {Kind::kHandle, {}, true, std::move(handle)}; }
};

// Windows creation flags (values of the Win32 constants).
inline constexpr uint32_t kCreateNewProcessGroup = 0x00000200;
inline constexpr uint32_t kCreateNoWindow = 0x08000000;
inline constexpr uint32_t kDetachedProcess = 0x00000008;
inline constexpr uint32_t kBelowNormalPriority = 0x00004000;

struct Command {
  // Path of the executable, used as given: a bare name is not searched for
  // (sys::LookPath does that).
  std::string program;
  std::vector<std::string> args;  // without the program name
  // "NAME=value" entries; nullopt inherits the parent's environment.
  std::optional<std::vector<std::string>> env;
  std::string dir;  // working directory; empty inherits
  uint32_t creation_flags = 0;
  bool hide_window = false;  // start with the window hidden
  Stdio stdin_stream = Stdio::Null();
  Stdio stdout_stream = Stdio::Inherit();
  Stdio stderr_stream = Stdio::Inherit();
  bool stderr_to_stdout = false;  // one stream for both (combined output)
};

namespace detail {
struct ProcessHandle;
struct PipeEnd;
}  // namespace detail

// What Read and WriteAll return on a pipe end that Close has closed.
extern const Error kErrPipeClosed;

struct InputPipe;

// One end of a pipe to or from a child. Close from any thread ends a
// blocked Read or Write with kErrPipeClosed. Closing the child's standard
// input is how the child learns that its input has ended.
class Pipe {
 public:
  Pipe();
  Pipe(Pipe&&) noexcept;
  Pipe& operator=(Pipe&&) noexcept;
  ~Pipe();
  Result<size_t> Read(std::span<uint8_t> out);  // 0 at the end
  Error WriteAll(std::span<const uint8_t> data);
  void Close();
  bool valid() const;

 private:
  friend class Process;
  friend Result<InputPipe> NewInputPipe(std::string_view name);
  explicit Pipe(std::shared_ptr<detail::PipeEnd> end);
  std::shared_ptr<detail::PipeEnd> end_;
};

// A pipe made before the child that reads it: this process writes into
// `writer`, and `reader` is handed to a child (Stdio::Handle). A write
// fails once every copy of `reader` is closed. `name` says what the pipe
// is for, in errors.
struct InputPipe {
  Pipe writer;
  std::shared_ptr<OwnedHandle> reader;
};
Result<InputPipe> NewInputPipe(std::string_view name);

class Process {
 public:
  Process();
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  // Does not wait or kill: a child outlives its handle unless killed.
  ~Process();

  static Result<Process> Start(const Command& command);

  int pid() const;
  // The parent's ends of the pipes asked for (invalid otherwise).
  Pipe& StdinPipe();
  Pipe& StdoutPipe();
  Pipe& StderrPipe();

  // The exit code once the child has ended; -1 for a child ended by a
  // signal (POSIX). Wait, WaitFor and Kill may be called from different
  // threads at once.
  Result<int> Wait();
  // nullopt while the child still runs after `limit`.
  Result<std::optional<int>> WaitFor(Clock::duration limit);
  // Ends the child at once (TerminateProcess with exit code 1 / SIGKILL).
  // Succeeds without effect when the child has already ended.
  Error Kill();
  // Kills the child when `ctx` is done, until the registration ends.
  [[nodiscard]] CancelRegistration KillOn(const Context& ctx);

 private:
  std::shared_ptr<detail::ProcessHandle> handle_;
  Pipe stdin_, stdout_, stderr_;
};

struct CombinedOutput {
  int exit_code = 0;
  // Standard output and error, interleaved as written; as UTF-8 when the
  // system's tools write another code page (sys::ConsoleOutputText).
  std::string output;
  bool truncated = false;  // output beyond 64 MiB was read and dropped
};

// Runs `command` with both output streams captured together, read until
// the end and then waited for. The child is killed when `ctx` is done; the
// error then wraps ctx.Err(). A non-zero exit code is not an error here:
// the caller reads exit_code. Output still held open by a grandchild two
// seconds after the child has exited is not waited for.
Result<CombinedOutput> RunCombined(const Context& ctx, Command command);

// Microsoft C run-time quoting of one argument, and a whole command line
// (program first). Pure functions, the same on every platform.
std::string QuoteWindowsArg(std::string_view arg);
std::string BuildWindowsCommandLine(std::string_view program, std::span<const std::string> args);

}  // namespace lv::proc
