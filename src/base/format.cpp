/*
 * Turns a format string and typed arguments into text. FormatArgs copies literal text and parses
 * each directive, then FormatOne picks a conversion from the argument's kind and the verb, and Pad
 * applies the width. Mismatches between format and arguments become markers in the output, so
 * formatting carries on to a result. FormatDuration and Quote serve the time span and %q
 * conversions and can also be called directly. No state is kept between calls; causes leave
 * through the caller's wrapped list.
 */
#include "base/format.h"

#include <charconv>
#include <cstdio>

#include "base/utf8.h"

namespace lv {
namespace {

// One parsed directive. A width or precision of -1 means it was not written, which differs from an
// explicit 0: "%.0f" asks for no decimals, while "%f" gets six.
struct Directive {
  bool minus = false;  // pad on the right
  bool zero = false;   // pad numbers with zeros
  bool sharp = false;  // 0x prefix
  bool plus = false;
  bool space = false;
  int width = -1;
  int precision = -1;
  char verb = 0;
};

// Appends body, filled up to the width. An unset width of -1 is below any length, so it takes the
// early return, and text that is too long is never cut. The minus flag is tested first and so
// overrides zero padding.
void Pad(std::string& out, std::string_view body, const Directive& directive, bool numeric) {
  const int length = static_cast<int>(Utf8Length(body));
  if (directive.width <= length) {
    out += body;
    return;
  }
  const size_t fill = static_cast<size_t>(directive.width - length);
  if (directive.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (directive.zero && numeric) {
    // Zeros go after the sign and any 0x prefix.
    size_t head = 0;
    // For "%#08x" and -31 the body is "-0x1f", five characters with three to fill. The sign and
    // prefix make head 3, giving "-0x0001f".
    if (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) head = 1;
    if (body.size() >= head + 2 && body[head] == '0' && (body[head + 1] == 'x' || body[head + 1] == 'X')) {
      head += 2;
    }
    out += body.substr(0, head);
    out.append(fill, '0');
    out += body.substr(head);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

std::string Unsigned(uint64_t value, int base, bool upper) {
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, base);
  std::string text(buffer, end);
  // to_chars writes letters in lower case, so %X needs this second pass.
  if (upper) {
    for (char& c : text) {
      if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return text;
}

// Builds the number from the inside out: digits, then precision zeros, then prefix, then sign.
// Each step inserts at the front, so another order would misplace the sign or prefix. The sign is
// passed apart from the magnitude, so a negative value in hexadecimal reads "-1f" rather than as
// two's complement.
std::string Integer(bool negative, uint64_t magnitude, const Directive& directive) {
  std::string digits;
  switch (directive.verb) {
    case 'x': digits = Unsigned(magnitude, 16, false); break;
    case 'X': digits = Unsigned(magnitude, 16, true); break;
    case 'o': digits = Unsigned(magnitude, 8, false); break;
    case 'b': digits = Unsigned(magnitude, 2, false); break;
    default: digits = Unsigned(magnitude, 10, false); break;
  }
  // Precision is a minimum digit count here: "%+.3d" with 7 becomes "007" and then "+007".
  if (directive.precision >= 0 && static_cast<int>(digits.size()) < directive.precision) {
    digits.insert(0, static_cast<size_t>(directive.precision) - digits.size(), '0');
  }
  if (directive.sharp && (directive.verb == 'x' || directive.verb == 'X'))
    digits.insert(0, directive.verb == 'x' ? "0x" : "0X");
  if (negative) {
    digits.insert(0, "-");
  } else if (directive.plus) {
    digits.insert(0, "+");
  } else if (directive.space) {
    digits.insert(0, " ");
  }
  return digits;
}

std::string HexOfBytes(std::string_view bytes, bool upper) {
  static const char kLower[] = "0123456789abcdef";
  static const char kUpper[] = "0123456789ABCDEF";
  const char* digits = upper ? kUpper : kLower;
  std::string out;
  out.reserve(bytes.size() * 2);
  // The bytes are read as unsigned so that those of 0x80 and above give a valid index; 0xAB splits
  // into 10 and 11, printed "ab".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// For %f the precision counts digits after the point, for the general form significant digits, so
// 3.14159 with "%.3g" gives "3.14". With neither, to_chars picks the shortest text that reads back
// as the same value.
std::string Float(double value, const Directive& directive) {
  char buffer[64];
  std::to_chars_result r;
  if (directive.verb == 'f' || directive.verb == 'F') {
    r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed,
                      directive.precision < 0 ? 6 : directive.precision);
  } else if (directive.precision >= 0) {
    r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, directive.precision);
  } else {
    r = std::to_chars(buffer, buffer + sizeof buffer, value);
  }
  std::string text(buffer, r.ptr);
  // to_chars writes a minus sign itself but never a plus.
  if (directive.plus && value >= 0) text.insert(0, "+");
  return text;
}

// Shows the value beside the verb that did not fit, so "%d" given the text "abc" yields
// "%!d(abc)". Width is not applied.
void BadVerb(std::string& out, char verb, std::string_view shown) {
  out += "%!";
  out += verb;
  out += '(';
  out += shown;
  out += ')';
}

void FormatOne(std::string& out, const Directive& directive, const FmtArg& arg, std::vector<Error>* wrapped) {
  using Kind = FmtArg::Kind;
  const char verb = directive.verb;
  switch (arg.kind()) {
    case Kind::kText:
      switch (verb) {
        case 's':
        case 'v': {
          std::string_view text = arg.text();
          // The cut comes before Pad, so the width is measured on what remains.
          if (directive.precision >= 0) text = Utf8Prefix(text, static_cast<size_t>(directive.precision));
          Pad(out, text, directive, false);
          return;
        }
        case 'q': Pad(out, Quote(arg.text()), directive, false); return;
        case 'x':
        case 'X': Pad(out, HexOfBytes(arg.text(), verb == 'X'), directive, false); return;
        default: BadVerb(out, verb, arg.text()); return;
      }
    case Kind::kSigned: {
      const int64_t value = arg.as_signed();
      // Negating in unsigned arithmetic also works for the lowest int64_t, whose magnitude,
      // 9223372036854775808, has no signed form.
      const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
      switch (verb) {
        case 'd':
        case 'v':
        case 'x':
        case 'X':
        case 'o':
        // A precision turns zero padding off, since it already sets the digit count: "%08.3d" with
        // 7 gives "007" behind five spaces.
        case 'b': Pad(out, Integer(value < 0, magnitude, directive), directive, directive.precision < 0); return;
        default: BadVerb(out, verb, std::to_string(value)); return;
      }
    }
    case Kind::kUnsigned:
      switch (verb) {
        case 'd':
        case 'v':
        case 'x':
        case 'X':
        case 'o':
        case 'b': Pad(out, Integer(false, arg.as_unsigned(), directive), directive, directive.precision < 0); return;
        default: BadVerb(out, verb, std::to_string(arg.as_unsigned())); return;
      }
    case Kind::kFloat:
      switch (verb) {
        case 'f':
        case 'F':
        case 'g':
        case 'v': Pad(out, Float(arg.as_float(), directive), directive, true); return;
        default: BadVerb(out, verb, Float(arg.as_float(), Directive{})); return;
      }
    case Kind::kBool:
      switch (verb) {
        case 't':
        case 'v': Pad(out, arg.as_unsigned() ? "true" : "false", directive, false); return;
        default: BadVerb(out, verb, arg.as_unsigned() ? "true" : "false"); return;
      }
    case Kind::kError: {
      const Error& error = arg.error();
      const std::string text = error ? error.message() : std::string("<nil>");
      switch (verb) {
        case 'w':
          // Sprintf passes no list, so there is nowhere to keep a cause and %w is shown as a bad
          // verb.
          if (wrapped == nullptr) {
            BadVerb(out, verb, text);
            return;
          }
          // A success prints as "<nil>" but is not recorded as a cause.
          if (error) wrapped->push_back(error);
          Pad(out, text, directive, false);
          return;
        case 's':
        case 'v': Pad(out, text, directive, false); return;
        case 'q': Pad(out, Quote(text), directive, false); return;
        default: BadVerb(out, verb, text); return;
      }
    }
    case Kind::kDuration:
      switch (verb) {
        case 'v':
        case 's': Pad(out, FormatDuration(std::chrono::nanoseconds(arg.as_signed())), directive, false); return;
        // %d prints the raw nanosecond count, so two seconds come out as 2000000000.
        case 'd': {
          const int64_t value = arg.as_signed();
          const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
          Pad(out, Integer(value < 0, magnitude, directive), directive, true);
          return;
        }
        default: BadVerb(out, verb, FormatDuration(std::chrono::nanoseconds(arg.as_signed()))); return;
      }
    case Kind::kIntList: {
      Directive element = directive;
      // The width belongs to the whole list and is applied by the Pad call below; the other flags
      // and the precision go to each element. "%8v" with 1, 2, 3 gives one space and then "[1 2
      // 3]".
      element.width = -1;
      if (verb != 'v' && verb != 'd' && verb != 'x' && verb != 'X') element.verb = 'd';
      std::string text = "[";
      bool first = true;
      for (int value : arg.ints()) {
        if (!first) text += ' ';
        first = false;
        // Widening to int64_t first extends the sign, so the unsigned negation gives the true
        // magnitude.
        const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(static_cast<int64_t>(value))
                                             : static_cast<uint64_t>(value);
        text += Integer(value < 0, magnitude, element);
      }
      text += ']';
      Pad(out, text, directive, false);
      return;
    }
  }
}

}  // namespace

std::string FormatArgs(std::string_view format, std::span<const FmtArg> args, std::vector<Error>* wrapped) {
  std::string out;
  // The 16 bytes per argument are only an estimate; the string still grows when needed.
  out.reserve(format.size() + 16 * args.size());
  size_t next_arg = 0;
  size_t i = 0;
  while (i < format.size()) {
    const size_t percent = format.find('%', i);
    if (percent == std::string_view::npos) {
      out += format.substr(i);
      break;
    }
    out += format.substr(i, percent - i);
    i = percent + 1;
    // A format that ends in a bare percent sign, such as "100%", gives "100%!(NOVERB)".
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Directive directive;
    // Flags may come in any order and repeat. A leading 0 is consumed here, so "%08X" is the zero
    // flag followed by a width of 8.
    for (; i < format.size(); ++i) {
      const char c = format[i];
      if (c == '-') directive.minus = true;
      else if (c == '0') directive.zero = true;
      else if (c == '#') directive.sharp = true;
      else if (c == '+') directive.plus = true;
      else if (c == ' ') directive.space = true;
      else break;
    }
    // Leaves the field untouched when no digit follows, which keeps an absent width at -1. For
    // "12" it goes from 0 to 1 to 12.
    auto read_number = [&](int& into) {
      if (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        into = 0;
        while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
          into = into * 10 + (format[i] - '0');
          ++i;
        }
      }
    };
    read_number(directive.width);
    if (i < format.size() && format[i] == '.') {
      ++i;
      // A point without digits means precision 0, so "%.f" acts like "%.0f".
      directive.precision = 0;
      read_number(directive.precision);
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    directive.verb = format[i++];
    // A percent verb takes no argument, so next_arg must not move.
    if (directive.verb == '%') {
      out += '%';
      continue;
    }
    // Parsing goes on after a missing argument: "%d %d" with only 1 gives "1 %!d(MISSING)".
    if (next_arg >= args.size()) {
      out += "%!";
      out += directive.verb;
      out += "(MISSING)";
      continue;
    }
    FormatOne(out, directive, args[next_arg++], wrapped);
  }
  // One marker stands for all leftover arguments, however many there are.
  if (next_arg < args.size()) {
    out += "%!(EXTRA)";
  }
  return out;
}

namespace {

// Writes the fraction of value / 10^precision, without trailing zeros and
// without the point when the fraction is zero, in front of `tail`.
uint64_t PrependFraction(std::string& tail, uint64_t value, int precision) {
  std::string digits;
  bool printing = false;
  // Digits come off from the right, so zeros are skipped until the first nonzero digit and kept
  // after it. 1050000 with precision 6 puts ".05" before the tail and returns the whole part, 1.
  for (int k = 0; k < precision; ++k) {
    const int digit = static_cast<int>(value % 10);
    printing = printing || digit != 0;
    if (printing) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    value /= 10;
  }
  if (printing) tail.insert(0, "." + digits);
  return value;
}

}  // namespace

// Builds the text from right to left, putting each larger unit in front. Below one second a single
// unit is used, so 1500 ns reads "1.5µs"; from one second up it is split into hours, minutes and
// seconds.
std::string FormatDuration(std::chrono::nanoseconds span) {
  const int64_t raw = span.count();
  const bool negative = raw < 0;
  uint64_t u = negative ? 0 - static_cast<uint64_t>(raw) : static_cast<uint64_t>(raw);
  std::string text;
  if (u < 1000000000ULL) {
    // Zero would otherwise fall into the nanosecond branch and print "0ns".
    if (u == 0) return "0s";
    int precision;
    if (u < 1000ULL) {
      precision = 0;
      text = "ns";
    } else if (u < 1000000ULL) {
      precision = 3;
      text = "\xC2\xB5s";  // µs
    } else {
      precision = 6;
      text = "ms";
    }
    u = PrependFraction(text, u, precision);
    text.insert(0, std::to_string(u));
  } else {
    text = "s";
    u = PrependFraction(text, u, 9);
    text.insert(0, std::to_string(u % 60));
    u /= 60;
    // Larger units appear only when something is left for them, but smaller ones stay even at
    // zero. 3600 seconds give "0s", then 60 minutes give "0m", then "1h", making "1h0m0s".
    if (u > 0) {
      text.insert(0, std::to_string(u % 60) + "m");
      u /= 60;
      if (u > 0) text.insert(0, std::to_string(u) + "h");
    }
  }
  if (negative) text.insert(0, "-");
  return text;
}

std::string Quote(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    const Utf8Rune rune = DecodeUtf8(text.substr(i));
    // Only one byte is escaped and skipped, so decoding resumes at the very next byte and valid
    // text after a bad one survives.
    if (rune.invalid) {
      const auto byte = static_cast<unsigned char>(text[i]);
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
      i += 1;
      continue;
    }
    const char32_t c = rune.code_point;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        // These values are at most 0x7f, so two hex digits are enough: 0x1f becomes "\x1f".
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else if (!Utf8Printable(c)) {
          char buffer[16];
          // Four hex digits hold values up to 0xffff; larger ones need the eight-digit form, which
          // at ten characters and a terminator fits the buffer.
          if (c < 0x10000) {
            std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(c));
          } else {
            std::snprintf(buffer, sizeof buffer, "\\U%08x", static_cast<unsigned>(c));
          }
          out += buffer;
        } else {
          // The source bytes are copied as they stand, so printable characters need no encoding
          // again.
          out += text.substr(i, rune.length);
        }
    }
    i += rune.length;
  }
  out += '"';
  return out;
}

}  // namespace lv
