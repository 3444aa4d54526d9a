#include "control/msg.h"

#include <gtest/gtest.h>

namespace lv::control {
namespace {

Status IdleStatus() {
  Status s;
  s.AssignmentStateKnown = true;
  return s;
}

TEST(MsgEncodeTest, KeyOrderAndOmission) {
  struct Case {
    Msg msg;
    const char* json;
  };
  Msg hello;
  hello.Type = "hello";
  hello.ID = "lab-1-3fa2b91c";
  hello.Name = "教室 1";
  hello.Kind = "both";
  hello.Ingest = "push";
  hello.Platform = "windows/amd64";
  hello.Version = "0.6.7";
  hello.Host = "lab-1";
  hello.Status = IdleStatus();

  Msg status;
  status.Type = "status";
  status.Status = IdleStatus();
  status.Inputs = std::vector<Input>{};

  Msg with_displays = status;
  with_displays.Displays = std::vector<Display>{};

  Msg full_status;
  full_status.Type = "status";
  full_status.Status = Status{true, true, true, "r1", true, "r2", 0, 4500000, 0, "備註", true, ""};
  full_status.Inputs = std::vector<Input>{{"screen:1", "screen", "螢幕 1", 1920, 1080, true, false, ""},
                                          {"audio:sys", "audio", "系統聲音", 0, 0, false, true, "n"}};
  full_status.Displays = std::vector<Display>{{"d0", "主螢幕", 0, 0, 1920, 1080, true}, {"d1", "", -1280, 0, 1280, 720, false}};

  Msg settings;
  settings.Type = "settings";
  settings.Settings = Settings{};

  Case cases[] = {
      {hello,
       R"({"type":"hello","id":"lab-1-3fa2b91c","name":"教室 1","kind":"both","ingest":"push","platform":"windows/amd64","version":"0.6.7","host":"lab-1","status":{"streaming":false,"assignmentStateKnown":true,"sourceAssigned":false,"receiving":false,"quality":0}})"},
      {status,
       R"({"type":"status","status":{"streaming":false,"assignmentStateKnown":true,"sourceAssigned":false,"receiving":false,"quality":0},"inputs":[]})"},
      {with_displays,
       R"({"type":"status","status":{"streaming":false,"assignmentStateKnown":true,"sourceAssigned":false,"receiving":false,"quality":0},"inputs":[],"displays":[]})"},
      {full_status,
       R"({"type":"status","status":{"streaming":true,"assignmentStateKnown":true,"sourceAssigned":true,"sourceRouteId":"r1","receiving":true,"receiverRouteId":"r2","quality":0,"bitrate":4500000,"note":"備註","playbackClosed":true},"inputs":[{"id":"screen:1","kind":"screen","name":"螢幕 1","w":1920,"h":1080,"primary":true},{"id":"audio:sys","kind":"audio","name":"系統聲音","loopback":true,"note":"n"}],"displays":[{"id":"d0","name":"主螢幕","x":0,"y":0,"w":1920,"h":1080,"primary":true},{"id":"d1","name":"","x":-1280,"y":0,"w":1280,"h":720}]})"},
      {settings, R"({"type":"settings","settings":{}})"},
      {Msg{}, R"({"type":""})"},
  };
  for (const Case& c : cases) EXPECT_EQ(Encode(c.msg), c.json);
}

TEST(MsgEncodeTest, InvalidUtf8IsReplacedNotFatal) {
  Msg m;
  m.Type = "status";
  m.Status = IdleStatus();
  m.Status->Note = "bad\xff";
  EXPECT_NE(Encode(m).find("\"note\":\"bad\xEF\xBF\xBD\""), std::string::npos);
}

TEST(MsgDecodeTest, PresentEmptyAndAbsentStayDistinct) {
  Result<Msg> with = Decode(R"({"type":"settings","settings":{}})");
  ASSERT_TRUE(with.ok());
  ASSERT_TRUE(with->Settings.has_value());
  EXPECT_TRUE(with->Settings->IsZero());

  Result<Msg> without = Decode(R"({"type":"settings"})");
  ASSERT_TRUE(without.ok());
  EXPECT_FALSE(without->Settings.has_value());

  Result<Msg> null_select = Decode(R"({"type":"source","select":null})");
  ASSERT_TRUE(null_select.ok());
  EXPECT_FALSE(null_select->Select.has_value());
}

TEST(MsgDecodeTest, AssignmentFieldsAndUnknownKeys) {
  Result<Msg> m = Decode(
      R"({"type":"source","routeId":"r9","mode":"push","addr":"10.0.0.5","port":39210,"future":{"x":[1]},)"
      R"("select":{"video":"screen:2","audio":"audio:sys","videoName":"v"},"output":{"display":"d1","mode":"audio"}})");
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->Type, "source");
  EXPECT_EQ(m->RouteID, "r9");
  EXPECT_EQ(m->Port, 39210);
  EXPECT_EQ(m->Select->Video, "screen:2");
  EXPECT_EQ(m->Select->VideoName, "v");
  EXPECT_EQ(m->Output->Mode, "audio");
  EXPECT_FALSE(m->Select->IsZero());
}

TEST(MsgDecodeTest, WrongTypesMakeTheMessageUndecodable) {
  for (const char* text : {
           R"({"type":"welcome","heartbeatSec":"15"})",
           R"({"type":"welcome","heartbeatSec":1.5})",
           R"({"type":7})",
           R"({"type":"x","ok":"true"})",
           R"({"type":"status","status":[]})",
           R"({"type":"status","inputs":{}})",
           R"({"type":"status","inputs":[1]})",
           R"({"type":"status","displays":[{"x":"0"}]})",
           R"({"type":"x","port":18446744073709551615})",
           R"(["type"])",
           R"({"type":"x")",
           "",
       }) {
    EXPECT_FALSE(Decode(text).ok()) << text;
  }
}

TEST(MsgDecodeTest, RoundTrip) {
  Msg m;
  m.Type = "receive";
  m.RouteID = "r1";
  m.Addr = "::1";
  m.Port = 39300;
  m.Output = OutputSel{"d0", "主螢幕", "video"};
  m.Inputs = std::vector<Input>{{"camera:0", "camera", "Cam \"HD\"", 1280, 720, false, false, ""}};
  Result<Msg> back = Decode(Encode(m));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, m);
}

TEST(RecordTest, IsZero) {
  EXPECT_TRUE(Status{}.IsZero());
  Status at;
  at.At = "2026-11-11T11:19:20.5+08:00";
  EXPECT_FALSE(at.IsZero());
  EXPECT_FALSE(IdleStatus().IsZero());
  EXPECT_TRUE(OutputSel{}.IsZero());
  EXPECT_FALSE((OutputSel{"", "", "audio"}.IsZero()));
  EXPECT_TRUE(InputSel{}.IsZero());
  EXPECT_FALSE((Settings{0, 0, 0, 30}.IsZero()));
}

}  // namespace
}  // namespace lv::control
