// What each platform's process implementation provides to the shared part
// (process.cpp). Not for use outside src/platform.
#pragma once

#include <optional>
#include <span>

#include "platform/process.h"

namespace lv::proc::detail {

// Defined per platform: the parent's end of one pipe, and a started child.
struct PipeEnd;
struct ProcessHandle;

Result<size_t> ReadPipe(PipeEnd& end, std::span<uint8_t> out);
Error WritePipe(PipeEnd& end, std::span<const uint8_t> data);
void ClosePipe(PipeEnd& end);

int ProcessId(const ProcessHandle& handle);
// Waits at most `limit` (for ever without one); nullopt while running.
Result<std::optional<int>> WaitProcess(ProcessHandle& handle, std::optional<Clock::duration> limit);
Error KillProcess(ProcessHandle& handle);

// Closes the handles that `command` hands to its child (Stdio::Handle):
// Start runs this on every way out, after the child has its copies.
void CloseHandedOver(const Command& command);

}  // namespace lv::proc::detail
