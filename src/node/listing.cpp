/*
 * Prints the capture inputs of this machine as a text table, followed by the default choices and
 * the backend's notes. ListInputs fetches and sorts the inputs, FormatListing builds the rows and
 * AlignColumns pads them.
 */
#include "node/listing.h"

#include "base/format.h"
#include "base/utf8.h"
#include "platform/sys.h"

namespace lv::node {

std::string AlignColumns(const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> widths;
  for (const auto& row : rows) {
    // The last cell of a row is neither measured nor padded, so lines carry no padding at their
    // end.
    for (size_t i = 0; i + 1 < row.size(); ++i) {
      if (widths.size() <= i) widths.resize(i + 1, 0);
      widths[i] = std::max(widths[i], Utf8Length(row[i]));
    }
  }
  std::string out;
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) {
      out += row[i];
      // Pads to the widest cell plus two spaces: beside "screen:1", which has 8 characters, the
      // heading "ID" gets 8 + 2 - 2 = 8 spaces.
      if (i + 1 < row.size()) out.append(widths[i] + 2 - Utf8Length(row[i]), ' ');
    }
    out += '\n';
  }
  return out;
}

std::string FormatListing(const std::vector<Input>& inputs, const std::vector<std::string>& notes) {
  std::vector<std::vector<std::string>> rows{{"ID", "種類", "名稱", "解析度", "備註"}};
  for (const Input& in : inputs) {
    std::string remark = in.note;
    if (in.kind == kKindScreen && in.primary) remark = "主要 " + remark;
    if (in.loopback) remark = "系統聲音 " + remark;
    // A width of 0 or less means no known size and leaves the cell empty.
    rows.push_back({in.id, in.kind, in.name, in.width > 0 ? Sprintf("%dx%d", in.width, in.height) : "", remark});
  }
  std::string out = AlignColumns(rows);
  const Defaults defaults = PickDefaults(inputs);
  out += "\n";
  out += Sprintf("沒有指定時會用：視訊 %s／音訊 %s\n", defaults.video ? defaults.video->name : "（沒有）",
                 defaults.audio ? defaults.audio->name : "（沒有）");
  out += "（視訊預設挑副螢幕而不是主螢幕：投影機上的東西本來就是給全班看的，\n";
  out += "  主螢幕上有老師的信箱與成績單。）\n";
  for (const std::string& note : notes) out += Sprintf("⚠ %s\n", note);
  return out;
}

void ListInputs(Capture& cap, const std::string& ffmpeg) {
  if (ffmpeg.empty()) {
    sys::WriteStdout("找不到 ffmpeg，沒辦法列舉輸入。\n");
    return;
  }
  Result<std::vector<Input>> inputs = cap.List(Context::Background());
  if (!inputs) {
    sys::WriteStdout(Sprintf("列舉失敗：%v\n", inputs.error()));
    return;
  }
  Sort(*inputs);
  // Notes explain the facts of the last List, so they are fetched after it.
  sys::WriteStdout(FormatListing(*inputs, cap.Notes()));
}

}  // namespace lv::node
