// What the latency benchmark's programs share: one clock and the files
// they leave behind for the analysis.
//
// Every program reads lv::Clock (CLOCK_MONOTONIC on Linux), which every
// process of this machine shares, in every network namespace, and which
// never steps; times are written as microseconds of it.
//
// The programs are ended by whoever started them, often by SIGKILL, so
// every record is written through at once: a file holds everything up
// to the moment its writer died.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lv::latency {

int64_t NowMicros();

// The folder named by LV_LATENCY_DIR, where the records go; an error
// when it is not set.
Result<std::string> RecordDir();

// The exit status of a program of the benchmark that ends with `err`:
// 0 for none, else 1 once the error is printed under the program's name.
int ExitStatus(std::string_view program, const Error& err);

// A file written through: each Line or Bytes is in the file when it
// returns.
class RecordFile {
 public:
  static Result<RecordFile> Create(const std::string& path);

  Error Line(std::string_view text);
  Error Bytes(std::span<const uint8_t> data);

 private:
  struct Closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };
  RecordFile(std::unique_ptr<std::FILE, Closer> file, std::string path)
      : file_(std::move(file)), path_(std::move(path)) {}

  std::unique_ptr<std::FILE, Closer> file_;
  std::string path_;
};

}  // namespace lv::latency
