/*
 * Checks the control messages as JSON text and the ticket preamble as bytes. The encoding tests
 * compare exact strings, so key order and left-out fields are part of what they hold fixed; the
 * decoding tests feed text to Decode and look at the fields, or only at whether it was accepted.
 * Several tests send a message through Encode and Decode and compare it whole. Where a limit is
 * tested, a value at the limit stands next to one just beyond it, so that a limit moved by one is
 * noticed.
 */
#include "control/msg.h"
#include "control/ticket.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "support/support.h"

namespace lv::control {
namespace {

// A status with nothing going on. The one flag keeps it from being zero by IsZero, which a default
// Status is.
Status IdleStatus() {
  Status s;
  s.assignment_state_known = true;
  return s;
}

TEST(MsgEncodeTest, KeyOrderAndOmission) {
  struct Case {
    Msg msg;
    const char* json;
  };
  Msg hello;
  hello.type = "hello";
  hello.id = "lab-1-3fa2b91c";
  hello.name = "教室 1";
  hello.kind = "both";
  hello.ingest = "push";
  hello.platform = "windows/amd64";
  hello.version = "0.6.7";
  hello.host = "lab-1";
  hello.status = IdleStatus();

  Msg status;
  status.type = "status";
  status.status = IdleStatus();
  // Present but empty, which must be written as [] and not be left out; displays stays absent here
  // and gets no key in the output.
  status.inputs = std::vector<Input>{};

  Msg with_displays = status;
  with_displays.displays = std::vector<Display>{};

  Msg full_status;
  full_status.type = "status";
  // quality is written even at 0, while the 0 after the bitrate is dropped. The false flags of the
  // inputs and displays below are dropped too, and so are the zero sizes of the audio input, but a
  // display's x and y are written at 0.
  full_status.status = Status{true, true, true, "r1", true, "r2", 0, 4500000, 0, "備註", true, ""};
  full_status.inputs = std::vector<Input>{{"screen:1", "screen", "螢幕 1", 1920, 1080, true, false, ""},
                                          {"audio:sys", "audio", "系統聲音", 0, 0, false, true, "n"}};
  full_status.displays =
      std::vector<Display>{{"d0", "主螢幕", 0, 0, 1920, 1080, true}, {"d1", "", -1280, 0, 1280, 720, false}};

  Msg settings;
  settings.type = "settings";
  // A record that is present but has nothing set is written as {}, so the receiver can tell it
  // from a message without settings.
  settings.settings = Settings{};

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
  m.type = "status";
  m.status = IdleStatus();
  // The byte FF cannot occur in UTF-8. Encode puts U+FFFD, the bytes EF BF BD, in its place, so
  // one bad note does not keep the status from being encoded.
  m.status->note = "bad\xff";
  EXPECT_NE(Encode(m).find("\"note\":\"bad\xEF\xBF\xBD\""), std::string::npos);
}

TEST(MsgDecodeTest, PresentEmptyAndAbsentStayDistinct) {
  // settings is an optional record: {} gives one that is there and IsZero, and a missing key gives
  // none.
  ASSIGN_OR_FAIL(Msg with, Decode(R"({"type":"settings","settings":{}})"));
  ASSERT_TRUE(with.settings.has_value());
  EXPECT_TRUE(with.settings->IsZero());

  ASSIGN_OR_FAIL(Msg without, Decode(R"({"type":"settings"})"));
  EXPECT_FALSE(without.settings.has_value());

  // null is read as an absent record, not as an empty one and not as a wrong type.
  ASSIGN_OR_FAIL(Msg null_select, Decode(R"({"type":"source","select":null})"));
  EXPECT_FALSE(null_select.select.has_value());
}

TEST(MsgDecodeTest, AssignmentFieldsAndUnknownKeys) {
  // The unknown key future is skipped together with its nested value, and the known fields after
  // it are still read.
  ASSIGN_OR_FAIL(
      Msg m,
      Decode(
          R"({"type":"source","routeId":"r9","mode":"push","addr":"10.0.0.5","port":39210,"future":{"x":[1]},)"
          R"("select":{"video":"screen:2","audio":"audio:sys","videoName":"v"},"output":{"display":"d1","mode":"audio"}})"));
  EXPECT_EQ(m.type, "source");
  EXPECT_EQ(m.route_id, "r9");
  EXPECT_EQ(m.port, 39210);
  EXPECT_EQ(m.select->video, "screen:2");
  EXPECT_EQ(m.select->video_name, "v");
  EXPECT_EQ(m.output->mode, "audio");
  EXPECT_FALSE(m.select->IsZero());
}

TEST(MsgDecodeTest, WrongTypesMakeTheMessageUndecodable) {
  // One wrong field rejects the whole message; no text is turned into a number and no fraction is
  // rounded. The port 18446744073709551615 is 2^64 - 1, a valid JSON integer but too large for
  // int64.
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

// Numbers from a hostile peer, wherever they stand in the message: none may
// make the decoder throw, and the message is then simply undecodable.
TEST(MsgDecodeTest, NumbersBeyondEveryRangeAreUndecodableNotFatal) {
  // Several of these numbers sit under future, a key that is otherwise skipped, so being unknown
  // does not excuse a number that no double can hold.
  for (const char* text : {
           R"(1e400)",
           R"({"type":"hello","mediaPort":1e400})",
           R"({"type":"hello","token":"t","id":"a","future":-1e999})",
           R"({"type":"status","status":{"quality":1e309}})",
           R"({"type":"status","status":{"note":"x","future":[1,2,-1e400]}})",
           R"({"type":"status","inputs":[{"id":"screen:1","w":1e400}]})",
           R"({"type":"status","displays":[{"x":-1e400}]})",
           R"({"type":"welcome","future":{"a":{"b":[{"c":1E+400}]}}})",
           R"({"type":"source","select":{"video":"v"},"port":1e99999999999999999999})",
           R"([1e400])",
       }) {
    // A success to begin with, so that a throw, which skips the assignment, also fails the second
    // check.
    Result<Msg> m = Msg{};
    EXPECT_NO_THROW(m = Decode(text)) << text;
    EXPECT_FALSE(m.ok()) << text;
  }
}

// Integer fields take exactly the integers int64 holds, written as integers.
TEST(MsgDecodeTest, IntegerFieldsAtAndBeyondTheLimits) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* number;
    std::optional<int64_t> want;  // nullopt: undecodable
  };
  // The first three rows are the ends of int64 and a negative zero, read as 0; 9223372036854775808
  // is one past the end. 1e2 and 15.0 have whole values but are written as floating-point numbers,
  // so they are refused, and so is 1e-400, although it would round to 0 as a double.
  const Case cases[] = {
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"-0", 0},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"1.7976931348623157e308", std::nullopt},
      {"-1.7976931348623157e308", std::nullopt},
      {"4.9e-324", std::nullopt},
      {"1e-400", std::nullopt},
      {"0.5", std::nullopt},
      {"1e2", std::nullopt},
      {"15.0", std::nullopt},
      {"1e309", std::nullopt},
      {"-1e400", std::nullopt},
  };
  // Every integer field of every record, so that a reader left unguarded
  // anywhere shows.
  struct Field {
    const char* pattern;  // %s is the number
    // Reaches into optionals and lists without checking, so it may run only on a message that was
    // decoded from the matching pattern.
    int64_t (*get)(const Msg&);
  };
  // The inputs row puts the number in the second element, behind an empty one, and its getter
  // reads index 1 to match.
  const Field fields[] = {
      {R"({"type":"welcome","heartbeatSec":%s})", [](const Msg& m) { return m.heartbeat_sec; }},
      {R"({"type":"hello","mediaPort":%s})", [](const Msg& m) { return m.media_port; }},
      {R"({"type":"source","port":%s})", [](const Msg& m) { return m.port; }},
      {R"({"type":"status","status":{"quality":%s}})", [](const Msg& m) { return m.status->quality; }},
      {R"({"type":"status","status":{"dropped":%s}})", [](const Msg& m) { return m.status->dropped; }},
      {R"({"type":"status","inputs":[{},{"h":%s}]})", [](const Msg& m) { return (*m.inputs)[1].height; }},
      {R"({"type":"status","displays":[{"y":%s}]})", [](const Msg& m) { return (*m.displays)[0].y; }},
      {R"({"type":"settings","settings":{"fps":%s}})", [](const Msg& m) { return m.settings->fps; }},
  };
  for (const Field& field : fields) {
    for (const Case& c : cases) {
      std::string text = field.pattern;
      // Swaps the two characters %s for the number. A pattern needs exactly one such mark, since
      // only the first is replaced and find must not miss.
      text.replace(text.find("%s"), 2, c.number);
      Result<Msg> m = Msg{};
      ASSERT_NO_THROW(m = Decode(text)) << text;
      // An unset want ends the row here, before the getter or the second decode could touch a
      // failed result.
      if (!c.want) {
        EXPECT_FALSE(m.ok()) << text;
        continue;
      }
      ASSERT_OK(m) << text;
      EXPECT_EQ(field.get(*m), *c.want) << text;
      // Encode leaves some fields out at 0, such as port in the -0 row; the second decode must
      // then arrive at the same 0 by default.
      Result<Msg> again = Decode(Encode(*m));
      ASSERT_OK(again) << text;
      EXPECT_EQ(*again, *m) << text;
    }
  }
}

std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(MsgDecodeTest, BoundsOfSizeNestingAndLists) {
  // The object around future is itself one level, so the deepest value accepted is
  // Nested(kMaxDepth - 1).
  auto with_future = [](const std::string& value) { return R"({"type":"x","future":)" + value + "}"; };
  auto with_inputs = [](size_t count) {
    std::string list;
    for (size_t i = 0; i < count; ++i) list += i ? ",{}" : "{}";
    return R"({"type":"status","inputs":[)" + list + "]}";
  };
  // Trailing spaces are valid JSON, so the message with this padding can only be refused for its
  // size.
  const std::string padding(kMaxEncodedSize, ' ');
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  };
  // The two rows with 200000 opening brackets would show a parser that recursed without limit. The
  // last row gives the length 13 outright, 12 characters and the NUL, since a plain literal would
  // end at the NUL.
  const Case cases[] = {
      {"nesting at the limit", with_future(Nested(kMaxDepth - 1)), true},
      {"nesting one beyond", with_future(Nested(kMaxDepth)), false},
      {"nesting far beyond", with_future(Nested(200000)), false},
      {"unclosed nesting", with_future(std::string(200000, '{')), false},
      {"brackets in a string do not nest", with_future('"' + Nested(100) + '"'), true},
      {"size beyond the limit", R"({"type":"x"})" + padding, false},
      {"list at the limit", with_inputs(kMaxListLength), true},
      {"list one beyond", with_inputs(kMaxListLength + 1), false},
      {"invalid UTF-8", "{\"type\":\"x\xff\"}", false},
      {"NUL", std::string("{\"type\":\"x\"}\0", 13), false},
  };
  for (const Case& c : cases) {
    Result<Msg> m = Msg{};
    ASSERT_NO_THROW(m = Decode(c.text)) << c.name;
    EXPECT_EQ(m.ok(), c.ok) << c.name << ": " << m.error().message();
  }
}

TEST(MsgDecodeTest, RoundTrip) {
  Msg m;
  m.type = "receive";
  m.route_id = "r1";
  m.addr = "::1";
  m.port = 39300;
  m.output = OutputSel{"d0", "主螢幕", "video"};
  m.inputs = std::vector<Input>{{"camera:0", "camera", "Cam \"HD\"", 1280, 720, false, false, ""}};
  ASSIGN_OR_FAIL(Msg back, Decode(Encode(m)));
  EXPECT_EQ(back, m);
}

// The fields of the trust exchange: carried as text, in key order after
// the others, each within its bound; a value of the wrong type or beyond
// the bound makes the message undecodable, never cut.
TEST(MsgDecodeTest, TrustFieldsAreBoundedAndRoundTrip) {
  const std::string challenge(43, 'A');
  const std::string proof(86, 'B');
  const std::string key = "lvk1:" + std::string(86, 'C');
  Msg welcome;
  welcome.type = "welcome";
  welcome.hub_version = "0.6.7";
  welcome.challenge = challenge;
  welcome.proof = proof;
  welcome.session = challenge;
  EXPECT_EQ(Encode(welcome), R"({"type":"welcome","hubVersion":"0.6.7","challenge":")" + challenge + R"(","proof":")" +
                                 proof + R"(","session":")" + challenge + R"("})");
  Msg hello;
  hello.type = "hello";
  hello.id = "n1";
  hello.challenge = challenge;
  hello.public_key = key;
  ASSIGN_OR_FAIL(Msg back, Decode(Encode(hello)));
  EXPECT_EQ(back, hello);
  ASSIGN_OR_FAIL(back, Decode(Encode(welcome)));
  EXPECT_EQ(back, welcome);

  const std::string at_bound(kMaxTrustFieldLength, 'x');
  const std::string beyond(kMaxTrustFieldLength + 1, 'x');
  struct Case {
    std::string text;
    bool ok;
  };
  // proof, challenge, publicKey and session each get an overlong value and one of a wrong type.
  // The null in the last row passes, as an absent field would.
  const Case cases[] = {
      {R"({"type":"proof","proof":")" + at_bound + R"("})", true},
      {R"({"type":"proof","proof":")" + beyond + R"("})", false},
      {R"({"type":"hello","challenge":")" + beyond + R"("})", false},
      {R"({"type":"hello","publicKey":")" + beyond + R"("})", false},
      {R"({"type":"welcome","session":")" + beyond + R"("})", false},
      {R"({"type":"hello","challenge":7})", false},
      {R"({"type":"hello","publicKey":["lvk1:"]})", false},
      {R"({"type":"welcome","proof":{}})", false},
      {R"({"type":"welcome","session":true})", false},
      {R"({"type":"welcome","session":null})", true},
  };
  for (const Case& c : cases) EXPECT_EQ(Decode(c.text).ok(), c.ok) << c.text;
}

TEST(MsgDecodeTest, TicketIsEmptyOrOfATicketsForm) {
  const std::string good(32, 'a');
  ASSIGN_OR_FAIL(Msg m, Decode(R"({"type":"receive","routeId":"r1","port":39300,"ticket":")" + good + R"("})"));
  EXPECT_EQ(m.ticket, good);
  // A missing ticket is accepted, and encoding the message again must not add the key.
  ASSIGN_OR_FAIL(Msg none, Decode(R"({"type":"receive","routeId":"r1","port":39300})"));
  EXPECT_EQ(none.ticket, "");
  EXPECT_EQ(Encode(none).find("ticket"), std::string::npos);
  for (const std::string& bad : {std::string(kMinTicketBytes - 1, 'a'), std::string(kMaxTicketBytes + 1, 'a'),
                                 std::string(20, 'a') + "%20", std::string(20, 'a') + "\u00e9", std::string("7")}) {
    // Only the 7 goes in without quotes, which makes it a JSON number; the others become strings.
    const std::string value = bad == "7" ? "7" : '"' + bad + '"';
    EXPECT_FALSE(Decode(R"({"type":"receive","ticket":)" + value + "}").ok()) << bad;
  }
  Msg source;
  source.type = "source";
  source.route_id = "r1";
  source.ticket = std::string(kMaxTicketBytes, '-');
  ASSIGN_OR_FAIL(Msg back, Decode(Encode(source)));
  EXPECT_EQ(back, source);
}

TEST(TicketPreambleTest, EncodesAndDecodesTheHead) {
  const std::string ticket = "abcdefghijklmnop_-0123456789";
  const std::string preamble = EncodeTicketPreamble(ticket);
  // A fixed head is followed by the ticket with no terminator; for the 28 characters here the head
  // must carry 28.
  ASSERT_EQ(preamble.size(), kTicketHeadSize + ticket.size());
  EXPECT_EQ(preamble.substr(0, 4), "LVTK");
  EXPECT_EQ(preamble.substr(kTicketHeadSize), ticket);
  // Only a view: the string behind text must outlive the call that reads the span.
  auto head = [](std::string_view text) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  };
  ASSIGN_OR_FAIL(size_t length, DecodeTicketHead(head(std::string_view(preamble).substr(0, kTicketHeadSize))));
  EXPECT_EQ(length, ticket.size());
  struct Case {
    const char* name;
    std::string head;
  };
  // A head is the four letters LVTK and one byte of length. The first and last rows have five
  // bytes but other letters, the second and third carry a length just outside the limits, and the
  // fourth has the letters and no length.
  const Case refused[] = {
      {"an FVEA stream header", std::string("FVEA\x04", 5)},
      {"too short a ticket", std::string("LVTK") + char(kMinTicketBytes - 1)},
      {"too long a ticket", std::string("LVTK") + char(kMaxTicketBytes + 1)},
      {"no length", "LVTK"},
      {"an HTTP request", "GET /"},
  };
  for (const Case& c : refused) EXPECT_FALSE(DecodeTicketHead(head(c.head)).ok()) << c.name;
  EXPECT_OK(CheckTicket(ticket));
  EXPECT_FALSE(CheckTicket("abcdefghijklmnop/").ok());
  EXPECT_FALSE(CheckTicket("short").ok());
}

TEST(RecordTest, IsZero) {
  EXPECT_TRUE(Status{}.IsZero());
  Status at;
  at.at = "2026-11-11T11:19:20.5+08:00";
  EXPECT_FALSE(at.IsZero());
  EXPECT_FALSE(IdleStatus().IsZero());
  EXPECT_TRUE(OutputSel{}.IsZero());
  // The extra parentheses keep the commas inside the braces from splitting the macro's argument.
  EXPECT_FALSE((OutputSel{"", "", "audio"}.IsZero()));
  EXPECT_TRUE(InputSel{}.IsZero());
  EXPECT_FALSE((Settings{0, 0, 0, 30}.IsZero()));
}

}  // namespace
}  // namespace lv::control
