/*
 * Checks the semicolon-separated text that names a capture device. EncodeWinDevice writes a
 * WinDeviceSpec as text and ParseWinDevice reads it back, so a spec must survive the round trip.
 * The parser forgives bad numbers but refuses an empty region, an empty dshow name and an unknown
 * grabber.
 */
#include "node/windevice.h"

#include <gtest/gtest.h>

#include "support/support.h"

namespace lv::node {
namespace {

WinDeviceSpec Spec(std::string grabber) {
  WinDeviceSpec s;
  s.grabber = std::move(grabber);
  return s;
}

TEST(WinDeviceTest, EncodeThenParseKeepsEveryField) {
  WinDeviceSpec dda = Spec("ddagrab");
  dda.output_index = 2;
  WinDeviceSpec gdi = Spec("gdigrab");
  gdi.x = -1920;
  gdi.y = -200;
  gdi.width = 1920;
  gdi.height = 1080;
  WinDeviceSpec cam = Spec("dshow");
  cam.dshow_kind = "video";
  cam.device_number = 1;
  // Only the first three semicolons separate fields; everything after them is the name, so
  // semicolons in it need no escaping.
  cam.device_name = "USB;Camera;;x";
  WinDeviceSpec mic = Spec("dshow");
  mic.dshow_kind = "audio";
  mic.device_name = "@device_cm_{33D9A762}\\wave_{A1B2}";
  WinDeviceSpec sound = Spec("wasapi");
  // The text form carries no kind for wasapi; the parser fills in "audio", so the spec must hold
  // it to compare equal.
  sound.dshow_kind = "audio";

  struct Case {
    WinDeviceSpec spec;
    const char* text;
  } cases[] = {
      {dda, "ddagrab;2"},
      {gdi, "gdigrab;-1920;-200;1920;1080"},
      {cam, "dshow;video;1;USB;Camera;;x"},
      {mic, "dshow;audio;0;@device_cm_{33D9A762}\\wave_{A1B2}"},
      {sound, "wasapi;loopback"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeWinDevice(c.spec), c.text);
    Result<WinDeviceSpec> parsed = ParseWinDevice(c.text);
    ASSERT_OK(parsed) << c.text;
    EXPECT_EQ(*parsed, c.spec) << c.text;
  }
  EXPECT_EQ(EncodeWinDevice(Spec("avfoundation")), "");
}

// An unreadable number, or one too large for int such as 99999999999, becomes 0 instead of an
// error.
TEST(WinDeviceTest, LenientNumbers) {
  EXPECT_EQ(ParseWinDevice("ddagrab;x")->output_index, 0);
  EXPECT_EQ(ParseWinDevice("ddagrab;3;ignored;also")->output_index, 3);
  EXPECT_EQ(ParseWinDevice("ddagrab;+4")->output_index, 4);
  EXPECT_EQ(ParseWinDevice("ddagrab;99999999999")->output_index, 0);
  EXPECT_EQ(ParseWinDevice("dshow;video;two;Cam")->device_number, 0);
  EXPECT_EQ(ParseWinDevice("gdigrab;a;+-1;10;10")->x, 0);
  EXPECT_EQ(ParseWinDevice("wasapi;whatever")->dshow_kind, "audio");
  // The kind is checked where the device is used, not here.
  EXPECT_EQ(ParseWinDevice("dshow;sideways;0;Cam")->dshow_kind, "sideways");
}

// gdigrab takes exactly five fields, so one missing or one extra is refused. Text without a
// semicolon is quoted whole, while an unknown grabber is quoted alone, with its quote mark
// escaped.
TEST(WinDeviceTest, Errors) {
  struct Case {
    const char* device;
    const char* error;
  } cases[] = {
      {"", "node: 認不得的 Windows 裝置字串 \"\""},
      {"wasapi", "node: 認不得的 Windows 裝置字串 \"wasapi\""},
      {"gdigrab;0;0;0;720", "node: gdigrab 的擷取範圍是空的 \"gdigrab;0;0;0;720\""},
      {"gdigrab;0;0;1280;-1", "node: gdigrab 的擷取範圍是空的 \"gdigrab;0;0;1280;-1\""},
      {"gdigrab;0;0;1280", "node: gdigrab 裝置字串欄位數不對 \"gdigrab;0;0;1280\""},
      {"gdigrab;0;0;1280;720;5", "node: gdigrab 裝置字串欄位數不對 \"gdigrab;0;0;1280;720;5\""},
      {"dshow;video;0", "node: dshow 裝置字串欄位數不對 \"dshow;video;0\""},
      {"dshow;video;0;", "node: dshow 裝置名稱是空的 \"dshow;video;0;\""},
      {"avfoundation;0", "node: 不支援的 grabber \"avfoundation\""},
      {"x\"y;1\n", "node: 不支援的 grabber \"x\\\"y\""},
  };
  for (const Case& c : cases) {
    Result<WinDeviceSpec> parsed = ParseWinDevice(c.device);
    ASSERT_FALSE(parsed.ok()) << c.device;
    EXPECT_EQ(parsed.error().message(), c.error);
  }
}

}  // namespace
}  // namespace lv::node
