/*
 * Tests the starting, feeding, waiting for and killing of child processes. The Windows quoting is
 * checked first as plain text; the other tests run a helper program whose first argument selects
 * what it does. Helper builds the command, a test sets its streams, and Process::Start runs it.
 * Piped output is read to its end before the wait, as a child stuck on a full pipe would never
 * exit. Blocked calls are ended from a second thread, which is joined before the test finishes.
 */
#include "platform/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/utf8.h"
#include "platform/path.h"
#include "platform/sys.h"
#include "support/support.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>
#endif

namespace lv::proc {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

// ----- Quoting (pure) ------------------------------------------------------

struct QuoteCase {
  std::string arg;
  std::string quoted;
};

TEST(QuoteWindowsArgTest, FollowsTheRunTimeConvention) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"plain", "plain"},
      {"-flag=value", "-flag=value"},
      {R"(C:\dir\file.exe)", R"(C:\dir\file.exe)"},
      {R"(\\server\share\)", R"(\\server\share\)"},  // no blank: backslashes stay as they are
      {"王小明", "王小明"},
      {"two words", R"("two words")"},
      {"tab\there", "\"tab\there\""},
      {"line\nbreak", "\"line\nbreak\""},
      {"vertical\vtab", "\"vertical\vtab\""},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(")", R"("\"")"},
      {R"(a\"b)", R"("a\\\"b")"},
      {R"(a\\"b)", R"("a\\\\\"b")"},
      {R"(C:\Program Files\)", R"("C:\Program Files\\")"},
      {R"(C:\Program Files\\)", R"("C:\Program Files\\\\")"},
      {R"(a b\c)", R"("a b\c")"},
      {"王 小明", R"("王 小明")"},
  };
  for (const QuoteCase& c : cases) {
    EXPECT_EQ(QuoteWindowsArg(c.arg), c.quoted) << "argument " << c.arg;
  }
}

TEST(QuoteWindowsArgTest, BuildsACommandLineProgramFirst) {
  // The empty argument must appear as "" or the child would receive one argument fewer. The last
  // one has no blank, so it stays unquoted and its backslash single.
  const std::vector<std::string> args = {"-a", "", "b c", R"(d\)"};
  EXPECT_EQ(BuildWindowsCommandLine(R"(C:\Program Files\tool.exe)", args),
            R"("C:\Program Files\tool.exe" -a "" "b c" d\)");
  EXPECT_EQ(BuildWindowsCommandLine("tool", {}), "tool");
}

// ----- Running the helper --------------------------------------------------

stdfs::path Utf8Path(std::string_view text) {
  // Goes through char8_t, which std::filesystem always reads as UTF-8. Plain char would be taken
  // in the system's code page on Windows and spoil names such as 王小明.
  return stdfs::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::string PathUtf8(const stdfs::path& path) {
  // The way back from Utf8Path: u8string gives UTF-8 on each system, where `string` would use the
  // code page on Windows.
  std::u8string text = path.u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

std::string HelperPath() {
  // The helper must lie in the same folder as the test program.
  return path::Join({testing::TestProgramDir(), "lv_child_helper" + std::string(sys::kExeSuffix)});
}

#ifdef _WIN32
// On Windows a killed process ends with the exit code that the killer chose.
constexpr int kKilledExitCode = 1;
#else
// A process ended by a signal has no exit code of its own, so -1 stands for it. It cannot be
// mistaken for a real code, as those run from 0 to 255.
constexpr int kKilledExitCode = -1;
#endif

// The first element of `args` selects what the helper does. The standard streams are left at their
// defaults for the caller to set.
Command Helper(std::vector<std::string> args) {
  Command command;
  command.program = HelperPath();
  command.args = std::move(args);
  command.hide_window = true;
  command.creation_flags = kCreateNoWindow;
  return command;
}

// Returns only when each write end of the pipe is closed, so any other process holding one would
// keep it waiting. After a read error it marks the test as failed and returns what had come so
// far.
std::string ReadAll(Pipe& pipe) {
  std::string text;
  uint8_t buffer[4096];
  for (;;) {
    Result<size_t> n = pipe.Read(buffer);
    EXPECT_OK(n);
    if (!n.ok() || *n == 0) return text;
    text.append(reinterpret_cast<const char*>(buffer), *n);
  }
}

// Runs the helper with standard output captured; the exit code and output.
std::pair<int, std::string> RunHelper(Command command) {
  // The command was passed by value, so a caller can run its own copy again without this change.
  command.stdout_stream = Stdio::Pipe();
  Result<Process> child = Process::Start(command);
  if (!child.ok()) {
    ADD_FAILURE() << child.error().message();
    // -100 lies outside the exit codes expected in these tests, so a failed start or wait cannot
    // pass for a result.
    return {-100, ""};
  }
  // Read first, wait second: a child with more output than the pipe holds blocks until someone
  // reads it.
  std::string output = ReadAll(child->StdoutPipe());
  Result<int> code = child->Wait();
  EXPECT_OK(code);
  return {code.value_or(-100), output};
}

// Takes two digits for each byte, so "6162" gives "ab". An odd digit at the end is ignored, and
// text that is not hexadecimal makes `stoi` throw.
std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Text output on Windows ends its lines with \r\n, and getline removes only the \n. Empty
    // lines are kept, as ArgumentsArriveUnchanged reads them as empty arguments.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

std::string FileText(const stdfs::path& path) {
  // Opened as binary so that the comparison sees the bytes of the file without line-end
  // conversion.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Changes this test program's own environment, and the change stays for the tests that run later.
// A variable set here therefore needs a name that no other test relies on.
void SetParentEnv(const std::string& name, const std::string& value) {
#ifdef _WIN32
  // The wide call takes non-ASCII values whatever the code page is. The casts work because wchar_t
  // has 16 bits on Windows.
  std::u16string wide_name = Utf8ToUtf16(name), wide_value = Utf8ToUtf16(value);
  SetEnvironmentVariableW(reinterpret_cast<const wchar_t*>(wide_name.c_str()),
                          reinterpret_cast<const wchar_t*>(wide_value.c_str()));
#else
  setenv(name.c_str(), value.c_str(), 1);
#endif
}

TEST(ProcessTest, ArgumentsArriveUnchanged) {
  // Under Windows this goes through the command-line quoting and the
  // child's run-time splitting; elsewhere it checks the plumbing.
  const std::vector<std::string> args = {
      "",
      "plain",
      "two words",
      "tab\there",
      R"(say "hi")",
      R"(")",
      R"(a\"b)",
      R"(a\\"b)",
      R"(C:\Program Files\)",
      R"(C:\Program Files\\)",
      R"(\\server\share\)",
      "王小明",
      "王 小明",
      "trailing space ",
      "--flag=\"quoted value\"",
      "",
      R"(\)",
      R"(\\)",
  };
  // The helper prints each argument as a line of hexadecimal digits, so tabs, quotes and non-ASCII
  // bytes cannot be changed by the output on its way back.
  std::vector<std::string> command_args = {"args"};
  command_args.insert(command_args.end(), args.begin(), args.end());
  auto [code, output] = RunHelper(Helper(command_args));
  ASSERT_EQ(code, 0);
  std::vector<std::string> received;
  for (const std::string& line : Lines(output)) received.push_back(Unhex(line));
  // Comparing whole lists also catches an argument that was dropped, split or merged with its
  // neighbour.
  EXPECT_EQ(received, args);
}

TEST(ProcessTest, RunsInANonAsciiFolderFromANonAsciiPath) {
  testing::TempDir temp;
  const stdfs::path dir = Utf8Path(temp.path()) / Utf8Path("王小明");
  stdfs::create_directories(dir);
  // The helper itself is copied there too, so the program path is
  // non-ASCII as well.
  const stdfs::path copy = dir / Utf8Path(HelperPath()).filename();
  stdfs::copy_file(Utf8Path(HelperPath()), copy);

  Command command = Helper({"cwd"});
  command.program = PathUtf8(copy);
  command.dir = PathUtf8(dir);
  auto [code, output] = RunHelper(command);
  ASSERT_EQ(code, 0);
  std::vector<std::string> lines = Lines(output);
  ASSERT_EQ(lines.size(), 1u);
  // Compares the folders themselves, not their spelling: the child may report the same place by
  // another path, for instance with a symbolic link resolved.
  EXPECT_TRUE(stdfs::equivalent(Utf8Path(lines[0]), dir)) << lines[0];
}

TEST(ProcessTest, EnvironmentIsInheritedOrReplaced) {
  SetParentEnv("LV_PROCESS_TEST_PARENT", "from parent");

  auto [inherited_code, inherited] = RunHelper(Helper({"env", "LV_PROCESS_TEST_PARENT"}));
  EXPECT_EQ(inherited_code, 0);
  EXPECT_EQ(inherited, "from parent\n");

  Command replaced = Helper({"env", "LV_PROCESS_TEST_PARENT"});
  // Setting `env` replaces the whole environment; left unset, as in the run above, the child
  // inherits ours.
  replaced.env = std::vector<std::string>{"LV_PROCESS_TEST_CHILD=王小明 的值"};
  // The helper is expected to exit with 3 when the variable is not set.
  EXPECT_EQ(RunHelper(replaced).first, 3) << "the parent's variable leaked into a replaced environment";

  replaced.args = {"env", "LV_PROCESS_TEST_CHILD"};
  auto [code, output] = RunHelper(replaced);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(output, "王小明 的值\n");
#ifdef _WIN32
  // Windows programs need SYSTEMROOT; a replaced environment keeps ours.
  replaced.args = {"env", "SYSTEMROOT"};
  EXPECT_EQ(RunHelper(replaced).first, 0);
#endif
}

TEST(ProcessTest, StandardInputPipeCarriesMoreThanAPipeBuffer) {
  Command command = Helper({"cat"});
  command.stdin_stream = Stdio::Pipe();
  command.stdout_stream = Stdio::Pipe();
  Result<Process> child = Process::Start(command);
  ASSERT_OK(child);

  std::string input;
  // Builds at least 1 MiB of numbered lines, so that lost, repeated or reordered pieces change the
  // text.
  for (int i = 0; input.size() < (1 << 20); ++i) input += "line " + std::to_string(i) + "\n";
  // Writing needs a thread of its own. The child echoes while it reads, so if everything were
  // written before the first read, its output pipe would fill, it would stop reading, and both
  // sides would wait for each other.
  std::thread writer([&] {
    Pipe& in = child->StdinPipe();
    EXPECT_FALSE(in.WriteAll(std::span(reinterpret_cast<const uint8_t*>(input.data()), input.size())));
    in.Close();  // the child's end of input
  });
  std::string output = ReadAll(child->StdoutPipe());
  writer.join();
  EXPECT_EQ(child->Wait().value_or(-100), 0);
  EXPECT_EQ(output.size(), input.size());
  // EXPECT_EQ would print both megabyte strings on a mismatch; this prints only the condition.
  EXPECT_TRUE(output == input);
}

TEST(ProcessTest, WritingToAChildThatHasEndedIsAnError) {
  Command command = Helper({"exit", "0"});
  command.stdin_stream = Stdio::Pipe();
  ASSIGN_OR_FAIL(Process child, Process::Start(command));
  // Waiting first makes sure that the child, and with it the pipe's reader, is gone before the
  // writes begin.
  ASSERT_EQ(child.Wait().value_or(-100), 0);
  // Not a signal that ends this program, nor a write that blocks: an
  // error to the caller (Wine may still buffer the first write).
  const std::string data(1 << 16, 'x');
  Error err;
  // Up to four writes of 64 KiB, stopping at the first error, so a write that is merely buffered
  // does not fail the test.
  for (int attempt = 0; attempt < 4 && !err; ++attempt) {
    err = child.StdinPipe().WriteAll(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  }
  EXPECT_TRUE(err);
}

TEST(ProcessTest, OutputToAFileAppendsOrTruncates) {
  testing::TempDir temp;
  const stdfs::path log = Utf8Path(temp.path()) / Utf8Path("記錄.log");
  { std::ofstream(log, std::ios::binary) << "first\n"; }

  Command append = Helper({"interleave", "2"});
  append.stdout_stream = Stdio::File(PathUtf8(log));
  // Both streams share one open file, so the lines land in the order written. The old "first" line
  // survives because Stdio::File appends unless told otherwise.
  append.stderr_to_stdout = true;
  Result<Process> child = Process::Start(append);
  ASSERT_OK(child);
  EXPECT_EQ(child->Wait().value_or(-100), 0);
  EXPECT_EQ(FileText(log), "first\nout 0\nerr 0\nout 1\nerr 1\n");

  Command truncate = Helper({"print", "again"});
  truncate.stdout_stream = Stdio::File(PathUtf8(log), /*append=*/false);
  child = Process::Start(truncate);
  ASSERT_OK(child);
  EXPECT_EQ(child->Wait().value_or(-100), 0);
  EXPECT_EQ(FileText(log), "again\n");

  // A file as standard input, and a missing one as an error naming it.
  Command cat = Helper({"cat"});
  cat.stdin_stream = Stdio::File(PathUtf8(log));
  EXPECT_EQ(RunHelper(cat).second, "again\n");
  // The error has to come from Start, before any child runs, and must name the file so that the
  // user can tell what is missing.
  cat.stdin_stream = Stdio::File(PathUtf8(Utf8Path(temp.path()) / "missing.txt"));
  Result<Process> missing = Process::Start(cat);
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().message(), ::testing::HasSubstr("missing.txt"));
}

TEST(ProcessTest, NullDeviceGivesEmptyInputAndSwallowsOutput) {
  Command cat = Helper({"cat"});
  // The null device ends at once when read. Without it `cat` could wait for input that never
  // comes.
  cat.stdin_stream = Stdio::Null();
  auto [code, output] = RunHelper(cat);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(output, "");

  Command noisy = Helper({"interleave", "100"});
  noisy.stdout_stream = Stdio::Null();
  noisy.stderr_stream = Stdio::Null();
  ASSIGN_OR_FAIL(Process child, Process::Start(noisy));
  EXPECT_EQ(child.Wait().value_or(-100), 0);
}

TEST(ProcessTest, SeparatePipesForOutputAndErrors) {
  Command command = Helper({"interleave", "3"});
  command.stdout_stream = Stdio::Pipe();
  command.stderr_stream = Stdio::Pipe();
  ASSIGN_OR_FAIL(Process child, Process::Start(command));
  std::string errors;
  // Both pipes must be drained at the same time. Reading one to its end first could leave the
  // child blocked on the other, full one, and neither would ever finish.
  std::thread reader([&] { errors = ReadAll(child.StderrPipe()); });
  std::string output = ReadAll(child.StdoutPipe());
  // `errors` is written by the other thread and may be read only after this join.
  reader.join();
  EXPECT_EQ(child.Wait().value_or(-100), 0);
  EXPECT_EQ(output, "out 0\nout 1\nout 2\n");
  EXPECT_EQ(errors, "err 0\nerr 1\nerr 2\n");
}

TEST(ProcessTest, ExitCodesAreReported) {
  // 255 is the largest code that POSIX systems carry, as they keep only 8 bits of it.
  for (int expected : {0, 1, 3, 42, 255}) {
    ASSIGN_OR_FAIL(Process child, Process::Start(Helper({"exit", std::to_string(expected)})));
    ASSIGN_OR_FAIL(int code, child.Wait());
    EXPECT_EQ(code, expected);
    // Waiting again gives the same answer.
    EXPECT_EQ(child.Wait().value_or(-100), expected);
    // The inner optional is empty while a child still runs. Falling back to nullopt makes an error
    // differ from the expected code as well.
    EXPECT_EQ(child.WaitFor(0ms).value_or(std::nullopt), std::optional<int>(expected));
  }
}

TEST(ProcessTest, StartFailuresNameWhatIsMissing) {
  testing::TempDir temp;
  Command missing_program = Helper({"exit", "0"});
  missing_program.program = PathUtf8(Utf8Path(temp.path()) / "no-such-program");
  Result<Process> child = Process::Start(missing_program);
  ASSERT_FALSE(child.ok());
  EXPECT_THAT(child.error().message(), ::testing::HasSubstr("no-such-program"));

  Command missing_dir = Helper({"exit", "0"});
  // The program itself exists here, so the folder is the only reason for the failure.
  missing_dir.dir = PathUtf8(Utf8Path(temp.path()) / "no-such-folder");
  child = Process::Start(missing_dir);
  ASSERT_FALSE(child.ok());
#ifndef _WIN32
  EXPECT_THAT(child.error().message(), ::testing::HasSubstr("no-such-folder"));
#endif
}

TEST(ProcessTest, WaitForReturnsAtTheLimitAndKillEndsTheChild) {
  Result<Process> child = Process::Start(Helper({"sleep", "30000"}));
  ASSERT_OK(child);
  EXPECT_GT(child->pid(), 0);
  // Reaching the limit is not an error: the call succeeds with an empty optional, and the child
  // goes on running.
  ASSIGN_OR_FAIL(std::optional<int> early, child->WaitFor(50ms));
  EXPECT_FALSE(early.has_value());

  EXPECT_FALSE(child->Kill());
  EXPECT_EQ(child->Wait().value_or(-100), kKilledExitCode);
  // Killing an ended child is harmless.
  EXPECT_FALSE(child->Kill());
}

TEST(ProcessTest, KillOnEndsTheChildWhenTheContextIsCancelled) {
  Result<Process> child = Process::Start(Helper({"sleep", "30000"}));
  ASSERT_OK(child);
  CancelSource source;
  // The registration has to stay alive while the child runs, so it is held in a variable.
  CancelRegistration registration = child->KillOn(source.context());
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    source.Cancel();
  });
  EXPECT_EQ(child->Wait().value_or(-100), kKilledExitCode);
  canceller.join();

  // A context that is already done kills at once.
  child = Process::Start(Helper({"sleep", "30000"}));
  ASSERT_OK(child);
  // `source` was cancelled above and stays so. Without the immediate kill, the wait below would
  // last the child's full 30 s.
  CancelRegistration at_once = child->KillOn(source.context());
  EXPECT_EQ(child->Wait().value_or(-100), kKilledExitCode);
}

TEST(ProcessTest, CloseFromAnotherThreadEndsABlockedRead) {
  Command command = Helper({"sleep", "30000"});
  command.stdout_stream = Stdio::Pipe();
  ASSIGN_OR_FAIL(Process child, Process::Start(command));
  // The sleeping child writes nothing and keeps its end open, so only the Close from this thread
  // can end the read.
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    child.StdoutPipe().Close();
  });
  uint8_t buffer[16];
  Result<size_t> n = child.StdoutPipe().Read(buffer);
  closer.join();
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(Is(n.error(), kErrPipeClosed)) << n.error().message();
  EXPECT_TRUE(Is(child.StdoutPipe().Read(buffer).error(), kErrPipeClosed));
  // The child is still asleep, so it is killed here rather than waited out for 30 s.
  EXPECT_FALSE(child.Kill());
  EXPECT_OK(child.Wait());
}

TEST(ProcessTest, CloseFromAnotherThreadEndsABlockedWrite) {
  Command command = Helper({"sleep", "30000"});
  command.stdin_stream = Stdio::Pipe();
  Result<Process> child = Process::Start(command);
  ASSERT_OK(child);
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    child->StdinPipe().Close();
  });
  // Far more than any pipe buffer, to a child that never reads.
  const std::string data(16 << 20, 'x');
  Error err = child->StdinPipe().WriteAll(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  closer.join();
  EXPECT_TRUE(Is(err, kErrPipeClosed)) << err.message();
  EXPECT_FALSE(child->Kill());
  EXPECT_OK(child->Wait());
}

TEST(ProcessTest, PipesOfOneChildDoNotLeakIntoAnother) {
  Command cat = Helper({"cat"});
  cat.stdin_stream = Stdio::Pipe();
  cat.stdout_stream = Stdio::Pipe();
  ASSIGN_OR_FAIL(Process reader, Process::Start(cat));
  // Started while our end of the first child's input is open, which is the moment when a handle
  // could be inherited by mistake.
  ASSIGN_OR_FAIL(Process bystander, Process::Start(Helper({"sleep", "30000"})));

  // Were our end of the first child's input held by the second child, the
  // first would never see the end of its input.
  reader.StdinPipe().Close();
  // The limit turns a leaked handle into an empty result and a failed check instead of a hang.
  ASSIGN_OR_FAIL(std::optional<int> code, reader.WaitFor(10s));
  EXPECT_EQ(code, std::optional<int>(0));
  EXPECT_FALSE(reader.Kill());
  EXPECT_FALSE(bystander.Kill());
  EXPECT_OK(bystander.Wait());
  // The child had no input, so its output is empty. The pipe can still be read after the child has
  // ended.
  EXPECT_EQ(ReadAll(reader.StdoutPipe()), "");
}

// ----- A pipe made before its child -----------------------------------------

std::span<const uint8_t> Bytes(const std::string& text) {
  // A view into the string, not a copy, so the string must live until the write is done.
  return std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// A write into a pipe that nobody can read any more fails (at once, or
// after what the system still buffers). Should a reader be left somewhere,
// the write would block: the pipe is then closed after 10 s, which is not
// the refusal looked for.
Error WriteUntilRefused(Pipe& writer) {
  // Guards `finished`, which both threads use.
  std::mutex mu;
  std::condition_variable finished_cv;
  bool finished = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    // The predicate covers the case where the writes end before this thread starts to wait: it
    // then returns at once and leaves the pipe open.
    if (!finished_cv.wait_for(lock, 10s, [&] { return finished; })) writer.Close();
  });
  const std::string data(1 << 16, 'x');
  Error err;
  for (int attempt = 0; attempt < 4 && !err; ++attempt) err = writer.WriteAll(Bytes(data));
  {
    // Setting the flag under the lock keeps the change from slipping in between the watchdog's
    // check and its sleep, where the wake-up would be lost.
    std::lock_guard lock(mu);
    finished = true;
  }
  finished_cv.notify_all();
  // The watchdog uses local variables of this function by reference, so it must end before they
  // do.
  watchdog.join();
  // kErrPipeClosed can only stem from the watchdog's Close, which means that a write was stuck. A
  // true refusal carries another error.
  EXPECT_FALSE(Is(err, kErrPipeClosed)) << "the write blocked: the read end is still open somewhere";
  return err;
}

TEST(InputPipeTest, HandedOverReadEndFeedsTheChild) {
  ASSIGN_OR_FAIL(InputPipe pipe, NewInputPipe("test input"));
  Command command = Helper({"cat"});
  // Hands the read end over to Start, which closes our copy whether or not the child starts.
  command.stdin_stream = Stdio::Handle(pipe.reader);
  command.stdout_stream = Stdio::Pipe();
  ASSIGN_OR_FAIL(Process child, Process::Start(command));
  // The child has its own copy; ours is gone, so the child's end of input
  // is ours to give by closing the writer.
  EXPECT_FALSE(pipe.reader->valid());

  std::string input;
  for (int i = 0; input.size() < (1 << 20); ++i) input += "sample " + std::to_string(i) + "\n";
  // A second thread for the same reason as with a plain input pipe: the child echoes while it
  // reads, so input and output have to move together.
  std::thread writer([&] {
    EXPECT_FALSE(pipe.writer.WriteAll(Bytes(input)));
    pipe.writer.Close();
  });
  const std::string output = ReadAll(child.StdoutPipe());
  writer.join();
  EXPECT_EQ(child.Wait().value_or(-100), 0);
  EXPECT_EQ(output.size(), input.size());
  EXPECT_TRUE(output == input);
}

TEST(InputPipeTest, WriterFailsOnceTheReadingChildHasEnded) {
  ASSIGN_OR_FAIL(InputPipe pipe, NewInputPipe("test input"));
  Command command = Helper({"exit", "0"});
  command.stdin_stream = Stdio::Handle(pipe.reader);
  ASSIGN_OR_FAIL(Process child, Process::Start(command));
  ASSERT_EQ(child.Wait().value_or(-100), 0);
  EXPECT_TRUE(WriteUntilRefused(pipe.writer));
}

TEST(InputPipeTest, FailedStartStillClosesTheHandedOverEnd) {
  testing::TempDir temp;
  ASSIGN_OR_FAIL(InputPipe pipe, NewInputPipe("test input"));
  Command command = Helper({"cat"});
  command.program = PathUtf8(Utf8Path(temp.path()) / "no-such-program");
  command.stdin_stream = Stdio::Handle(pipe.reader);
  // A failed start must close the read end too. Left open in this process, it would make later
  // writes block instead of fail.
  EXPECT_FALSE(Process::Start(command).ok());
  EXPECT_FALSE(pipe.reader->valid());
  EXPECT_TRUE(WriteUntilRefused(pipe.writer));
}

TEST(InputPipeTest, ReadEndStaysOutOfOtherChildren) {
  ASSIGN_OR_FAIL(InputPipe pipe, NewInputPipe("test input"));
  // The read end is open in this process at this moment and must not be passed on, though the
  // command never mentions it.
  ASSIGN_OR_FAIL(Process bystander, Process::Start(Helper({"sleep", "30000"})));
  // Were the read end inherited by the bystander, the pipe would still
  // have a reader and the writes would block.
  pipe.reader->Close();
  EXPECT_TRUE(WriteUntilRefused(pipe.writer));
  EXPECT_FALSE(bystander.Kill());
  EXPECT_OK(bystander.Wait());
}

#ifdef _WIN32
TEST(ProcessTest, HiddenWindowAndCreationFlagsReachTheChild) {
  Command command = Helper({"startup"});
  command.hide_window = true;
  auto [code, output] = RunHelper(command);
  EXPECT_EQ(code, 0);
  // The helper prints the show value it found in its startup data, which `hide_window` must set to
  // SW_HIDE.
  EXPECT_EQ(output, "show " + std::to_string(SW_HIDE) + "\n");
  command.hide_window = false;
  EXPECT_EQ(RunHelper(command).second, "show default\n");

  // A child created suspended never gets to run its quick exit.
  Command suspended = Helper({"exit", "0"});
  // Assigning replaces the flags from Helper, so kCreateNoWindow is given again.
  suspended.creation_flags = kCreateNoWindow | CREATE_SUSPENDED;
  ASSIGN_OR_FAIL(Process child, Process::Start(suspended));
  // A child that ignored the flag would have ended with 0 within the 500 ms. The fallback of -100
  // keeps an error from looking like the expected empty result.
  EXPECT_EQ(child.WaitFor(500ms).value_or(std::optional<int>(-100)), std::nullopt);
  EXPECT_FALSE(child.Kill());
  EXPECT_EQ(child.Wait().value_or(-100), kKilledExitCode);
}

TEST(ProcessTest, InheritableHandlesOfTheParentStayWithTheParent) {
  // The last member, TRUE, makes both pipe ends inheritable, so a child started without care would
  // receive copies of them.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, &inheritable, 0));
  ASSIGN_OR_FAIL(Process child, Process::Start(Helper({"sleep", "30000"})));
  CloseHandle(write_end);
  // With no writer left anywhere, the pipe reports itself broken.
  DWORD available = 0;
  // PeekNamedPipe does not wait for data. A plain read would block here if the child held a copy
  // of the write end.
  EXPECT_FALSE(PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  CloseHandle(read_end);
  EXPECT_FALSE(child.Kill());
  EXPECT_OK(child.Wait());
}
#endif

// ----- Combined output -----------------------------------------------------

TEST(RunCombinedTest, InterleavesOutputAndErrorsAsWritten) {
  ASSIGN_OR_FAIL(CombinedOutput result, RunCombined(Context::Background(), Helper({"interleave", "3"})));
  EXPECT_EQ(result.exit_code, 0);
  // Lines of both streams alternate exactly as the helper wrote them, which needs one shared pipe:
  // from two pipes the order could not be restored.
  EXPECT_EQ(result.output, "out 0\nerr 0\nout 1\nerr 1\nout 2\nerr 2\n");
  EXPECT_FALSE(result.truncated);
}

// A tool on a Chinese Windows writes in the OEM code page: what reaches our
// messages is UTF-8 there (the code page under Wine is its locale's), and
// the bytes as they are elsewhere.
TEST(RunCombinedTest, ToolTextInAnotherCodePageBecomesUtf8OnWindows) {
  // 中文 in code page 950.
  ASSIGN_OR_FAIL(CombinedOutput result, RunCombined(Context::Background(), Helper({"bytes", "a4a4a4e5"})));
#ifdef _WIN32
  // Checks only that the text is valid UTF-8 and not empty, since the characters depend on the
  // code page in use.
  EXPECT_TRUE(Utf8Valid(result.output)) << result.output;
  EXPECT_FALSE(result.output.empty());
#else
  EXPECT_EQ(result.output, "\xa4\xa4\xa4\xe5");
#endif
}

TEST(RunCombinedTest, NonZeroExitIsAResultNotAnError) {
  // An error is kept for runs that could not be carried out. A caller must therefore look at
  // `exit_code` as well to know whether the tool succeeded.
  ASSIGN_OR_FAIL(CombinedOutput result, RunCombined(Context::Background(), Helper({"exit", "7"})));
  EXPECT_EQ(result.exit_code, 7);
  EXPECT_EQ(result.output, "");
}

TEST(RunCombinedTest, DeadlineKillsASleepingChild) {
  // The 200 ms limit belongs to the context, not to RunCombined, and starts here, before the child
  // does.
  CancelSource source(Context::Background(), 200ms);
  const auto started = Clock::now();
  Result<CombinedOutput> result = RunCombined(source.context(), Helper({"sleep", "30000"}));
  ASSERT_FALSE(result.ok());
  // The error tells a passed deadline from a cancellation by the caller, which gives kErrCanceled
  // in the next test.
  EXPECT_TRUE(Is(result.error(), kErrDeadlineExceeded)) << result.error().message();
  // Far below the child's own 30 s: it was killed, not waited out.
  EXPECT_LT(Clock::now() - started, 20s);
}

TEST(RunCombinedTest, DoneContextRunsNothing) {
  CancelSource source;
  source.Cancel();
  // The helper would exit with 0 if it ran, so an error here shows that the context was looked at.
  Result<CombinedOutput> result = RunCombined(source.context(), Helper({"exit", "0"}));
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(Is(result.error(), kErrCanceled));
}

TEST(RunCombinedTest, GrandchildHoldingTheOutputDoesNotHoldTheRun) {
  const auto started = Clock::now();
  // The helper leaves behind a process that holds the output pipe for 30 s. Reading until the end
  // of the pipe would last as long, so the run has to finish soon after the child itself has
  // ended.
  ASSIGN_OR_FAIL(CombinedOutput result, RunCombined(Context::Background(), Helper({"orphan", "30000"})));
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_LT(Clock::now() - started, 20s);
  // End the grandchild, whose pid the helper printed.
  std::vector<std::string> lines = Lines(result.output);
  // The pid must be the only output; ASSERT stops the test here, so no other text is taken for a
  // process to kill.
  ASSERT_EQ(lines.size(), 1u) << result.output;
  const int grandchild = std::stoi(lines[0]);
#ifdef _WIN32
  // OpenProcess gives null when the process has already gone, and then nothing is left to end.
  if (HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(grandchild))) {
    TerminateProcess(process, 1);
    CloseHandle(process);
  }
#else
  kill(grandchild, SIGKILL);
#endif
}

}  // namespace
}  // namespace lv::proc
