/*
 * Tests how the launcher opens its console window, asks the user for a hub address and shows
 * notices. OpenConsole and PromptHub reach the system through the callbacks of a ConsoleSystem,
 * and FakeConsoleSystem fills these with functions that record each command and return prepared
 * results. The notice tests use real threads, with boxes that block on a condition variable until
 * the test dismisses them. Outside Windows, the last tests run /bin/sh through the real system to
 * check the output limit and cancellation.
 */
#include "desktop/console.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/format.h"
#include "loopback_peer.h"
#include "platform/sys.h"
#include "support/support.h"

namespace lv::desktop {
namespace {

using namespace std::chrono_literals;

// The expected script in full, so a change to the command shows up as a failure. It reads the
// proposed address from an environment variable, so the address is never parsed as PowerShell
// code.
constexpr std::string_view kScript =
    "Add-Type -AssemblyName Microsoft.VisualBasic; $value = "
    "[Microsoft.VisualBasic.Interaction]::InputBox('輸入要連線的總機 IP 或 DNS 名稱。跨網段時請填可路由到的位址。',"
    "'Lumenvale 切換總機',$env:LUMENVALE_CURRENT_HUB); [Console]::Write($value)";

// Sets SystemRoot for one test and puts it back.
class SystemRootScope {
 public:
  // saved_ is initialised before the body runs, so it holds the old value when Set replaces it. A
  // nullopt removes the variable, both here and on the way back.
  explicit SystemRootScope(std::optional<std::string> value) : saved_(sys::GetEnv("SystemRoot")) { Set(value); }
  ~SystemRootScope() { Set(saved_); }

 private:
  static void Set(const std::optional<std::string>& value) {
    if (value) {
      EXPECT_OK(sys::SetEnv("SystemRoot", *value));
    } else {
      EXPECT_OK(sys::UnsetEnv("SystemRoot"));
    }
  }
  std::optional<std::string> saved_;
};

TEST(ConsoleWindowTest, Arguments) {
  EXPECT_EQ(ConsoleWindowArgs("http://127.0.0.1:39100/"),
            (std::vector<std::string>{"--app=http://127.0.0.1:39100/", "--window-size=1180,820", "--no-first-run"}));
}

// A match must begin with "Lumenvale", in that letter case, and carry no browser name. An ordinary
// tab showing the console adds the browser's name to the title, and the profile case shows that it
// need not come last.
TEST(ConsoleWindowTest, TitleRecognition) {
  const std::pair<std::string, bool> cases[] = {
      {"Lumenvale", true},
      {"Lumenvale 中控台", true},
      {"Lumenvale 中控台 - Microsoft Edge", false},
      {"Lumenvale 中控台 - Google Chrome", false},
      {"Lumenvale 中控台 \u2014 Mozilla Firefox", false},
      // A plain hyphen is not Firefox's suffix.
      {"Lumenvale 中控台 - Mozilla Firefox", true},
      {"Lumenvale 中控台 - Brave", false},
      {"Lumenvale - Microsoft Edge - 個人", false},
      {"lumenvale 中控台", false},
      {"LUMENVALE", false},
      {" Lumenvale", false},
      {"中控台 Lumenvale", false},
      {"", false},
  };
  for (const auto& [title, want] : cases) {
    EXPECT_EQ(IsConsoleWindowTitle(title), want) << title;
  }
}

TEST(SystemProgramTest, UnderSystemRoot) {
  {
    SystemRootScope root("C:\\Windows");
    EXPECT_EQ(SystemProgram("rundll32.exe"), "C:\\Windows\\System32\\rundll32.exe");
  }
  {
    // Without SystemRoot there is no folder to build on, so the bare name is returned and not a
    // path starting with "\System32".
    SystemRootScope root(std::nullopt);
    EXPECT_EQ(SystemProgram("rundll32.exe"), "rundll32.exe");
  }
}

// Records what would have been started or run.
struct FakeConsoleSystem {
  bool focused = false;
  std::string edge;
  Error start_error;
  Error edge_start_error;
  std::vector<proc::Command> started;
  Result<ProgramOutput> run_result = ProgramOutput{};
  std::vector<proc::Command> ran;
  size_t run_limit = 0;
  // The stale entry is in lower case, so the tests notice if it is replaced only on an exact
  // match; Windows ignores case in variable names.
  std::vector<std::string> environment = {"PATH=C:\\Windows", "lumenvale_current_hub=stale", "HOME=x"};

  // The callbacks capture this, so the fake must stay in place for as long as the returned system
  // is used.
  ConsoleSystem System() {
    return {
        .start =
            [this](const proc::Command& command) {
              started.push_back(command);
              // The program decides which error comes back, so Edge and the default browser can
              // fail independently.
              return command.program == edge ? edge_start_error : start_error;
            },
        .run =
            [this](const Context&, const proc::Command& command, size_t limit) {
              ran.push_back(command);
              run_limit = limit;
              return run_result;
            },
        .focus_existing_console = [this] { return focused; },
        .edge_path = [this] { return edge; },
        .environment = [this] { return environment; },
    };
  }
};

TEST(OpenConsoleTest, ExistingWindowThenEdgeThenDefaultBrowser) {
  SystemRootScope root("C:\\Windows");
  const std::string url = "http://192.168.48.10:39100/";
  // The system's handler for the address: rundll32 on Windows, xdg-open
  // elsewhere.
  const proc::Command browser = BrowserCommand(url);
#ifdef _WIN32
  EXPECT_EQ(browser.program, "C:\\Windows\\System32\\rundll32.exe");
  EXPECT_EQ(browser.args, (std::vector<std::string>{"url.dll,FileProtocolHandler", url}));
  EXPECT_TRUE(browser.hide_window);
#else
  EXPECT_TRUE(browser.program.ends_with("xdg-open")) << browser.program;
  EXPECT_EQ(browser.args, std::vector<std::string>{url});
#endif
  const std::string& opener = browser.program;
  // Just a string handed out by the fake; nothing is looked up on disk.
  const std::string edge = "C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe";
  struct Case {
    std::string what;
    bool focused;
    std::string edge;
    Error edge_error, browser_error;
    std::vector<std::string> programs;
    std::string want;
  };
  // The programs column gives the attempts in order. When Edge fails, the browser is tried next
  // and its success hides Edge's error; when both fail, the browser's error is the one returned,
  // "no opener" and not "edge broken".
  const Case cases[] = {
      {"console window open", true, edge, {}, {}, {}, ""},
      {"edge", false, edge, {}, {}, {edge}, ""},
      {"edge fails to start", false, edge, NewError("edge broken"), {}, {edge, opener}, ""},
      {"no edge", false, "", {}, {}, {opener}, ""},
      {"nothing works", false, edge, NewError("edge broken"), NewError("no opener"), {edge, opener}, "no opener"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeConsoleSystem fake;
    fake.focused = c.focused;
    fake.edge = c.edge;
    fake.edge_start_error = c.edge_error;
    fake.start_error = c.browser_error;
    EXPECT_EQ(OpenConsole(url, fake.System()).message(), c.want);
    std::vector<std::string> programs;
    for (const proc::Command& command : fake.started) {
      programs.push_back(command.program);
      if (command.program == edge) {
        EXPECT_EQ(command.args, ConsoleWindowArgs(url));
        // This command's window is the console itself, so it must not be hidden.
        EXPECT_FALSE(command.hide_window);
      } else {
        EXPECT_EQ(command.args, browser.args);
        EXPECT_EQ(command.hide_window, browser.hide_window);
      }
      EXPECT_EQ(command.creation_flags, 0u);
      // No environment of its own is set here, unlike the hub prompt's command, which has to pass
      // the address that way.
      EXPECT_FALSE(command.env.has_value());
    }
    EXPECT_EQ(programs, c.programs);
  }
}

TEST(HubPromptTest, CommandCarriesTheProposalOnlyInItsEnvironment) {
  SystemRootScope root("C:\\Windows");
  // The quote, the brackets, the semicolons and $env: would all act as code if this text were
  // pasted into the script.
  const std::string proposed = R"(10.0.0.5:39100'); Remove-Item C:\ -Recurse; ("x" ; $env:PATH)";
  proc::Command command =
      HubPromptCommand(proposed, {"PATH=C:\\Windows", "LUMENVALE_CURRENT_HUB=old", "Lumenvale_Current_Hub=older"});
  EXPECT_EQ(command.program, "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
  EXPECT_EQ(command.args, (std::vector<std::string>{"-NoProfile", "-STA", "-WindowStyle", "Hidden", "-Command",
                                                    std::string(kScript)}));
  EXPECT_TRUE(command.hide_window);
  ASSERT_TRUE(command.env.has_value());
  // Both old entries go, whatever their letter case, and a single new one is added at the end. Two
  // entries under one name would leave it open which of them the script reads.
  EXPECT_EQ(*command.env, (std::vector<std::string>{"PATH=C:\\Windows", "LUMENVALE_CURRENT_HUB=" + proposed}));
  EXPECT_EQ(command.stdout_stream.kind, proc::Stdio::Kind::kPipe);

  // A NUL would end the entry and start another variable.
  command = HubPromptCommand(std::string("10.0.0.5\0PATH=C:\\evil", 21), {});
  // The length is given because a string made from the literal alone would stop at the NUL: 8
  // characters, the NUL and 12 more make 21. Only the first 8 are kept.
  EXPECT_EQ(*command.env, std::vector<std::string>{"LUMENVALE_CURRENT_HUB=10.0.0.5"});
}

TEST(HubPromptTest, Answers) {
  struct Case {
    std::string what;
    Result<ProgramOutput> run;
    std::optional<std::string> want;
  };
  // Blanks are trimmed at the ends before the answer is judged, so a final line break is fine but
  // one inside is not. A cancelled box gives empty output. A failed run is refused even with a
  // good address in its output, and so is truncated output, which may be only the start of what
  // was typed. Every refusal gives nullopt, so the caller cannot tell the reasons apart.
  const Case cases[] = {
      {"address", ProgramOutput{0, "10.0.0.7", false}, "10.0.0.7"},
      {"blanks around it", ProgramOutput{0, " \t10.0.0.7\r\n", false}, "10.0.0.7"},
      {"ideographic spaces", ProgramOutput{0, "\u3000hub.school\u3000", false}, "hub.school"},
      {"cancelled", ProgramOutput{0, "", false}, std::nullopt},
      {"blank", ProgramOutput{0, " \r\n ", false}, std::nullopt},
      {"failed", ProgramOutput{1, "10.0.0.7", false}, std::nullopt},
      {"not started", Error(NewError("powershell.exe: not found")), std::nullopt},
      {"too long", ProgramOutput{0, std::string(kHubAnswerLimit, 'a'), true}, std::nullopt},
      {"control character", ProgramOutput{0, "10.0.0.7\x1b[2J", false}, std::nullopt},
      {"line inside", ProgramOutput{0, "10.0.0.7\nrm", false}, std::nullopt},
      {"direction override", ProgramOutput{0, "10.0.0.7\u202e", false}, std::nullopt},
      {"not UTF-8", ProgramOutput{0, "h\xa4\xa4ub", false}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeConsoleSystem fake;
    fake.run_result = c.run;
    EXPECT_EQ(PromptHub(Context::Background(), "10.0.0.5:39100", fake.System()), c.want);
    // One run per question: a failed or refused answer does not open the box again.
    ASSERT_EQ(fake.ran.size(), 1u);
    EXPECT_EQ(fake.run_limit, kHubAnswerLimit);
    ASSERT_TRUE(fake.ran[0].env.has_value());
    EXPECT_EQ(*fake.ran[0].env,
              (std::vector<std::string>{"PATH=C:\\Windows", "HOME=x", "LUMENVALE_CURRENT_HUB=10.0.0.5:39100"}));
  }
}

// The caller never waits for a box, and several may be open at once.
TEST(NotifyTest, ReturnsWhileTheBoxIsOpen) {
  // Shared with the boxes' threads, which outlive this test's frame.
  struct State {
    std::mutex mu;
    std::condition_variable changed;
    bool dismissed = false;
    int closed = 0;
    std::vector<std::string> shown;
  };
  // Each box holds a copy of this pointer through its closure, so the state lives until the last
  // thread lets go of it.
  auto state = std::make_shared<State>();
  auto box = [state](std::string_view title, std::string_view text) {
    std::unique_lock lock(state->mu);
    state->shown.push_back(std::string(title) + "|" + std::string(text));
    state->changed.notify_all();
    // Waiting releases the mutex, which lets the second box record itself while the first is still
    // open.
    state->changed.wait(lock, [&] { return state->dismissed; });
    ++state->closed;
    state->changed.notify_all();
  };
  // If the box ran on the calling thread, this call would never return, since dismissed is set
  // only further down.
  EXPECT_TRUE(NotifyWith(box, "Lumenvale 無法停止", "第一則"));
  EXPECT_TRUE(NotifyWith(box, "Lumenvale", "第二則"));
  std::unique_lock lock(state->mu);
  // Both boxes are open at the same time.
  ASSERT_TRUE(state->changed.wait_for(lock, 20s, [&] { return state->shown.size() == 2; }));
  // The threads may start in either order. After sorting, the longer title comes first, because a
  // space sorts before the bar.
  std::sort(state->shown.begin(), state->shown.end());
  EXPECT_EQ(state->shown, (std::vector<std::string>{"Lumenvale 無法停止|第一則", "Lumenvale|第二則"}));
  state->dismissed = true;
  state->changed.notify_all();
  // The wait gives up the lock, so the boxes can wake, see dismissed and count themselves closed.
  EXPECT_TRUE(state->changed.wait_for(lock, 20s, [&] { return state->closed == 2; }));
}

// A flood of notices (a hub that keeps answering) opens a few boxes, not a
// thread each; once they are closed, boxes open again.
TEST(NotifyTest, AFewBoxesAtOnce) {
  struct State {
    std::mutex mu;
    std::condition_variable changed;
    bool dismissed = false;
    int shown = 0;
  };
  auto state = std::make_shared<State>();
  auto box = [state](std::string_view, std::string_view) {
    std::unique_lock lock(state->mu);
    ++state->shown;
    state->changed.notify_all();
    state->changed.wait(lock, [&] { return state->dismissed; });
  };
  // The count of open notices is shared by the whole process, so a box left over from another test
  // would take one of the places counted below.
  ASSERT_TRUE(testing::WaitUntil([] { return OpenNotices() == 0; }));  // the boxes of other tests are gone
  int opened = 0;
  for (int i = 0; i < 10; ++i) opened += NotifyWith(box, "Lumenvale", Sprintf("第 %d 則", i)) ? 1 : 0;
  // No box can close during the loop, as dismissed is still false, so no place becomes free and
  // the calls over the limit return false.
  EXPECT_EQ(opened, kMaxOpenNotices);
  {
    // The lock ends with this block. The boxes need the mutex to leave their wait, so holding it
    // longer would keep the count below from reaching zero.
    std::unique_lock lock(state->mu);
    ASSERT_TRUE(state->changed.wait_for(lock, 20s, [&] { return state->shown == kMaxOpenNotices; }));
    state->dismissed = true;
    state->changed.notify_all();
  }
  ASSERT_TRUE(testing::WaitUntil([] { return OpenNotices() == 0; }));
  // dismissed is still true, so this box closes at once; the call shows that the earlier ones gave
  // their places back.
  EXPECT_TRUE(NotifyWith(box, "Lumenvale", "之後的一則"));
  ASSERT_TRUE(testing::WaitUntil([] { return OpenNotices() == 0; }));
}

#ifndef _WIN32
// The real run keeps the limit and still reads the child to its end, so a
// talkative child neither blocks nor fills the launcher's memory.
TEST(ConsoleRunTest, OutputIsBoundedAndTheChildEnds) {
  proc::Command command;
  command.program = "/bin/sh";
  command.stderr_stream = proc::Stdio::Null();
  // 300000 bytes are more than a pipe usually holds. If reading stopped at the limit of 100, the
  // child would block on its output and never get to exit 3. The x goes to standard error and must
  // not appear in the result.
  command.args = {"-c", "head -c 300000 /dev/zero | tr '\\0' a; printf 'x' >&2; exit 3"};
  ASSIGN_OR_FAIL(ProgramOutput out, RealConsoleSystem().run(Context::Background(), command, 100));
  EXPECT_EQ(out.exit_code, 3);
  EXPECT_EQ(out.output, std::string(100, 'a'));
  EXPECT_TRUE(out.truncated);

  // Output below the limit comes back with its blanks; trimming is left to PromptHub.
  command.args = {"-c", "printf ' 10.0.0.7 '"};
  ASSIGN_OR_FAIL(out, RealConsoleSystem().run(Context::Background(), command, 100));
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.output, " 10.0.0.7 ");
  EXPECT_FALSE(out.truncated);
}

// A program still running (a prompt nobody answered) ends with the
// launcher that asked: the run kills it when its context is done.
TEST(ConsoleRunTest, EndsWithItsContext) {
  proc::Command command;
  command.program = "/bin/sh";
  // exec puts sleep in the shell's place, so ending the started process ends the sleep too and
  // leaves no child behind.
  command.args = {"-c", "exec sleep 60"};
  CancelSource quit;
  std::thread quitting([&] {
    // Gives the program time to start, so that the cancel meets a running child and not a run that
    // has yet to begin.
    std::this_thread::sleep_for(200ms);
    quit.Cancel();
  });
  const Clock::time_point start = Clock::now();
  Result<ProgramOutput> out = RealConsoleSystem().run(quit.context(), command, 100);
  // Join before anything else: destroying a thread that is still joinable ends the whole test
  // program.
  quitting.join();
  EXPECT_FALSE(out.ok());
  // Half the length of the sleep, so a run that just waited for the child would fail, while a slow
  // machine still has plenty of room.
  EXPECT_LT(Clock::now() - start, 30s) << "the program was not ended";
}
#endif

}  // namespace
}  // namespace lv::desktop
