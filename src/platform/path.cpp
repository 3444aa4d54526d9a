/*
 * Handles paths as text only, without asking the file system, so links are not followed when ".."
 * is resolved. VolumeLength measures the Windows volume, and the other steps work on what follows
 * it; under POSIX rules it is 0. Join and Dir finish in Clean, while Base just narrows its view
 * and copies the result. Nothing is shared between calls.
 */
#include "platform/path.h"

#include <vector>

namespace lv::path {
namespace {

char Separator(Rules rules) { return rules == Rules::kWindows ? '\\' : '/'; }

// Length of the volume at the start of a Windows path: "C:" or
// "\\server\share".
size_t VolumeLength(std::string_view p, Rules rules) {
  if (rules != Rules::kWindows) return 0;
  if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) {
    return 2;
  }
  // "\\srv\data\x" gives 10, the length of "\\srv\data". "\\srv" alone, or a '.' as third
  // character, is no volume and gives 0.
  if (p.size() >= 5 && IsSeparator(p[0], rules) && IsSeparator(p[1], rules) && !IsSeparator(p[2], rules) &&
      p[2] != '.') {
    size_t n = 3;
    while (n < p.size() && !IsSeparator(p[n], rules)) ++n;  // server
    if (n + 1 < p.size() && !IsSeparator(p[n + 1], rules)) {
      ++n;
      while (n < p.size() && !IsSeparator(p[n], rules)) ++n;  // share
      return n;
    }
  }
  return 0;
}

}  // namespace

bool IsSeparator(char c, Rules rules) { return c == '/' || (rules == Rules::kWindows && c == '\\'); }

bool IsAbs(std::string_view p, Rules rules) {
  if (rules == Rules::kPosix) return !p.empty() && p[0] == '/';
  const size_t volume = VolumeLength(p, rules);
  if (volume == 0) return false;
  if (volume > 2) return true;  // UNC
  // "C:" and "C:x" depend on the drive's current directory, so a separator must follow the colon.
  return p.size() > 2 && IsSeparator(p[2], rules);
}

std::string Clean(std::string_view original, Rules rules) {
  const size_t volume_length = VolumeLength(original, rules);
  std::string volume(original.substr(0, volume_length));
  if (rules == Rules::kWindows) {
    for (char& c : volume)
      if (c == '/') c = '\\';
  }
  std::string_view p = original.substr(volume_length);
  if (p.empty()) {
    if (volume_length > 2) return volume;  // UNC share alone
    return volume + ".";
  }
  const bool rooted = IsSeparator(p[0], rules);
  std::vector<std::string_view> elements;
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && IsSeparator(p[i], rules)) ++i;
    size_t j = i;
    while (j < p.size() && !IsSeparator(p[j], rules)) ++j;
    std::string_view element = p.substr(i, j - i);
    i = j;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // "a/../../b" pushes a, pops it, keeps the second ".." and gives "../b". A rooted path drops
      // it instead: "/../a" gives "/a".
      if (!elements.empty() && elements.back() != "..") {
        elements.pop_back();
      } else if (!rooted) {
        elements.push_back(element);
      }
      continue;
    }
    elements.push_back(element);
  }
  const char sep = Separator(rules);
  std::string out = volume;
  if (rooted) out += sep;
  for (size_t k = 0; k < elements.size(); ++k) {
    if (k > 0) out += sep;
    out += elements[k];
  }
  // Reached when an unrooted path cancels out, as "a/.." does.
  if (out == volume) out += '.';
  return out;
}

std::string Join(std::initializer_list<std::string_view> parts, Rules rules) {
  std::string joined;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (!joined.empty() && !IsSeparator(joined.back(), rules)) joined += Separator(rules);
    joined += part;
  }
  // Clean would turn "" into ".", so a join of nothing returns early and stays empty.
  if (joined.empty()) return "";
  return Clean(joined, rules);
}

std::string Dir(std::string_view p, Rules rules) {
  const size_t volume_length = VolumeLength(p, rules);
  // Stops just after the last separator: "/a" leaves "/", and "a" leaves "", which Clean turns
  // into ".".
  size_t i = p.size();
  while (i > volume_length && !IsSeparator(p[i - 1], rules)) --i;
  std::string directory = Clean(p.substr(volume_length, i - volume_length), rules);
  // A share alone is its own directory; appending "." would change the share's name.
  if (directory == "." && volume_length > 2) return std::string(p.substr(0, volume_length));
  return std::string(p.substr(0, volume_length)) + directory;
}

std::string Base(std::string_view p, Rules rules) {
  if (p.empty()) return ".";
  while (p.size() > 1 && IsSeparator(p.back(), rules)) p.remove_suffix(1);
  p = p.substr(VolumeLength(p, rules));
  size_t i = p.size();
  while (i > 0 && !IsSeparator(p[i - 1], rules)) --i;
  p = p.substr(i);
  // Roots end up empty here: "/" has nothing after its separator, and "C:\" loses first its
  // separator, then its volume.
  if (p.empty()) return std::string(1, Separator(rules));
  return std::string(p);
}

}  // namespace lv::path
