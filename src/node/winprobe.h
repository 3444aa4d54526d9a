// Running FFmpeg to learn what this machine can do: the probe runner and
// the parser of FFmpeg's capability listings.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace lv::node {

// Wrapped by the error of a probe whose FFmpeg ran to its end with a
// non-zero exit status ("exit status 1"): the run itself worked, and
// callers that expect FFmpeg to fail accept it.
extern const Error kErrExitStatus;

struct ProbeOutput {
  std::string output;  // standard output and standard error together
  // Success, an error wrapping kErrExitStatus, the context's error when the
  // time limit passed or the work was cancelled, or why FFmpeg could not
  // be run at all.
  Error err;

  // FFmpeg ran to its end, whatever its exit status.
  bool RanToEnd() const { return !err || Is(err, kErrExitStatus); }
};

class ProbeRunner {
 public:
  virtual ~ProbeRunner() = default;
  // Runs `ffmpeg_` with `args` for at most `limit` (less when `ctx` ends
  // sooner), without a window; at below-normal priority when asked.
  virtual ProbeOutput Run(const Context& ctx, Clock::duration limit, const std::string& ffmpeg,
                          const std::vector<std::string>& args, bool below_normal) = 0;
};

// The runner that starts FFmpeg as a child process and kills it when the
// limit passes or the work is cancelled.
std::shared_ptr<ProbeRunner> NewProcessProbeRunner();

// The names in an FFmpeg "-filters" or "-encoders" listing: lines that
// begin with a space, whose first field is a flags column of one of the
// `flag_widths` (only "." and A to Z) and whose second field looks like a
// name. Legends and separator lines do not qualify.
std::set<std::string> ParseListedNames(std::string_view listing, std::initializer_list<size_t> flag_widths);

}  // namespace lv::node
