// A stand-in for taskkill.exe in Wine prefixes of end-to-end tests: Wine's
// own taskkill refuses "/T", so the launcher's tree stop could not succeed
// there. It takes the one command line the launcher gives,
//   taskkill /PID n /T /F
// and ends process n and all its descendants with the Win32 API. Process n
// goes first: while it lives it may start another child (the node starts
// FFmpeg for its device lists), which a list of its descendants taken
// before would miss. Windows keeps an ended parent's id in its children's
// records, so its descendants are still found afterwards, and once it has
// ended the list can only shrink; it is taken again until it is empty.
// Exit status: 0 when process n was ended, 128 when there is no process n
// (as the real tool), 1 on a bad command line or a failed end.
#include <windows.h>

#include <shellapi.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cwchar>
#include <set>
#include <string>
#include <vector>

namespace {

struct Entry {
  DWORD pid = 0;
  DWORD parent = 0;
};

bool Snapshot(std::vector<Entry>& entries) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    entries.push_back({entry.th32ProcessID, entry.th32ParentProcessID});
  }
  CloseHandle(snapshot);
  return true;
}

// `root` and its descendants, parents before children. A process whose
// recorded parent id was reused by a later process would make a cycle;
// each id is taken once.
std::vector<DWORD> Tree(const std::vector<Entry>& entries, DWORD root) {
  std::vector<DWORD> tree{root};
  std::set<DWORD> seen{root};
  for (size_t i = 0; i < tree.size(); ++i) {
    for (const Entry& entry : entries) {
      if (entry.parent == tree[i] && entry.pid != 0 && seen.insert(entry.pid).second) tree.push_back(entry.pid);
    }
  }
  return tree;
}

bool End(DWORD pid) {
  HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return false;
  const bool ended = TerminateProcess(process, 1) != 0 && WaitForSingleObject(process, 5000) == WAIT_OBJECT_0;
  CloseHandle(process);
  return ended;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr) return 1;
  const std::vector<std::wstring> args(argv + 1, argv + argc);
  LocalFree(argv);
  if (args.size() != 4 || _wcsicmp(args[0].c_str(), L"/PID") != 0 || _wcsicmp(args[2].c_str(), L"/T") != 0 ||
      _wcsicmp(args[3].c_str(), L"/F") != 0) {
    std::fputs("ERROR: only \"/PID n /T /F\" is understood.\n", stderr);
    return 1;
  }
  wchar_t* end = nullptr;
  const unsigned long pid = std::wcstoul(args[1].c_str(), &end, 10);
  if (args[1].empty() || *end != L'\0' || pid == 0) {
    std::fputs("ERROR: invalid process id.\n", stderr);
    return 1;
  }
  std::vector<Entry> entries;
  if (!Snapshot(entries)) {
    std::fputs("ERROR: no process snapshot.\n", stderr);
    return 1;
  }
  bool found = false;
  for (const Entry& entry : entries) found = found || entry.pid == pid;
  if (!found) {
    std::printf("ERROR: The process \"%lu\" not found.\n", pid);
    return 128;
  }
  // The handle held open keeps process n's id from being given to another
  // process while its descendants are looked for.
  HANDLE root = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
  if (root == nullptr || TerminateProcess(root, 1) == 0 || WaitForSingleObject(root, 5000) != WAIT_OBJECT_0) {
    if (root != nullptr) CloseHandle(root);
    std::printf("ERROR: The process with PID %lu could not be terminated.\n", pid);
    return 1;
  }
  // A descendant that ended meanwhile is no failure; one that cannot be
  // ended is left to the caller's own check.
  for (int round = 0; round < 10; ++round) {
    entries.clear();
    if (!Snapshot(entries)) break;
    const std::vector<DWORD> tree = Tree(entries, pid);
    if (tree.size() == 1) break;
    for (size_t i = 1; i < tree.size(); ++i) End(tree[i]);
  }
  CloseHandle(root);
  std::printf("SUCCESS: The process with PID %lu has been terminated.\n", pid);
  return 0;
}
