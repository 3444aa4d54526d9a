/*
 * Registers typed flags and fills the callers' variables from the command line. String, Bool and
 * Int write the default through the target pointer at once and keep that pointer, so the variable
 * must outlive any later Parse. Parse splits each argument into name and value, looks the name up
 * with Find and lets Set convert and store it. Registration therefore comes before Parse, and
 * Given and Args are meaningful after it.
 */
#include "base/flags.h"

#include <algorithm>
#include <charconv>

#include "base/format.h"

namespace lv {

const Error kErrHelp = NewError("flag: help requested");

Result<bool> ParseBoolWord(std::string_view word) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  // The match is exact, so "tRUE" or an empty word reaches the error below.
  if (std::ranges::find(kTrue, word) != std::end(kTrue)) return true;
  if (std::ranges::find(kFalse, word) != std::end(kFalse)) return false;
  return Errorf("invalid syntax");
}

void FlagSet::String(std::string* target, std::string name, std::string default_value, std::string help) {
  *target = default_value;
  flags_.push_back({std::move(name), Kind::kString, target, Quote(default_value), std::move(help)});
  // Quote gives two quote characters for an empty default, which Usage would print; no text means
  // no "(default ...)" part.
  if (default_value.empty()) flags_.back().default_text.clear();
}

void FlagSet::Bool(bool* target, std::string name, bool default_value, std::string help) {
  *target = default_value;
  flags_.push_back({std::move(name), Kind::kBool, target, default_value ? "true" : "", std::move(help)});
}

void FlagSet::Int(int64_t* target, std::string name, int64_t default_value, std::string help) {
  *target = default_value;
  flags_.push_back(
      {std::move(name), Kind::kInt, target, default_value ? std::to_string(default_value) : "", std::move(help)});
}

FlagSet::Flag* FlagSet::Find(std::string_view name) {
  // With duplicate names the first registration wins. The pointer returned is into flags_, so
  // registering another flag may invalidate it.
  for (Flag& flag : flags_) {
    if (flag.name == name) return &flag;
  }
  return nullptr;
}

bool FlagSet::Given(std::string_view name) const {
  for (const Flag& flag : flags_) {
    if (flag.name == name) return flag.given;
  }
  return false;
}

Error FlagSet::Set(Flag& flag, std::string_view value) {
  switch (flag.kind) {
    case Kind::kString: *static_cast<std::string*>(flag.target) = std::string(value); break;
    case Kind::kBool: {
      Result<bool> parsed = ParseBoolWord(value);
      // Returning before the store leaves the target and the given mark as they were.
      if (!parsed) return Errorf("invalid boolean value %q for -%s: parse error", value, flag.name);
      *static_cast<bool*>(flag.target) = *parsed;
      break;
    }
    case Kind::kInt: {
      int64_t number = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
      // from_chars stops at the first character it can't use, so "12x" converts 12 but leaves end
      // short of the text's end. A number outside int64_t is reported through ec.
      if (value.empty() || ec != std::errc() || end != value.data() + value.size()) {
        return Errorf("invalid value %q for flag -%s: parse error", value, flag.name);
      }
      *static_cast<int64_t*>(flag.target) = number;
      break;
    }
  }
  flag.given = true;
  return Error();
}

Error FlagSet::Parse(std::span<const std::string> args) {
  // After an error the rest stays empty, but flags set before the bad argument keep their new
  // values.
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" is too short to be a flag and counts as an ordinary argument.
    if (arg.size() < 2 || arg[0] != '-') break;
    int dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
      dashes = 2;
    }
    std::string_view body = arg.substr(static_cast<size_t>(dashes));
    if (body.empty() || body[0] == '-' || body[0] == '=') return Errorf("bad flag syntax: %s", arg);
    std::string_view name = body;
    std::string_view value;
    bool has_value = false;
    // Only the first '=' splits, so "-a=b=c" gives the name "a" and the value "b=c".
    if (size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    Flag* flag = Find(name);
    if (flag == nullptr) {
      if (name == "h" || name == "help") return kErrHelp;
      return Errorf("flag provided but not defined: -%s", name);
    }
    // A boolean never takes the next argument: in "-list false", "false" ends the flags and lands
    // in rest_.
    if (flag->kind == Kind::kBool) {
      LV_TRY(Set(*flag, has_value ? value : std::string_view("true")));
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return Errorf("flag needs an argument: -%s", name);
      // The next argument is taken whatever it looks like, even with a leading dash. For {"-n",
      // "5", "file"}, i moves to 1 here and the loop steps it to 2, where "file" stops the
      // parsing.
      value = args[++i];
    }
    LV_TRY(Set(*flag, value));
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Error();
}

std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  for (const Flag& flag : flags_) sorted.push_back(&flag);
  // Sorting pointers leaves flags_ in registration order, which Find relies on for duplicate
  // names.
  std::ranges::sort(sorted, {}, &Flag::name);
  std::string out = Sprintf("Usage of %s:\n", program_);
  for (const Flag* flag : sorted) {
    out += "  -" + flag->name;
    if (flag->kind == Kind::kString) out += " string";
    if (flag->kind == Kind::kInt) out += " int";
    out += "\n    \t" + flag->help;
    if (!flag->default_text.empty()) out += " (default " + flag->default_text + ")";
    out += "\n";
  }
  return out;
}

}  // namespace lv
