/*
 * Checks reading exact amounts from sources that hand out a few bytes at a time, directly and
 * through BufferedReader's look-ahead. The test data counts upwards, so a byte's value is its
 * offset and shows at once whether something was lost or repeated. The tests also tell a stream
 * that ends between reads from one that ends in the middle of a read, and run a reader across the
 * border between memory and a source.
 */
#include "fvea/byte_io.h"

#include <gtest/gtest.h>

#include <functional>
#include <numeric>

#include "support/support.h"

namespace lv::fvea {
namespace {

// The value equals the offset for up to 256 bytes, after which it would wrap to 0; the tests stay
// at 200 or less.
std::vector<uint8_t> Counting(size_t n) {
  std::vector<uint8_t> bytes(n);
  std::iota(bytes.begin(), bytes.end(), uint8_t{0});
  return bytes;
}

TEST(ByteIoTest, ReadFullTellsCleanEndFromEarlyEnd) {
  std::vector<uint8_t> data = Counting(10);
  // Hands out at most 3 bytes per read, so the 8 bytes below take several reads.
  MemoryReader in(data, 3);
  std::vector<uint8_t> out(8);
  ASSERT_FALSE(ReadFull(in, out));
  EXPECT_EQ(out[7], 7);
  // The two bytes left are used up by this failed read, so the next one meets a clean end.
  EXPECT_TRUE(Is(ReadFull(in, out), kErrUnexpectedEndOfStream));  // 2 bytes left
  EXPECT_TRUE(Is(ReadFull(in, out), kErrEndOfStream));
}

TEST(ByteIoTest, BufferedPeekKeepsBytesAndCompactsAcrossTheEnd) {
  std::vector<uint8_t> data = Counting(100);
  MemoryReader source(data, 7);
  BufferedReader in(source, 16);
  std::vector<uint8_t> out(10);
  ASSERT_FALSE(in.ReadFull(out));
  // 16-byte look-ahead from offset 10 needs the buffer moved to its start.
  ASSIGN_OR_FAIL(std::span<const uint8_t> peek, in.Peek(16));
  EXPECT_EQ(peek[0], 10);
  EXPECT_EQ(peek[15], 25);
  ASSIGN_OR_FAIL(uint8_t b, in.ReadByte());
  EXPECT_EQ(b, 10);
  // One byte read and 15 discarded after the first 10 put the reader at offset 26, with 74 of the
  // 100 bytes to go.
  in.Discard(15);
  std::vector<uint8_t> rest(74);
  ASSERT_FALSE(in.ReadFull(rest));
  EXPECT_EQ(rest.front(), 26);
  EXPECT_EQ(rest.back(), 99);
  EXPECT_TRUE(Is(in.Peek(1).error(), kErrEndOfStream));
  EXPECT_TRUE(Is(in.ReadByte().error(), kErrEndOfStream));
}

TEST(ByteIoTest, BufferedPeekAtTheEndReportsEndAndKeepsWhatIsThere) {
  std::vector<uint8_t> data = Counting(5);
  MemoryReader source(data);
  BufferedReader in(source, 16);
  // Asking for more than is left fails but uses nothing up: the five bytes stay buffered and can
  // still be read.
  EXPECT_TRUE(Is(in.Peek(8).error(), kErrEndOfStream));
  EXPECT_EQ(in.buffered(), 5u);
  std::vector<uint8_t> out(5);
  EXPECT_FALSE(in.ReadFull(out));
  EXPECT_EQ(out[4], 4);
}

// Bytes in memory first (a mapped file), then more from a source (what
// the file gained since): every way of reading must run across the seam
// as if it were one stream.
TEST(ByteIoTest, BufferedPrefixThenSource) {
  std::vector<uint8_t> data = Counting(200);
  const size_t kSeam = 50;
  // These helpers build the steps of a case. `at` is the offset expected next; a step checks the
  // bytes it gets against it and moves it on.
  auto read_full = [](size_t n) {
    return [n](BufferedReader& in, size_t& at) {
      std::vector<uint8_t> out(n);
      ASSERT_FALSE(in.ReadFull(out));
      EXPECT_EQ(out.front(), at);
      EXPECT_EQ(out.back(), at + n - 1);
      at += n;
    };
  };
  auto peek_then_discard = [](size_t n) {
    return [n](BufferedReader& in, size_t& at) {
      ASSIGN_OR_FAIL(std::span<const uint8_t> peek, in.Peek(n));
      ASSERT_EQ(peek.size(), n);
      EXPECT_EQ(peek.front(), at);
      EXPECT_EQ(peek.back(), at + n - 1);
      in.Discard(n);
      at += n;
    };
  };
  auto read_bytes = [](size_t n) {
    return [n](BufferedReader& in, size_t& at) {
      for (size_t i = 0; i < n; ++i) {
        ASSIGN_OR_FAIL(uint8_t b, in.ReadByte());
        EXPECT_EQ(b, at++);
      }
    };
  };
  // Each sequence crosses the seam at 50 in a different way.
  struct Case {
    const char* name;
    // The steps of a case add up to all 200 bytes, for example 40 + 16 + 144. In "bytes across"
    // the single reads take offsets 48 to 51, two on each side of the seam.
    std::vector<std::function<void(BufferedReader&, size_t&)>> steps;
  } cases[] = {
      {"peek across", {read_full(40), peek_then_discard(16), read_full(144)}},
      {"read across", {read_full(45), read_full(10), peek_then_discard(16), read_full(129)}},
      {"bytes across",
       {peek_then_discard(16), peek_then_discard(16), peek_then_discard(16), read_bytes(4), read_full(148)}},
      {"prefix used up exactly", {read_full(50), read_bytes(1), peek_then_discard(16), read_full(133)}},
      {"large read after the prefix", {read_full(50), read_full(150)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryReader rest(std::span<const uint8_t>(data).subspan(kSeam), 7);
    BufferedReader in(std::span<const uint8_t>(data).first(kSeam), rest, 16);
    size_t at = 0;
    for (const auto& step : c.steps) step(in, at);
    // A failed ASSERT leaves just its own step, so this also catches a case that was cut short.
    EXPECT_EQ(at, 200u);
    EXPECT_TRUE(Is(in.Peek(1).error(), kErrEndOfStream));
    EXPECT_TRUE(Is(in.ReadByte().error(), kErrEndOfStream));
  }
  // Look-ahead near the end of the prefix when nothing follows.
  MemoryReader nothing({});
  BufferedReader in(std::span<const uint8_t>(data).first(kSeam), nothing, 16);
  // Leaves offsets 45 to 49: too few for a look-ahead of 8, enough for one of 5.
  in.Discard(45);
  EXPECT_TRUE(Is(in.Peek(8).error(), kErrEndOfStream));
  EXPECT_EQ(in.buffered(), 5u);
  ASSIGN_OR_FAIL(std::span<const uint8_t> last, in.Peek(5));
  EXPECT_EQ(last.front(), 45);
}

}  // namespace
}  // namespace lv::fvea
