// Command-line flags: "-name value", "-name=value", "--name" alike.
//
// A boolean flag takes no separate value ("-list", or "-list=false"); the
// words 1 t T TRUE true True and 0 f F FALSE false False are its values.
// Parsing stops at the first argument that is not a flag, and after "--".
// An unknown flag or a malformed value is returned as an error for the
// caller to report with the usage; "-h" and "-help", unless defined, return
// kErrHelp.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace lv {

extern const Error kErrHelp;  // "flag: help requested"

// Parses a boolean word as described above.
Result<bool> ParseBoolWord(std::string_view word);

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void String(std::string* target, std::string name, std::string default_value, std::string help);
  void Bool(bool* target, std::string name, bool default_value, std::string help);
  void Int(int64_t* target, std::string name, int64_t default_value, std::string help);

  Error Parse(std::span<const std::string> args);

  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  // Whether the flag was given on the command line.
  bool Given(std::string_view name) const;

  // "Usage of <program>:" and every flag, by name, with its help text.
  std::string Usage() const;

 private:
  enum class Kind { kString, kBool, kInt };
  struct Flag {
    std::string name;
    Kind kind;
    void* target;
    std::string default_text;
    std::string help;
    bool given = false;
  };
  Flag* Find(std::string_view name);
  Error Set(Flag& flag, std::string_view value);

  std::string program_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace lv
