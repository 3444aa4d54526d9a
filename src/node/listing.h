// The console listing of capturable inputs (the -list option).
#pragma once

#include <string>
#include <vector>

#include "node/capture.h"

namespace lv::node {

// Rows of cells aligned like tab stops: each column as wide as its widest
// cell in characters plus two spaces; the last cell of a row is not padded.
std::string AlignColumns(const std::vector<std::vector<std::string>>& rows);

// The whole listing for inputs already in canonical order.
std::string FormatListing(const std::vector<Input>& inputs, const std::vector<std::string>& notes);

// Prints the listing of `cap_` to standard output ("" ffmpeg: the
// no-FFmpeg line).
void ListInputs(Capture& cap, const std::string& ffmpeg);

}  // namespace lv::node
