/*
 * Runs FFmpeg as a child process under a time limit and extracts names from its capability
 * listings. The runner sorts each run into success, a non-zero exit, a stop by limit or
 * cancellation, or a failure to run, and keeps the output in the first two cases. ParseListedNames
 * works on text alone and does not look at how the run ended, so callers check the ProbeOutput
 * first.
 */
#include "node/winprobe.h"

#include <algorithm>

#include "base/format.h"
#include "platform/process.h"

namespace lv::node {

const Error kErrExitStatus = NewError("exit status");

namespace {

class ProcessProbeRunner final : public ProbeRunner {
 public:
  ProbeOutput Run(const Context& ctx, Clock::duration limit, const std::string& ffmpeg,
                  const std::vector<std::string>& args, bool below_normal) override {
    // Ends at the limit or when the caller's context ends, whichever comes first. The run must use
    // this context and not ctx, or the limit would have no effect.
    CancelSource bounded(ctx, limit);
    proc::Command command;
    command.program = ffmpeg;
    command.args = args;
    command.hide_window = true;
    command.creation_flags = proc::kCreateNoWindow | (below_normal ? proc::kBelowNormalPriority : 0);
    Result<proc::CombinedOutput> ran = proc::RunCombined(bounded.context(), std::move(command));
    if (!ran) {
      // A child killed for its time limit or a cancellation reports why
      // it was stopped rather than how it died.
      if (Error done = bounded.context().Err()) return {"", done};
      return {"", ran.error()};
    }
    if (ran->exit_code != 0) {
      // The output is handed back with the error because some probes are expected to fail and
      // their text is still the answer. Wrapping kErrExitStatus is what makes RanToEnd() true
      // here.
      return {std::move(ran->output), WrapError(Sprintf("exit status %d", ran->exit_code), {kErrExitStatus})};
    }
    return {std::move(ran->output), Error()};
  }
};

bool IsFlagsColumn(std::string_view field) {
  return std::all_of(field.begin(), field.end(), [](char c) { return c == '.' || (c >= 'A' && c <= 'Z'); });
}

bool IsName(std::string_view field) {
  // Names may contain these marks but not start with one, which keeps out rulers such as "------".
  // The "=" of a legend line fails the character check below.
  if (field.empty() || field.front() == '-' || field.front() == '.' || field.front() == '_') return false;
  return std::all_of(field.begin(), field.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

// The first two white-space separated fields of `line` (fewer when it
// has fewer).
std::vector<std::string_view> FirstFields(std::string_view line) {
  constexpr std::string_view kSpace = " \t\v\f\r";
  std::vector<std::string_view> fields;
  while (fields.size() < 2) {
    const size_t start = line.find_first_not_of(kSpace);
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    // find_first_of gives npos when the field runs to the end of the line; the minimum turns that
    // into the line's length, which remove_prefix needs.
    const size_t end = std::min(line.find_first_of(kSpace), line.size());
    fields.push_back(line.substr(0, end));
    line.remove_prefix(end);
  }
  return fields;
}

}  // namespace

std::shared_ptr<ProbeRunner> NewProcessProbeRunner() { return std::make_shared<ProcessProbeRunner>(); }

std::set<std::string> ParseListedNames(std::string_view listing, std::initializer_list<size_t> flag_widths) {
  std::set<std::string> names;
  while (!listing.empty()) {
    const size_t eol = listing.find('\n');
    std::string_view line = listing.substr(0, eol);
    listing.remove_prefix(eol == std::string_view::npos ? listing.size() : eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Headings such as "Encoders:" start in the first column, while entries are indented.
    if (line.empty() || line.front() != ' ') continue;
    const std::vector<std::string_view> fields = FirstFields(line);
    if (fields.size() < 2) continue;
    // With a width of 6, " V....D libx264 ..." yields "libx264". The legend line " V..... = Video"
    // passes this test too and is dropped by IsName, because its second field is "=".
    if (std::find(flag_widths.begin(), flag_widths.end(), fields[0].size()) == flag_widths.end()) continue;
    if (!IsFlagsColumn(fields[0]) || !IsName(fields[1])) continue;
    names.emplace(fields[1]);
  }
  return names;
}

}  // namespace lv::node
