// windows.h first: the other system headers build on its types.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <memory>

#include "platform/fs.h"
#include "platform/path.h"
#include "platform/sys.h"
#include "platform/syserror.h"
#include "platform/win32/owner_only.h"
#include "platform/win32/unique_handle.h"
#include "platform/win32/wide.h"

namespace lv::fs {
namespace {

using platform::UniqueFindHandle;
using platform::UniqueHandle;

// Takes the code as an argument for callers that can't rely on GetLastError: SetSecurityInfo and
// GetNamedSecurityInfoW return their status directly, and Remove and Rename save the code before
// calling anything else.
Error PathErrorCode(const char* call, std::string_view p, DWORD code) {
  return sys::CodeError(call, std::string(p), code);
}

// Reads the thread's last error, so it must be the first thing called after the failing API; any
// other system call in between may replace the code.
Error PathError(const char* call, std::string_view p) { return PathErrorCode(call, p, GetLastError()); }

// Lets a unique_ptr own memory that the security APIs allocate with LocalAlloc; delete would be
// the wrong way to release it.
struct LocalFreeDeleter {
  void operator()(void* p) const { LocalFree(p); }
};

// The current user's SID as text ("S-1-5-21-...").
Result<std::wstring> CurrentUserSid() {
  HANDLE opened = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &opened)) return sys::LastError("OpenProcessToken");
  const UniqueHandle token(opened);
  DWORD size = 0;
  // This call is expected to fail: with no buffer it just reports the size needed, so its result
  // isn't checked. If it fails for another reason, size stays 0, the buffer gets one byte, and the
  // second call reports the error.
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::unique_ptr<BYTE[]> buffer(new BYTE[size ? size : 1]);
  if (!GetTokenInformation(token.get(), TokenUser, buffer.get(), size, &size)) {
    return sys::LastError("GetTokenInformation");
  }
  wchar_t* text = nullptr;
  // User.Sid points into the same buffer that holds the TOKEN_USER, so the buffer has to live
  // until the conversion is done.
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid, &text)) {
    return sys::LastError("ConvertSidToStringSidW");
  }
  // The text belongs to the system's allocator, so it is copied first and then released with
  // LocalFree.
  std::wstring sid(text);
  LocalFree(text);
  return sid;
}

}  // namespace

// Full control for the owner, SYSTEM and Administrators, nothing inherited
// from the folder: ProgramData is readable by every user, and node.json
// holds the control-plane secret.
Error RestrictToOwner(HANDLE file, std::string_view p) {
  LV_ASSIGN_OR_RETURN(std::wstring user, CurrentUserSid());
  // In SDDL, "D:P" is an access list protected from inheritance, each "A" entry allows, "FA" is
  // full file access, and "SY" and "BA" are SYSTEM and the built-in Administrators. OwnerOnly
  // accepts these same three accounts, so a change here needs one there.
  const std::wstring sddl = L"D:P(A;;FA;;;" + user + L")(A;;FA;;;SY)(A;;FA;;;BA)";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return sys::LastError("ConvertStringSecurityDescriptorToSecurityDescriptorW");
  }
  // The dacl fetched below points into this descriptor, so the descriptor must stay allocated
  // until SetSecurityInfo has returned.
  std::unique_ptr<void, LocalFreeDeleter> owned(descriptor);
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted)) {
    return sys::LastError("GetSecurityDescriptorDacl");
  }
  // The PROTECTED flag is what cuts off inheritance on the file itself; without it the folder's
  // entries would be merged back in. Owner and group are passed as null because their flags aren't
  // set, which leaves them unchanged.
  const DWORD status = SetSecurityInfo(file, SE_FILE_OBJECT,
                                       DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                       nullptr, dacl, nullptr);
  if (status != ERROR_SUCCESS) return PathErrorCode("SetSecurityInfo", p, status);
  return Error();
}

namespace {

// Shared body of WriteFile and AppendFile: opens with the given disposition, narrows the access
// list if asked, then writes until the data is used up. A failure midway leaves the bytes already
// written in the file.
Error WriteWith(std::string_view p, std::string_view data, Access access, DWORD disposition, bool append) {
  // FILE_APPEND_DATA without the ordinary write right makes the system put each write at the
  // current end of the file, even if another process has extended it since the open.
  DWORD desired = append ? FILE_APPEND_DATA : GENERIC_WRITE;
  // Replacing the access list through this handle needs WRITE_DAC, which GENERIC_WRITE doesn't
  // include.
  if (access == Access::kOwnerOnly) desired |= WRITE_DAC | READ_CONTROL;
  UniqueHandle file(CreateFileW(win32::Widen(p).c_str(), desired,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return PathError("CreateFileW", p);
  Error err;
  // Done before the first byte is written, so the new data never sits in the file under the
  // folder's inherited access list. If it fails, the loop below is skipped and nothing is written.
  if (access == Access::kOwnerOnly) err = RestrictToOwner(file.get(), p);
  while (!err && !data.empty()) {
    DWORD written = 0;
    // The length parameter is a 32-bit DWORD, so a call is capped at 1 GiB: 2.5 GiB of data takes
    // at least three rounds. The loop advances by what was really written, not by what was asked.
    if (!::WriteFile(file.get(), data.data(), static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30)), &written,
                     nullptr)) {
      err = PathError("WriteFile", p);
      break;
    }
    data.remove_prefix(written);
  }
  // A write can still fail at the close; that is the write's failure.
  if (!CloseHandle(file.Release()) && !err) err = PathError("CloseHandle", p);
  return err;
}

// A text that can't be converted counts as no match, which in OwnerOnly makes the file count as
// open to others.
bool SameSid(PSID sid, const wchar_t* text) {
  PSID other = nullptr;
  if (!ConvertStringSidToSidW(text, &other)) return false;
  const bool same = EqualSid(sid, other);
  LocalFree(other);
  return same;
}

}  // namespace

// Reads in 16 KiB blocks until a read succeeds with zero bytes, which is the end of the file. The
// size isn't asked for beforehand, so a file that grows meanwhile is read to its new end. A failed
// read drops what was collected.
Result<std::string> ReadFile(std::string_view p) {
  // Sharing read, write and delete lets other processes write, rename or remove the file while it
  // is being read here.
  const UniqueHandle file(CreateFileW(win32::Widen(p).c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return PathError("CreateFileW", p);
  std::string content;
  char buffer[16384];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) return PathError("ReadFile", p);
    if (got == 0) break;
    content.append(buffer, got);
  }
  return content;
}

// CREATE_ALWAYS empties an existing file at the open, so a reader can see it empty or half written
// until the call returns.
Error WriteFile(std::string_view p, std::string_view data, Access access) {
  return WriteWith(p, data, access, CREATE_ALWAYS, false);
}

Error AppendFile(std::string_view p, std::string_view data, Access access) {
  return WriteWith(p, data, access, OPEN_ALWAYS, true);
}

// Works from the deepest folder upwards: a missing parent is created by recursion first, then the
// folder itself. The mode is handed down the recursion but has no effect on the folders created
// here.
Error MkdirAll(std::string_view p, int mode) {
  const std::wstring wide = win32::Widen(p);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return Error();
    // The path exists but isn't a folder, so the error is built by hand; no call has failed that
    // would have set this code.
    return PathErrorCode("CreateDirectoryW", p, ERROR_ALREADY_EXISTS);
  }
  const std::string parent = path::Dir(p);
  // Stops the recursion at the top: when Dir returns its own input, at ".", or at a drive root.
  // "C:\" has three characters and a colon, so for "C:\data" no attempt is made to create the
  // drive.
  if (parent != p && parent != "." && !(parent.size() <= 3 && parent.find(':') != std::string::npos)) {
    LV_TRY(MkdirAll(parent, mode));
  }
  // Another process may create the folder after the check above, so finding it already there
  // counts as success.
  if (!CreateDirectoryW(wide.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return PathError("CreateDirectoryW", p);
  }
  return Error();
}

Result<FileInfo> Stat(std::string_view p) {
  // Opening follows links the way stat() does, so a link describes its
  // target and a link to nothing is no file; the attributes of the path
  // alone would describe the link itself.
  const UniqueHandle file(CreateFileW(win32::Widen(p).c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  // FILE_FLAG_BACKUP_SEMANTICS in the open above is what allows a handle on a folder; without it,
  // Stat on a folder would fail here.
  if (!file.valid()) return PathError("CreateFileW", p);
  FileInfo info;
  if (GetFileType(file.get()) != FILE_TYPE_DISK) return info;  // a device or a pipe: neither
  BY_HANDLE_FILE_INFORMATION data{};
  if (!GetFileInformationByHandle(file.get(), &data)) return PathError("GetFileInformationByHandle", p);
  info.is_directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info.is_regular = !info.is_directory && (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0;
  // The size comes as two 32-bit halves: high 1 and low 0 make 4294967296 bytes. Widening before
  // the shift keeps the high half from being lost.
  info.size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return info;
}

// Reads the attributes of the path itself without opening it, so a link is reported as a link even
// when its target is gone. Such a result carries neither a size nor the regular flag.
Result<FileInfo> Lstat(std::string_view p) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(win32::Widen(p).c_str(), GetFileExInfoStandard, &data)) {
    return PathError("GetFileAttributesExW", p);
  }
  FileInfo info;
  if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    // A link or a junction; one to a folder is itself marked a folder.
    info.is_link = true;
    info.is_directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return info;
  }
  info.is_directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info.is_regular = !info.is_directory && (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0;
  info.size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return info;
}

// Checks the access list for entries that allow anyone besides the current user, SYSTEM and
// Administrators. A list with no entries grants nothing and gives true, unlike a missing list.
Result<bool> OwnerOnly(std::string_view p) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD status = GetNamedSecurityInfoW(win32::Widen(p).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                             nullptr, nullptr, &dacl, nullptr, &descriptor);
  if (status != ERROR_SUCCESS) return PathErrorCode("GetNamedSecurityInfoW", p, status);
  // Frees the descriptor on each return below; dacl and the entries read from it point into that
  // memory.
  std::unique_ptr<void, LocalFreeDeleter> owned(descriptor);
  if (dacl == nullptr) return false;  // no list at all: everyone has access
  LV_ASSIGN_OR_RETURN(std::wstring user, CurrentUserSid());
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACE_HEADER* header = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&header))) return sys::LastError("GetAce");
    // A deny entry can't widen access, so it doesn't matter whom it names.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    PSID sid = &reinterpret_cast<ACCESS_ALLOWED_ACE*>(header)->SidStart;
    // S-1-5-18 is SYSTEM and S-1-5-32-544 is the Administrators group, the accounts
    // RestrictToOwner writes as SY and BA. One stranger is enough to end the search.
    if (!SameSid(sid, user.c_str()) && !SameSid(sid, L"S-1-5-18") && !SameSid(sid, L"S-1-5-32-544")) return false;
  }
  return true;
}

// DeleteFileW answers a folder with "access denied", so that code leads to a second try as a
// folder. RemoveDirectoryW takes just an empty one.
Error Remove(std::string_view p) {
  const std::wstring wide = win32::Widen(p);
  if (DeleteFileW(wide.c_str())) return Error();
  const DWORD code = GetLastError();
  if (code == ERROR_ACCESS_DENIED && RemoveDirectoryW(wide.c_str())) return Error();
  // Reports the code saved from DeleteFileW, since the attempt at RemoveDirectoryW may have
  // replaced the last error.
  return PathErrorCode("DeleteFileW", p, code);
}

Error Rename(std::string_view from, std::string_view to) {
  const std::wstring wide_from = win32::Widen(from);
  const std::wstring wide_to = win32::Widen(to);
  // A file that another process has open, even with every sharing flag,
  // cannot be replaced: a reader that polls it (the launcher reads the
  // node's node.json) holds it only for a moment, so the replacement is
  // tried again for up to a second.
  const ULONGLONG deadline = GetTickCount64() + 1000;
  for (;;) {
    if (MoveFileExW(wide_from.c_str(), wide_to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return Error();
    }
    const DWORD code = GetLastError();
    // The two codes an open target can cause are retried; others, such as a missing source, fail
    // at once. The deadline is checked after an attempt, so at least one is made.
    if ((code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) || GetTickCount64() >= deadline) {
      return PathErrorCode("MoveFileExW", std::string(from) + " " + std::string(to), code);
    }
    Sleep(10);
  }
}

Result<std::vector<std::string>> ReadDir(std::string_view p) {
  WIN32_FIND_DATAW entry{};
  // The pattern "folder\*" lists the contents; the bare path would match the folder's own entry.
  // The first call already delivers an entry, hence the do loop.
  const UniqueFindHandle find(FindFirstFileW(win32::Widen(path::Join({p, "*"})).c_str(), &entry));
  if (!find.valid()) return PathError("FindFirstFileW", p);
  std::vector<std::string> names;
  do {
    std::string name = win32::Narrow(entry.cFileName);
    if (name != "." && name != "..") names.push_back(std::move(name));
  } while (FindNextFileW(find.get(), &entry));
  // The file system decides the order of the search, so sorting gives callers a stable one. It
  // compares character codes: "B" comes before "a".
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::string> MakeTempDir(std::string_view prefix) {
  wchar_t buffer[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, buffer);
  if (length == 0) return sys::LastError("GetTempPathW");
  const std::string base = win32::Narrow(std::wstring_view(buffer, length));
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint8_t salt[6];
    LV_TRY(sys::RandomBytes(salt));
    std::string name(prefix);
    // Uses the low four bits of each random byte, one hex digit apiece: 0x3f gives "f". Six digits
    // allow 16777216 names per prefix.
    for (uint8_t b : salt) name += "0123456789abcdef"[b & 15];
    const std::string dir = path::Join({base, name});
    if (CreateDirectoryW(win32::Widen(dir).c_str(), nullptr)) return dir;
    // A name already taken leads to a new draw; another failure, such as no write access, would
    // repeat for each name, so it is returned at once.
    if (GetLastError() != ERROR_ALREADY_EXISTS) return PathError("CreateDirectoryW", dir);
  }
  return PathErrorCode("CreateDirectoryW", base, ERROR_ALREADY_EXISTS);
}

Result<std::string> CurrentDir() {
  // With no buffer the call returns the length including the final zero, and the second call
  // returns it without. For "C:\a" that is 5 and then 4, so the resize drops the zero.
  const DWORD needed = GetCurrentDirectoryW(0, nullptr);
  if (needed == 0) return sys::LastError("GetCurrentDirectoryW");
  std::wstring buffer(needed, L'\0');
  const DWORD got = GetCurrentDirectoryW(needed, buffer.data());
  if (got == 0) return sys::LastError("GetCurrentDirectoryW");
  buffer.resize(got);
  return win32::Narrow(buffer);
}

// The system's own rule, which a join as text gets wrong: "\Lumenvale" is
// on the current folder's drive, "D:data" in the current folder of drive D
// (the one Windows remembers for it).
Result<std::string> Absolute(std::string_view p) {
  if (p.empty()) return CurrentDir();
  const std::wstring wide = win32::Widen(p);
  // The size needed changes if another thread changes the current folder
  // between the calls; ask again then.
  std::wstring buffer(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 4; ++attempt) {
    const DWORD got = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
    if (got == 0) return PathError("GetFullPathNameW", p);
    // A result smaller than the buffer is the length written, without the final zero. Otherwise it
    // is the size needed including that zero, and the buffer is enlarged to it for the next
    // attempt.
    if (got < buffer.size()) {
      buffer.resize(got);
      return path::Clean(win32::Narrow(buffer));
    }
    buffer.assign(got, L'\0');
  }
  return PathErrorCode("GetFullPathNameW", p, ERROR_INSUFFICIENT_BUFFER);
}

}  // namespace lv::fs
