// Captures a few seconds of this machine's default screen into an MPEG-TS
// file, with exactly the input and encoder arguments the backend builds,
// the way a source pipeline runs FFmpeg (without the network side).
//   node_capture_win_tool <ffmpeg> <output.ts> <seconds>
#include "base/format.h"
#include "base/log.h"
#include "node/backend.h"
#include "platform/process.h"
#include "platform/sys.h"

// Lists the inputs, takes the default video one and runs FFmpeg once on it, with no audio input.
// The options must be settled first, because the input and encoder arguments are both built from
// them, and the finished command then passes through the capture's own preparation. The result is
// 2 for wrong usage, 1 for a failed step or a non-zero FFmpeg exit, and 0 otherwise.
int main(int argc, char** argv) {
  using namespace lv;
  const std::vector<std::string> args = sys::CommandLineArgs(argc, argv);
  if (args.size() != 3) {
    sys::WriteStderr("usage: node_capture_win_tool <ffmpeg> <output.ts> <seconds>\n");
    return 2;
  }
  log::Configure(log::NodeStyle());
  const std::string& ffmpeg = args[0];
  std::unique_ptr<node::Capture> cap = node::NewPlatformCapture({ffmpeg, node::RunningX64OnARM64()});
  const Context bg = Context::Background();

  Result<std::vector<node::Input>> inputs = cap->List(bg);
  if (!inputs) {
    sys::WriteStderr(Sprintf("List: %v\n", inputs.error()));
    return 1;
  }
  for (const node::Input& in : *inputs) sys::WriteStdout(Sprintf("input %s %q %s\n", in.id, in.name, in.device));
  const node::Defaults defaults = node::PickDefaults(*inputs);
  if (!defaults.video) {
    sys::WriteStderr("no video input\n");
    return 1;
  }

  node::Options options{30, 6000000, 0, 0};
  // Not every capture adjusts options, so the cast may give null and the values above then stand.
  // This has to come before both argument builders, or the input and the encoder could disagree.
  if (auto* effective = dynamic_cast<node::EffectiveOptionsCapture*>(cap.get())) {
    options = effective->EffectiveOptions(*defaults.video, options);
  }
  Result<std::vector<std::string>> input = cap->InputArgs(*defaults.video, nullptr, options);
  if (!input) {
    sys::WriteStderr(Sprintf("InputArgs: %v\n", input.error()));
    return 1;
  }
  Result<std::vector<std::string>> encoder = cap->EncoderArgs(bg, options);
  if (!encoder) {
    sys::WriteStderr(Sprintf("EncoderArgs: %v\n", encoder.error()));
    return 1;
  }

  proc::Command command;
  command.program = ffmpeg;
  command.args = {"-hide_banner", "-loglevel", "warning", "-nostdin"};
  command.args.insert(command.args.end(), input->begin(), input->end());
  command.args.insert(command.args.end(), encoder->begin(), encoder->end());
  // Placed after the input arguments, -t limits the output's length. -y matters because -nostdin
  // leaves no way to answer an overwrite question.
  command.args.insert(command.args.end(), {"-t", args[2], "-f", "mpegts", "-y", args[1]});
  // Runs once the argument list is complete, so the preparation sees the whole command and the
  // line printed below includes its changes to the program or arguments.
  if (auto* preparing = dynamic_cast<node::CommandPreparingCapture*>(cap.get())) {
    preparing->PrepareCommand(command, *defaults.video);
  }
  sys::WriteStdout("command " + proc::BuildWindowsCommandLine(command.program, command.args) + "\n");

  CancelSource limited(bg, std::chrono::seconds(120));
  Result<proc::CombinedOutput> ran = proc::RunCombined(limited.context(), command);
  if (!ran) {
    sys::WriteStderr(Sprintf("ffmpeg: %v\n", ran.error()));
    return 1;
  }
  sys::WriteStdout(ran->output);
  sys::WriteStdout(Sprintf("exit %d\n", ran->exit_code));
  return ran->exit_code == 0 ? 0 : 1;
}
