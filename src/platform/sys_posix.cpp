/*
 * Answers questions about the process and writes its output through the C library and Linux system
 * calls. Failed calls mostly become errors through LastError, which reads errno and so has to run
 * before another call can change it. LookPath takes PATH from GetEnv and tests each candidate with
 * IsExecutableFile. Both output functions go through WriteAllTo, which writes to the descriptor
 * directly and bypasses stdio's buffer.
 */
#include <locale.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "base/format.h"
#include "base/utf8.h"
#include "platform/path.h"
#include "platform/sys.h"
#include "platform/syserror.h"

extern char** environ;

namespace lv::sys {

std::string_view OsName() { return "linux"; }
std::string_view ArchName() { return "amd64"; }

Result<std::string> HostName() {
  // One byte is held back from gethostname and stays zero, because a name that was cut short may
  // come without a terminator.
  char buffer[HOST_NAME_MAX + 1] = {};
  if (gethostname(buffer, sizeof buffer - 1) != 0) return LastError("gethostname");
  return std::string(buffer);
}

std::optional<std::string> GetEnv(std::string_view name) {
  // A string_view need not end in a zero byte, so the name is copied into a string first.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Error SetEnv(std::string_view name, std::string_view value) {
  // The final 1 replaces a value that is already set; with 0 setenv would keep the old one and
  // still report success.
  if (setenv(std::string(name).c_str(), std::string(value).c_str(), 1) != 0) {
    return LastError("setenv", std::string(name));
  }
  return Error();
}

Error UnsetEnv(std::string_view name) {
  if (unsetenv(std::string(name).c_str()) != 0) return LastError("unsetenv", std::string(name));
  return Error();
}

std::vector<std::string> Environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

Result<std::string> ExecutablePath() {
  char buffer[PATH_MAX + 1];
  const ssize_t n = readlink("/proc/self/exe", buffer, PATH_MAX);
  if (n < 0) return LastError("readlink", "/proc/self/exe");
  // readlink adds no terminating zero, so the length it returned marks the end of the path.
  return std::string(buffer, static_cast<size_t>(n));
}

namespace {

// stat follows symbolic links, so a link to a program counts. Any one of the three execute bits is
// enough; whether this user holds it is not checked.
bool IsExecutableFile(const std::string& file) {
  struct stat info {};
  return stat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0;
}

}  // namespace

Result<std::string> LookPath(std::string_view file) {
  if (file.find('/') != std::string_view::npos) {
    if (IsExecutableFile(std::string(file))) return std::string(file);
    return Errorf("exec: %q: executable file not found", file);
  }
  const std::string search = GetEnv("PATH").value_or("");
  size_t start = 0;
  // The comparison is <= so that an empty last element is seen. For "/bin:" the first pass ends at
  // 4, start becomes 5, which equals the size, and the second pass tries the current folder. An
  // unset or empty PATH gives one such pass.
  while (start <= search.size()) {
    size_t end = search.find(':', start);
    if (end == std::string::npos) end = search.size();
    std::string dir = search.substr(start, end - start);
    if (dir.empty()) dir = ".";  // an empty PATH element is the current folder
    const std::string candidate = path::Join({dir, file});
    if (IsExecutableFile(candidate)) return candidate;
    start = end + 1;
  }
  return Errorf("exec: %q: executable file not found in $PATH", file);
}

Error RandomBytes(std::span<uint8_t> out) {
  size_t done = 0;
  // getrandom may deliver fewer bytes than asked for, so the loop goes on from `done` until the
  // span is full. An empty span succeeds without a call.
  while (done < out.size()) {
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      // A signal arrived before any bytes were delivered; nothing is lost by asking again.
      if (errno == EINTR) continue;
      return LastError("getrandom");
    }
    done += static_cast<size_t>(n);
  }
  return Error();
}

std::vector<std::string> CommandLineArgs(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

namespace {

void WriteAllTo(int fd, std::string_view text) {
  while (!text.empty()) {
    // A pipe or terminal may take only part of the text; the rest is offered again on the next
    // pass.
    const ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report it
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void WriteStdout(std::string_view text) {
  // Text printed earlier through stdio may still sit in its buffer. Flushing it first keeps the
  // output in order.
  std::fflush(stdout);
  WriteAllTo(STDOUT_FILENO, text);
}

void WriteStderr(std::string_view text) { WriteAllTo(STDERR_FILENO, text); }

std::string UpperCaseOrdinal(std::string_view text) {
  if (!Utf8Valid(text)) return std::string(text);
  // C.UTF-8 is built into the C library, so this cannot fail for want of
  // an installed locale; if it does all the same, only ASCII is mapped.
  static const locale_t kUtf8Locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string upper;
  upper.reserve(text.size());
  while (!text.empty()) {
    const Utf8Rune rune = DecodeUtf8(text);
    text.remove_prefix(rune.length);
    char32_t c = rune.code_point;
    // ASCII is mapped by hand, so it works without the locale: 'a' (0x61) less 0x20 is 'A' (0x41).
    if (c >= 'a' && c <= 'z') {
      c -= 'a' - 'A';
    } else if (c >= 0x80 && c <= 0xFFFF && kUtf8Locale != static_cast<locale_t>(nullptr)) {
      const wint_t mapped = towupper_l(static_cast<wint_t>(c), kUtf8Locale);
      // Only a mapping that stays within one UTF-16 unit, as on Windows.
      if (mapped <= 0xFFFF && (mapped < 0xD800 || mapped > 0xDFFF)) c = static_cast<char32_t>(mapped);
    }
    AppendUtf8(upper, c);
  }
  return upper;
}

std::string ConsoleOutputText(std::string bytes) { return bytes; }

std::string ConsoleOutputText(std::string bytes, unsigned) { return bytes; }

}  // namespace lv::sys
