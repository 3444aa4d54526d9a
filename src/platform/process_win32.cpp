// Child processes on Windows: CreateProcessW with a Unicode environment
// block, and the child's three standard handles as the only handles it
// inherits (PROC_THREAD_ATTRIBUTE_HANDLE_LIST), so that pipes and files of
// other children started at the same time never leak into this one. Our
// ends of pipes are overlapped named pipes, so that Close from another
// thread can cancel a Read or Write that is waiting.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/scope_guard.h"
#include "platform/deferred_close.h"
#include "platform/process_internal.h"
#include "platform/syserror.h"
#include "platform/win32/unique_handle.h"
#include "platform/win32/wide.h"

namespace lv::proc {

namespace {

using win32::Widen;

using platform::UniqueHandle;

// Milliseconds for WaitForSingleObject, rounded up so a wait never ends
// early, and below INFINITE (the caller loops for the rest).
DWORD WaitTimeout(std::optional<Clock::time_point> deadline) {
  if (!deadline) return INFINITE;
  auto left = *deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms);
}

}  // namespace

bool OwnedHandle::valid() const {
  const HANDLE handle = reinterpret_cast<HANDLE>(native_);
  return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

void OwnedHandle::Close() {
  if (valid()) CloseHandle(reinterpret_cast<HANDLE>(std::exchange(native_, 0)));
}

namespace detail {

// The parent's end of a pipe.
struct PipeEnd {
  PipeEnd(UniqueHandle pipe_handle, UniqueHandle closed_event, std::string pipe_name)
      : pipe(std::move(pipe_handle)), closed_signal(std::move(closed_event)), name(std::move(pipe_name)) {}

  platform::DeferredClose<UniqueHandle> pipe;  // the server end of an overlapped named pipe
  UniqueHandle closed_signal;                  // manual-reset event, set by Close
  std::string name;                            // "stdout of C:\...\tool.exe", for errors

  // One overlapped ReadFile or WriteFile on `handle`, waited for until it
  // completes or Close cancels it. The system's error code, or the bytes
  // moved.
  Result<DWORD> Transfer(HANDLE handle, bool write, void* data, DWORD size, DWORD* error_code) {
    *error_code = ERROR_SUCCESS;
    UniqueHandle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!done.valid()) return sys::LastError("CreateEvent", name);
    OVERLAPPED overlapped{};
    overlapped.hEvent = done.get();
    BOOL ok = write ? WriteFile(handle, data, size, nullptr, &overlapped)
                    : ReadFile(handle, data, size, nullptr, &overlapped);
    if (!ok) {
      DWORD code = GetLastError();
      if (code != ERROR_IO_PENDING) {
        *error_code = code;
        return DWORD{0};
      }
      HANDLE waits[2] = {done.get(), closed_signal.get()};
      if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
        CancelIoEx(handle, &overlapped);
      }
    }
    DWORD moved = 0;
    if (!GetOverlappedResult(handle, &overlapped, &moved, TRUE)) {
      *error_code = GetLastError();
      if (*error_code == ERROR_OPERATION_ABORTED) return kErrPipeClosed;
    }
    return moved;
  }
};

using PipeUse = platform::DeferredClose<UniqueHandle>::Use;

Result<size_t> ReadPipe(PipeEnd& end, std::span<uint8_t> out) {
  PipeUse use(end.pipe);
  if (!use) return kErrPipeClosed;
  if (out.empty()) return size_t{0};
  const DWORD size = static_cast<DWORD>(std::min<size_t>(out.size(), 1u << 30));
  for (;;) {
    DWORD code = ERROR_SUCCESS;
    LV_ASSIGN_OR_RETURN(DWORD n, end.Transfer(use.get(), false, out.data(), size, &code));
    // The writer closing its end is the end of the data.
    if (code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED || code == ERROR_HANDLE_EOF) {
      return size_t{0};
    }
    if (code != ERROR_SUCCESS && code != ERROR_MORE_DATA) return sys::CodeError("ReadFile", end.name, code);
    // A zero-length write by the child completes a read with nothing in
    // it; that is not the end.
    if (n > 0) return static_cast<size_t>(n);
  }
}

Error WritePipe(PipeEnd& end, std::span<const uint8_t> data) {
  PipeUse use(end.pipe);
  if (!use) return kErrPipeClosed;
  while (!data.empty()) {
    const DWORD size = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD code = ERROR_SUCCESS;
    LV_ASSIGN_OR_RETURN(DWORD n, end.Transfer(use.get(), true, const_cast<uint8_t*>(data.data()), size, &code));
    if (code != ERROR_SUCCESS) return sys::CodeError("WriteFile", end.name, code);
    data = data.subspan(n);
  }
  return {};
}

void ClosePipe(PipeEnd& end) {
  end.pipe.Close([&end] { SetEvent(end.closed_signal.get()); });
}

struct ProcessHandle {
  UniqueHandle process;
  DWORD pid = 0;
  std::string program;
};

int ProcessId(const ProcessHandle& handle) { return static_cast<int>(handle.pid); }

Result<std::optional<int>> WaitProcess(ProcessHandle& handle, std::optional<Clock::duration> limit) {
  std::optional<Clock::time_point> deadline;
  if (limit) deadline = Clock::now() + *limit;
  for (;;) {
    DWORD waited = WaitForSingleObject(handle.process.get(), WaitTimeout(deadline));
    if (waited == WAIT_OBJECT_0) break;
    if (waited != WAIT_TIMEOUT) return sys::LastError("WaitForSingleObject", handle.program);
    if (deadline && Clock::now() >= *deadline) return std::optional<int>();
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(handle.process.get(), &code)) {
    return sys::LastError("GetExitCodeProcess", handle.program);
  }
  return std::optional<int>(static_cast<int>(code));
}

Error KillProcess(ProcessHandle& handle) {
  if (WaitForSingleObject(handle.process.get(), 0) == WAIT_OBJECT_0) return {};
  if (TerminateProcess(handle.process.get(), 1)) return {};
  Error err = sys::LastError("TerminateProcess", handle.program);
  // It may have ended on its own in the meantime.
  if (WaitForSingleObject(handle.process.get(), 0) == WAIT_OBJECT_0) return {};
  return err;
}

}  // namespace detail

namespace {

struct ChildStream {
  UniqueHandle child;                       // inheritable; what the child gets
  std::shared_ptr<detail::PipeEnd> parent;  // our end, for a pipe
};

SECURITY_ATTRIBUTES* Inheritable() {
  static SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return &attributes;
}

Result<UniqueHandle> OpenNull() {
  UniqueHandle null(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, Inheritable(),
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!null.valid()) return sys::LastError("CreateFile", "NUL");
  return null;
}

// A named pipe whose server end (overlapped, ours) and client end
// (synchronous, inheritable, the child's) are connected to each other and
// to nothing else: one instance only, created first, local clients only.
Result<ChildStream> MakePipe(bool child_reads, const std::string& name) {
  static std::atomic<uint64_t> counter{0};
  const std::wstring path = Widen(Sprintf("\\\\.\\pipe\\lumenvale-%d-%d", GetCurrentProcessId(), counter++));
  UniqueHandle server(CreateNamedPipeW(
      path.c_str(),
      (child_reads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND) | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 64 << 10, 64 << 10, 0, nullptr));
  if (!server.valid()) return sys::LastError("CreateNamedPipe", name);
  // The access an anonymous pipe's ends have, for children that query or
  // set the pipe's state.
  const DWORD access = child_reads ? (GENERIC_READ | FILE_WRITE_ATTRIBUTES) : (GENERIC_WRITE | FILE_READ_ATTRIBUTES);
  UniqueHandle client(
      CreateFileW(path.c_str(), access, 0, Inheritable(), OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!client.valid()) return sys::LastError("CreateFile", name);
  UniqueHandle connected(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!connected.valid()) return sys::LastError("CreateEvent", name);
  OVERLAPPED overlapped{};
  overlapped.hEvent = connected.get();
  if (!ConnectNamedPipe(server.get(), &overlapped)) {
    DWORD code = GetLastError();
    if (code == ERROR_IO_PENDING) {
      CancelIoEx(server.get(), &overlapped);
      DWORD ignored = 0;
      GetOverlappedResult(server.get(), &overlapped, &ignored, TRUE);
      return sys::CodeError("ConnectNamedPipe", name, ERROR_PIPE_NOT_CONNECTED);
    }
    if (code != ERROR_PIPE_CONNECTED) return sys::CodeError("ConnectNamedPipe", name, code);
  }
  UniqueHandle closed(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!closed.valid()) return sys::LastError("CreateEvent", name);
  ChildStream stream;
  stream.child = std::move(client);
  stream.parent = std::make_shared<detail::PipeEnd>(std::move(server), std::move(closed), name);
  return stream;
}

std::string StreamName(DWORD std_handle, const std::string& program) {
  static const char* const kNames[] = {"stdin", "stdout", "stderr"};
  const int index = std_handle == STD_INPUT_HANDLE ? 0 : std_handle == STD_OUTPUT_HANDLE ? 1 : 2;
  return Sprintf("%s of %s", kNames[index], program);
}

Result<ChildStream> OpenStream(const Stdio& stdio, DWORD std_handle, const std::string& program) {
  const bool input = std_handle == STD_INPUT_HANDLE;
  ChildStream stream;
  switch (stdio.kind) {
    case Stdio::Kind::kInherit: {
      // Our own handle, duplicated as inheritable. Without one (a GUI
      // program has none) the child gets the null device, so its writes
      // succeed and its reads end.
      HANDLE own = GetStdHandle(std_handle);
      if (own != nullptr && own != INVALID_HANDLE_VALUE) {
        HANDLE copy = nullptr;
        if (DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
          stream.child.Reset(copy);
          return stream;
        }
      }
      LV_ASSIGN_OR_RETURN(stream.child, OpenNull());
      return stream;
    }
    case Stdio::Kind::kNull: {
      LV_ASSIGN_OR_RETURN(stream.child, OpenNull());
      return stream;
    }
    case Stdio::Kind::kFile: {
      const std::wstring path = Widen(stdio.path);
      const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
      HANDLE file;
      if (input) {
        file = CreateFileW(path.c_str(), GENERIC_READ, share, Inheritable(), OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
      } else if (stdio.append) {
        // Append-only access: every write of the child lands at the end,
        // even when another process appends to the same file.
        const DWORD access = FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA | READ_CONTROL | SYNCHRONIZE;
        file = CreateFileW(path.c_str(), access, share, Inheritable(), OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
      } else {
        file = CreateFileW(path.c_str(), GENERIC_WRITE, share, Inheritable(), CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
      }
      stream.child.Reset(file);
      if (!stream.child.valid()) return sys::LastError("CreateFile", stdio.path);
      return stream;
    }
    case Stdio::Kind::kPipe: return MakePipe(input, StreamName(std_handle, program));
    case Stdio::Kind::kHandle: {
      // An inheritable copy for the child; the handle handed over stays
      // uninheritable and is closed by Start alone.
      if (!stdio.handle || !stdio.handle->valid()) {
        return sys::CodeError("DuplicateHandle", StreamName(std_handle, program), ERROR_INVALID_HANDLE);
      }
      HANDLE copy = nullptr;
      if (!DuplicateHandle(GetCurrentProcess(), reinterpret_cast<HANDLE>(stdio.handle->native()), GetCurrentProcess(),
                           &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
        return sys::LastError("DuplicateHandle", StreamName(std_handle, program));
      }
      stream.child.Reset(copy);
      return stream;
    }
  }
  return stream;
}

bool HasVariable(const std::vector<std::string>& env, std::string_view name) {
  for (const std::string& entry : env) {
    if (entry.size() <= name.size() || entry[name.size()] != '=') continue;
    if (CompareStringOrdinal(Widen(entry.substr(0, name.size())).c_str(), -1, Widen(name).c_str(), -1, TRUE) ==
        CSTR_EQUAL) {
      return true;
    }
  }
  return false;
}

// "NAME=value" entries as a Unicode environment block. Many programs (the
// sockets library among them) cannot start without SYSTEMROOT, so it is
// carried over from ours when the list leaves it out.
std::wstring EnvironmentBlock(const std::vector<std::string>& env) {
  std::wstring block;
  for (const std::string& entry : env) {
    block += Widen(entry);
    block.push_back(L'\0');
  }
  if (!HasVariable(env, "SYSTEMROOT")) {
    wchar_t root[MAX_PATH];
    DWORD n = GetEnvironmentVariableW(L"SYSTEMROOT", root, MAX_PATH);
    if (n > 0 && n < MAX_PATH) {
      block += L"SYSTEMROOT=";
      block.append(root, n);
      block.push_back(L'\0');
    }
  }
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// The attribute list that limits what the child inherits to `handles`.
class HandleList {
 public:
  Error Init(std::vector<HANDLE>& handles) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
      list_ = nullptr;
      return sys::LastError("InitializeProcThreadAttributeList");
    }
    if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                   handles.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return sys::LastError("UpdateProcThreadAttribute");
    }
    return {};
  }
  ~HandleList() {
    if (list_) DeleteProcThreadAttributeList(list_);
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// The longest command line CreateProcessW takes, terminator included.
constexpr size_t kMaxCommandLine = 32768;

}  // namespace

Result<InputPipe> NewInputPipe(std::string_view name) {
  LV_ASSIGN_OR_RETURN(ChildStream stream, MakePipe(true, std::string(name)));
  // Kept uninheritable until a start hands a copy to its child.
  if (!SetHandleInformation(stream.child.get(), HANDLE_FLAG_INHERIT, 0)) {
    return sys::LastError("SetHandleInformation", std::string(name));
  }
  InputPipe pipe;
  pipe.writer = Pipe(std::move(stream.parent));
  pipe.reader = std::make_shared<OwnedHandle>(reinterpret_cast<OwnedHandle::Native>(stream.child.Release()));
  return pipe;
}

Result<Process> Process::Start(const Command& command) {
  const ScopeGuard close_handed_over = [&command] { detail::CloseHandedOver(command); };
  if (command.program.empty()) return NewError("proc: no program to run");

  std::wstring command_line = Widen(BuildWindowsCommandLine(command.program, command.args));
  if (command_line.size() >= kMaxCommandLine) {
    return Errorf("proc: command line of %s is %d characters, longer than Windows accepts", command.program,
                  command_line.size());
  }

  ChildStream streams[3];
  LV_ASSIGN_OR_RETURN(streams[0], OpenStream(command.stdin_stream, STD_INPUT_HANDLE, command.program));
  LV_ASSIGN_OR_RETURN(streams[1], OpenStream(command.stdout_stream, STD_OUTPUT_HANDLE, command.program));
  if (!command.stderr_to_stdout) {
    LV_ASSIGN_OR_RETURN(streams[2], OpenStream(command.stderr_stream, STD_ERROR_HANDLE, command.program));
  }
  HANDLE child_stderr = command.stderr_to_stdout ? streams[1].child.get() : streams[2].child.get();

  std::vector<HANDLE> inherited;
  for (HANDLE handle : {streams[0].child.get(), streams[1].child.get(), child_stderr}) {
    if (std::find(inherited.begin(), inherited.end(), handle) == inherited.end()) inherited.push_back(handle);
  }
  HandleList handle_list;
  LV_TRY(handle_list.Init(inherited));

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = streams[0].child.get();
  startup.StartupInfo.hStdOutput = streams[1].child.get();
  startup.StartupInfo.hStdError = child_stderr;
  if (command.hide_window) {
    startup.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    startup.StartupInfo.wShowWindow = SW_HIDE;
  }
  startup.lpAttributeList = handle_list.get();

  std::wstring env_block;
  if (command.env) env_block = EnvironmentBlock(*command.env);
  const std::wstring program = Widen(command.program);
  const std::wstring dir = Widen(command.dir);
  const DWORD flags = command.creation_flags | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;

  PROCESS_INFORMATION info{};
  if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
                      command.env ? env_block.data() : nullptr, dir.empty() ? nullptr : dir.c_str(),
                      &startup.StartupInfo, &info)) {
    const DWORD code = GetLastError();
    // A bad working directory fails the same call; say which it was.
    if (!dir.empty()) {
      DWORD attributes = GetFileAttributesW(dir.c_str());
      if (attributes == INVALID_FILE_ATTRIBUTES) return sys::LastError("CreateProcess", command.dir);
      if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return sys::CodeError("CreateProcess", command.dir, ERROR_DIRECTORY);
    }
    return sys::CodeError("CreateProcess", command.program, code);
  }
  const UniqueHandle thread(info.hThread);  // the child's first thread: not kept

  auto handle = std::make_shared<detail::ProcessHandle>();
  handle->process.Reset(info.hProcess);
  handle->pid = info.dwProcessId;
  handle->program = command.program;

  Process process;
  process.handle_ = std::move(handle);
  if (streams[0].parent) process.stdin_ = Pipe(std::move(streams[0].parent));
  if (streams[1].parent) process.stdout_ = Pipe(std::move(streams[1].parent));
  if (streams[2].parent) process.stderr_ = Pipe(std::move(streams[2].parent));
  return process;
}

}  // namespace lv::proc
