/*
 * Checks how FFmpeg's printed text and a table of monitors become the lists of devices and screens
 * that can be captured. A DirectShow listing passes through ParseDShowDevices to WinDevice records
 * and then through WinDeviceInputs to Input records, while monitors go through WinScreenInputs. An
 * Input's device string starts with the capture method, followed by fields parted by semicolons.
 * The three sample listings are shared by the parsing, completeness and input tests, so a change
 * to one shifts expectations in several places. The tests work on literal data, with no FFmpeg run
 * and no real device.
 */
#include "node/winlist.h"

#include <gtest/gtest.h>

#include "node/winprobe.h"

namespace lv::node {
namespace {

// FFmpeg 4.x: section headers, devices without markers.
constexpr std::string_view kOlderListing =
    "[dshow @ 000001d9c5b8e440] DirectShow video devices (some may be both video and audio devices)\r\n"
    "[dshow @ 000001d9c5b8e440]  \"HD Webcam\"\r\n"
    "[dshow @ 000001d9c5b8e440]     Alternative name \"@device_pnp_\\\\?\\usb#vid_0c45&pid_6713#{65e8773d}\\global\"\r\n"
    "[dshow @ 000001d9c5b8e440]  \"USB Camera\"\r\n"
    "[dshow @ 000001d9c5b8e440]  \"USB Camera\"\r\n"
    "[dshow @ 000001d9c5b8e440] DirectShow audio devices\r\n"
    "[dshow @ 000001d9c5b8e440]  \"Microphone (Realtek(R) Audio)\"\r\n"
    "[dshow @ 000001d9c5b8e440]     Alternative name \"@device_cm_{33D9A762}\\wave_{A1B2}\"\r\n"
    "[dshow @ 000001d9c5b8e440]  \"Stereo Mix (Realtek(R) Audio)\"\r\n"
    "dummy: Immediate exit requested\r\n";

// FFmpeg 5 and later: a marker after each device, no headers.
constexpr std::string_view kNewerListing =
    "[dshow @ 0000020f7d0bd6c0] \"HD Webcam\" (video)\n"
    "[dshow @ 0000020f7d0bd6c0]   Alternative name \"@device_pnp_\\\\?\\usb#vid_0c45\\global\"\n"
    "[dshow @ 0000020f7d0bd6c0] \"OBS Virtual Camera\" (none)\n"
    "[dshow @ 0000020f7d0bd6c0] \"Line In: Front\" (audio)\n"
    "[dshow @ 0000020f7d0bd6c0]   Alternative name \"@device_cm_{33D9A762}\\wave_{C3D4}\"\n"
    "[dshow @ 0000020f7d0bd6c0] \"Mic: Rear\" (audio)\n"
    "[in#0 @ 0000020f7d0bd400] Error opening input: Immediate exit requested\n"
    "Error opening input file dummy.\n";

// What an old Windows FFmpeg says under Wine, where there are no devices.
constexpr std::string_view kNoDevices =
    "[dshow @ 0000000000cb3340] DirectShow video devices (some may be both video and audio devices)\r\n"
    "[dshow @ 0000000000cb3340] Could not enumerate video devices (or none found).\r\n"
    "[dshow @ 0000000000cb3340] DirectShow audio devices\r\n"
    "[dshow @ 0000000000cb3340] Could not enumerate audio only devices (or none found).\r\n"
    "dummy: Immediate exit requested\r\n";

// One leading bracketed group is removed and the rest is trimmed of blanks and line ends. Only the
// first group goes, so "[dshow] x" survives behind "[in#0 @ 01]". Without a closing bracket
// nothing is cut except the surrounding blanks.
TEST(WinListTest, StripLogPrefix) {
  EXPECT_EQ(StripLogPrefix("[dshow @ 0000] \"Cam\" (video)\r\n"), "\"Cam\" (video)");
  EXPECT_EQ(StripLogPrefix("[in#0 @ 01] [dshow] x"), "[dshow] x");
  EXPECT_EQ(StripLogPrefix("  [no closing bracket  "), "[no closing bracket");
  EXPECT_EQ(StripLogPrefix("\r\n"), "");
}

// In the older form the kind of a device comes from the section header above it, in the newer form
// from the marker on its own line. An alternative name belongs to the device listed just before
// it, and a device without one keeps an empty string.
TEST(WinListTest, BothListingForms) {
  // The two "USB Camera" entries must both survive, because WinDeviceInputs tells them apart by
  // counting equal names. The backslashes in the alternative names are carried over as FFmpeg
  // printed them, with no unescaping.
  EXPECT_EQ(
      ParseDShowDevices(kOlderListing),
      (std::vector<WinDevice>{{"HD Webcam", "@device_pnp_\\\\?\\usb#vid_0c45&pid_6713#{65e8773d}\\global", "camera"},
                              {"USB Camera", "", "camera"},
                              {"USB Camera", "", "camera"},
                              {"Microphone (Realtek(R) Audio)", "@device_cm_{33D9A762}\\wave_{A1B2}", "audio"},
                              {"Stereo Mix (Realtek(R) Audio)", "", "audio"}}));
  // "OBS Virtual Camera" is marked "(none)", neither video nor audio, so it yields no entry. The
  // names contain colons, which must not end them early.
  EXPECT_EQ(ParseDShowDevices(kNewerListing),
            (std::vector<WinDevice>{{"HD Webcam", "@device_pnp_\\\\?\\usb#vid_0c45\\global", "camera"},
                                    {"Line In: Front", "@device_cm_{33D9A762}\\wave_{C3D4}", "audio"},
                                    {"Mic: Rear", "", "audio"}}));
  EXPECT_TRUE(ParseDShowDevices(kNoDevices).empty());
}

// The first five lines give nothing: an alternative name with no device before it, a quote that
// never closes, a name of blanks only, a device with neither marker nor section, and an
// alternative name without a value. The last two lines form one device, which shows that both
// names are trimmed and that the "alternative name" label is matched in any letter case.
TEST(WinListTest, OddLines) {
  EXPECT_EQ(ParseDShowDevices("Alternative name \"@orphan\"\n"
                              "\"unterminated (video)\n"
                              "\"  \" (video)\n"
                              "\"No section yet\"\n"
                              "ALTERNATIVE NAME\n"
                              "\"  Spaced  \" (video)\n"
                              "alternative NAME \" @upper \"\n"),
            (std::vector<WinDevice>{{"Spaced", "@upper", "camera"}}));
  EXPECT_TRUE(ParseDShowDevices("").empty());
}

// A listing counts as complete only when it holds both FFmpeg's closing words and some sign that
// devices were really enumerated. Finding no devices is still a complete answer, so kNoDevices
// passes although it parses to an empty list.
TEST(WinListTest, Completeness) {
  EXPECT_TRUE(WinDeviceListLooksComplete(kOlderListing));
  EXPECT_TRUE(WinDeviceListLooksComplete(kNewerListing));
  EXPECT_TRUE(WinDeviceListLooksComplete(kNoDevices));
  // The two signs may come in either order; here the closing words stand before the enumeration
  // message.
  EXPECT_TRUE(WinDeviceListLooksComplete("Error opening input file dummy.\nCould not enumerate video devices\n"));
  // Cut off before the audio section, without FFmpeg's closing words.
  EXPECT_FALSE(WinDeviceListLooksComplete(kOlderListing.substr(0, kOlderListing.find("DirectShow audio"))));
  // Closing words alone do not show that any listing took place, and in the next check a device
  // alone does not show that the listing reached its end.
  EXPECT_FALSE(WinDeviceListLooksComplete("Error opening input file dummy.\n"));
  EXPECT_FALSE(WinDeviceListLooksComplete("[dshow] \"Cam\" (video)\n"));
  EXPECT_FALSE(WinDeviceListLooksComplete(""));
}

// Recognises recording devices that carry the computer's own sound by name alone, in several
// languages and whatever follows the name, such as a driver in parentheses.
TEST(WinListTest, LoopbackNames) {
  for (const char* name : {"Stereo Mix (Realtek Audio)", "STEREO MIX", "StereoMix", "Wave Out Mix", "What U Hear (SB)",
                           "立體聲混音 (Realtek(R) Audio)", "立体声混音", "ステレオ ミキサー", "스테레오 믹스",
                           "MIXAGE STÉRÉO (Realtek)", "Mezcla estéreo", "CABLE Output (VB-Audio Virtual Cable)",
                           "VoiceMeeter Output", "VoiceMeeter Aux Output", "virtual-audio-capturer"}) {
    EXPECT_TRUE(IsLoopbackName(name)) << name;
  }
  // Near misses: "Stereo Microphone" shares its first nine characters with "Stereo Mix", so a
  // shortened pattern would catch it. "Cable Input" differs from the matching "CABLE Output" by
  // direction, and "mixage stereo" lacks the accents of the French name.
  for (const char* name : {"Microphone (Realtek Audio)", "Stereo Microphone", "Cable Input", "mixage stereo", ""}) {
    EXPECT_FALSE(IsLoopbackName(name)) << name;
  }
}

// The device string reads method, media type, number among namesakes, then the name to open. That
// number starts at 0 while the label starts at "#2", so the second "USB Camera" is shown as "USB
// Camera #2" and opened as "dshow;video;1;USB Camera". Ids count from 1 within each kind.
TEST(WinListTest, DeviceInputs) {
  std::vector<Input> inputs = WinDeviceInputs(ParseDShowDevices(kOlderListing));
  std::vector<Input> newer = WinDeviceInputs(ParseDShowDevices(kNewerListing));
  // Both results are joined only to share one table. Numbering restarts with each call, which is
  // why "camera:1" and "audio:1" occur twice in it.
  inputs.insert(inputs.end(), newer.begin(), newer.end());
  struct Want {
    const char* id;
    const char* kind;
    const char* name;
    const char* device;
    bool loopback;
  } want[] = {
      {"camera:1", "camera", "HD Webcam", "dshow;video;0;HD Webcam", false},
      {"camera:2", "camera", "USB Camera", "dshow;video;0;USB Camera", false},
      {"camera:3", "camera", "USB Camera #2", "dshow;video;1;USB Camera", false},
      {"audio:1", "audio", "Microphone (Realtek(R) Audio)", "dshow;audio;0;Microphone (Realtek(R) Audio)", false},
      {"audio:2", "audio", "Stereo Mix (Realtek(R) Audio)", "dshow;audio;0;Stereo Mix (Realtek(R) Audio)", true},
      {"camera:1", "camera", "HD Webcam", "dshow;video;0;HD Webcam", false},
      // A ":" in the name: opened by the alternative name when there is one.
      {"audio:1", "audio", "Line In: Front", "dshow;audio;0;@device_cm_{33D9A762}\\wave_{C3D4}", false},
      {"audio:2", "audio", "Mic: Rear", "dshow;audio;0;Mic: Rear", false},
  };
  // Must stop the test on a mismatch, since the loop indexes want by the size of inputs.
  ASSERT_EQ(inputs.size(), std::size(want));
  for (size_t i = 0; i < inputs.size(); ++i) {
    const Input& in = inputs[i];
    EXPECT_EQ(in.id, want[i].id) << i;
    EXPECT_EQ(in.kind, want[i].kind) << i;
    EXPECT_EQ(in.name, want[i].name) << i;
    EXPECT_EQ(in.device, want[i].device) << i;
    EXPECT_EQ(in.loopback, want[i].loopback) << i;
    // Only a loopback device gets a note, which says that it is the sound this computer is
    // playing.
    EXPECT_EQ(in.note, want[i].loopback ? "系統聲音（這台電腦正在播的聲音）" : "") << i;
    EXPECT_EQ(in.width, 0);
  }
}

// Devices with a colon in the name are opened by their alternative name, so the number shown to
// the user and the number in the device string can differ.
TEST(WinListTest, NamesakesWithAlternativeNamesNeedNoNumber) {
  // The device path picks one device by itself; a number on top of it
  // would ask for a second device of that path, which does not exist.
  std::vector<Input> inputs = WinDeviceInputs({{"Mic: USB", "@device_cm_{1}\\wave_{A}", "audio"},
                                               {"Mic: USB", "@device_cm_{1}\\wave_{B}", "audio"},
                                               {"Mic: USB", "", "audio"}});
  ASSERT_EQ(inputs.size(), 3u);
  EXPECT_EQ(inputs[1].name, "Mic: USB #2");
  // The label says "#2", yet the number in the device string stays 0 because the path already
  // selects the device.
  EXPECT_EQ(inputs[1].device, "dshow;audio;0;@device_cm_{1}\\wave_{B}");
  EXPECT_EQ(inputs[2].name, "Mic: USB #3");
  // Without an alternative name the plain name has to do, so the number must count both earlier
  // namesakes, including those opened by path: 0, 1, then 2.
  EXPECT_EQ(inputs[2].device, "dshow;audio;2;Mic: USB");
}

// Ids follow the position on the desktop, while ddagrab keeps the index from the enumeration.
// Sorted by left edge and then top, the monitors come out as 1, 0, 3, 2, 4, so "screen:4" is
// opened as "ddagrab;2".
TEST(WinListTest, ScreensLeftToRightThenTopToBottom) {
  // Each row holds the enumeration index, left, top, width, height and whether the monitor is
  // primary. The primary one is not leftmost here, so a sort that put it first would fail.
  const std::vector<WinMonitor> monitors{
      {0, 0, 0, 1920, 1080, true},    {1, -1920, 0, 1920, 1080, false}, {2, 1920, 0, 1280, 1024, false},
      {3, 0, 1080, 1366, 768, false}, {4, 1920, 0, 800, 600, false},  // same corner as monitor 2: enumeration order
  };
  std::vector<Input> gpu = WinScreenInputs(monitors, true);
  std::vector<Input> cpu = WinScreenInputs(monitors, false);
  struct Want {
    const char* id;
    const char* name;
    int w, h;
    bool primary;
    const char* gpu_device;
    const char* cpu_device;
  } want[] = {
      {"screen:1", "螢幕 1", 1920, 1080, false, "ddagrab;1", "gdigrab;-1920;0;1920;1080"},
      {"screen:2", "螢幕 2（主）", 1920, 1080, true, "ddagrab;0", "gdigrab;0;0;1920;1080"},
      {"screen:3", "螢幕 3", 1366, 768, false, "ddagrab;3", "gdigrab;0;1080;1366;768"},
      {"screen:4", "螢幕 4", 1280, 1024, false, "ddagrab;2", "gdigrab;1920;0;1280;1024"},
      {"screen:5", "螢幕 5", 800, 600, false, "ddagrab;4", "gdigrab;1920;0;800;600"},
  };
  ASSERT_EQ(gpu.size(), std::size(want));
  ASSERT_EQ(cpu.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    // The capture method may change only the device string and the note; every other field checked
    // here has to agree in both lists.
    for (const Input* in : {&gpu[i], &cpu[i]}) {
      EXPECT_EQ(in->id, want[i].id);
      EXPECT_EQ(in->kind, "screen");
      EXPECT_EQ(in->name, want[i].name);
      EXPECT_EQ(in->width, want[i].w);
      EXPECT_EQ(in->height, want[i].h);
      EXPECT_EQ(in->primary, want[i].primary);
    }
    EXPECT_EQ(gpu[i].device, want[i].gpu_device);
    EXPECT_EQ(gpu[i].note, "");
    // gdigrab is given a rectangle instead of an index: left, top, width, height. A monitor left
    // of the primary one has a negative left edge, as in "gdigrab;-1920;0;1920;1080".
    EXPECT_EQ(cpu[i].device, want[i].cpu_device);
    EXPECT_EQ(cpu[i].note, "沒有 ddagrab，改用 gdigrab：CPU 高很多，而且抓不到獨佔全螢幕的程式");
  }
}

// The limit is appended to a note that is already there, with a full-width semicolon between them,
// and stands alone when the note was empty.
TEST(WinListTest, ScreenLimitNotes) {
  std::vector<Input> screens = WinScreenInputs({{0, 0, 0, 1920, 1080, true}}, false);
  screens.push_back(Input{"screen:9", "screen", "bare", 0, 0, false, false, "", ""});
  // The copy has to be taken before the first call, because AddScreenLimitNotes changes the list
  // in place and a later copy would carry both limits.
  std::vector<Input> emulated = screens;
  AddScreenLimitNotes(screens, false);
  AddScreenLimitNotes(emulated, true);
  EXPECT_EQ(screens[0].note,
            "沒有 ddagrab，改用 gdigrab：CPU 高很多，而且抓不到獨佔全螢幕的程式；"
            "沒有 ddagrab，改用 CPU 的 gdigrab：實際上限 720p、15 fps、3 Mbps（1080p／30 fps 實測會掉到約 1 張／秒）");
  EXPECT_EQ(screens[1].note,
            "沒有 ddagrab，改用 CPU 的 gdigrab：實際上限 720p、15 fps、3 Mbps（1080p／30 fps 實測會掉到約 1 張／秒）");
  EXPECT_EQ(emulated[0].note,
            "沒有 ddagrab，改用 gdigrab：CPU 高很多，而且抓不到獨佔全螢幕的程式；"
            "Windows ARM64 的 x64 gdigrab 相容模式：實際上限 720p、15 fps、3 Mbps");
}

// The id ends in a word instead of a number, so it cannot collide with the "audio:1" style ids of
// WinDeviceInputs.
TEST(WinListTest, SystemSoundInput) {
  const Input in = SystemSoundInput();
  EXPECT_EQ(in, (Input{"audio:system", "audio", "系統聲音（這台電腦正在播的聲音）", 0, 0, false, true, "",
                       "wasapi;loopback"}));
}

// The second argument gives the accepted widths of the flag column, which tells table rows from
// other text.
TEST(ListedNamesTest, EncodersAndFilters) {
  constexpr std::string_view kEncoders =
      "Encoders:\n"
      " V..... = Video\n"
      " A..... = Audio\n"
      " .F.... = Frame-level multithreading\n"
      " ------\n"
      " V....D h264_nvenc           NVIDIA NVENC H.264 encoder (codec h264)\r\n"
      " V..... libx264              libx264 H.264 / AVC (codec h264)\n"
      " V....D h264_mf              H264 via MediaFoundation (codec h264)\n"
      "V..... notindented          starts at the margin\n"
      " V.... shortflags           five wide\n"
      " V...d. lowerflag           lower-case flag\n"
      " A..... -dash               bad name\n"
      " A..... _under              bad name\n"
      " A..... aac\n"
      " A..... pcm_s16le           ok\n"
      " A..... bad/name            slash\n";
  // Legend rows have six flags too but drop out because "=" is no name. Also refused are a row
  // without indentation, five flags, a lower-case flag, and names that start with "-" or "_" or
  // contain "/". A missing description does no harm, as "aac" shows.
  EXPECT_EQ(ParseListedNames(kEncoders, {6}),
            (std::set<std::string>{"h264_nvenc", "libx264", "h264_mf", "aac", "pcm_s16le"}));

  constexpr std::string_view kFilters =
      "Filters:\n"
      "  T.. = Timeline support\n"
      "  A = Audio input/output\n"
      "  | = Source or sink filter\n"
      " ... abench            A->A       Benchmark part of a filtergraph.\n"
      " T.C ddagrab           |->V       Grab Windows Desktop images using Desktop Duplication API.\n"
      " TS scale2ref          VV->VV     Scale the input video size.\n"
      " .... toolong          V->V       Four wide.\n";
  // Two widths are accepted because "TS" has two flags and "T.C" has three; the row with four is
  // refused.
  EXPECT_EQ(ParseListedNames(kFilters, {2, 3}), (std::set<std::string>{"abench", "ddagrab", "scale2ref"}));
  EXPECT_TRUE(ParseListedNames("", {6}).empty());
}

}  // namespace
}  // namespace lv::node
