// The stand-in's window: visible, titled as FFplay's would be, topmost
// when FFplay would be, and the end of the program when it is closed.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "ffplay_standin.h"
#include "platform/win32/wide.h"

namespace lv::node::standin {

namespace {

// Points at RunWindow()'s `closed`, which lives as long as the message loop that leads to its
// call; a window procedure gets no argument for it here.
const std::function<void()>* on_closed = nullptr;

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_DESTROY) {
    if (on_closed) (*on_closed)();
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

// Text mode would turn CR LF into LF and take a 0x1A byte for the end of the input, and either
// would break the boxes.
void UseBinaryStdin() { _setmode(_fileno(stdin), _O_BINARY); }

long ReadStdin(uint8_t* out, size_t size) {
  // A read of at most 1 MiB keeps the count within what _read takes; the caller goes on after
  // short reads.
  return _read(_fileno(stdin), out, static_cast<unsigned>(size > (1u << 20) ? (1u << 20) : size));
}

int ProcessId() { return static_cast<int>(GetCurrentProcessId()); }

void RunWindow(const std::string& title, bool topmost, int left, int top, const std::function<void()>& closed) {
  on_closed = &closed;
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = WindowProc;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = L"LumenvalePlayerStandin";
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  RegisterClassW(&window_class);
  const std::wstring wide_title = win32::Widen(title);
  HWND window = CreateWindowExW(topmost ? WS_EX_TOPMOST : 0, window_class.lpszClassName, wide_title.c_str(),
                                WS_OVERLAPPEDWINDOW | WS_VISIBLE, left, top, 320, 240, nullptr, nullptr,
                                window_class.hInstance, nullptr);
  // Without a window it returns at once and `closed` is not called.
  if (window == nullptr) return;
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

}  // namespace lv::node::standin
