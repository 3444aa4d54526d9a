// The platform part of the FFplay stand-in used by the player's tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace lv::node::standin {

// Standard input in binary mode; reads up to `size` bytes, 0 at the end.
void UseBinaryStdin();
long ReadStdin(uint8_t* out, size_t size);
int ProcessId();

// Shows a window with `title` (Windows) and runs until it is closed, then
// calls `closed`; elsewhere returns at once without calling it.
void RunWindow(const std::string& title, bool topmost, int left, int top, const std::function<void()>& closed);

}  // namespace lv::node::standin
