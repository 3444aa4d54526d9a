/*
 * Checks the search for the start code 00 00 01 and the walk that cuts a buffer into the units
 * between start codes. Hand-made buffers cover the ends and the borders between 16-byte steps,
 * then generated ones compare FindStartCode with a plain search. The walk is checked by copying
 * the units it hands out and comparing the list, order included.
 */
#include "fvea/annex_b.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace lv::fvea {
namespace {

// Written as i + 3 <= size because size - 3 would wrap around for buffers under three bytes. The
// size itself stands for "not found", also when `from` lies past the end.
size_t NaiveFind(const std::vector<uint8_t>& data, size_t from) {
  for (size_t i = from; i + 3 <= data.size(); ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) return i;
  }
  return data.size();
}

TEST(AnnexBTest, FindStartCodeCases) {
  using Bytes = std::vector<uint8_t>;
  struct Case {
    const char* name;
    Bytes data;
    size_t from;
    // Index of the first 00 of the start code, or the size of the data when there is none.
    size_t want;
  } cases[] = {
      {"empty", {}, 0, 0},
      {"shorter than a start code", {0, 0}, 0, 2},
      {"only a start code", {0, 0, 1}, 0, 0},
      {"from past the end", {0, 0, 1}, 5, 3},
      {"from inside it", {0, 0, 1}, 1, 3},
      {"four-byte form", {0, 0, 0, 1, 0x65}, 0, 1},
      {"00 00 02 is none", {0, 0, 2, 0, 0, 3, 0, 0}, 0, 8},
      {"at the very end of a long buffer",
       [] {
         // Two 16-byte steps cover 0 to 31 and leave 11 bytes; the start code is the last three of
         // them, 40 to 42.
         Bytes b(43, 0xAA);
         b[40] = 0;
         b[41] = 0;
         b[42] = 1;
         return b;
       }(),
       0, 40},
      {"zeros across a 16-byte step",
       [] {
         // The first zero is the last byte of one step, the rest of the start code lies in the
         // next.
         Bytes b(31, 0xAA);
         b[15] = 0;
         b[16] = 0;
         b[17] = 1;
         return b;
       }(),
       0, 15},
      {"a pair without 01 before a real one in the same block",
       [] {
         // The pair at 2 is followed by AA. The search must go on within the same 16 bytes and
         // find the one at 9.
         Bytes b(48, 0xAA);
         b[2] = 0;
         b[3] = 0;
         b[9] = 0;
         b[10] = 0;
         b[11] = 1;
         return b;
       }(),
       0, 9},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FindStartCode(c.data, c.from), c.want) << c.name;
  }
}

// Random bytes heavy in zeros and ones, against a byte-by-byte search from
// every position: the block steps must neither miss nor invent a start
// code, nor read past the end.
TEST(AnnexBTest, FindStartCodeAgreesWithAPlainSearch) {
  // A fixed seed, so a failing round can be repeated.
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    std::vector<uint8_t> data(random() % 100);
    for (uint8_t& b : data) {
      const unsigned r = random() % 8;
      // Half of the bytes are 0, a quarter are 1 and the rest are random, which makes start codes
      // and near misses frequent.
      b = r < 4 ? 0 : r < 6 ? 1 : static_cast<uint8_t>(random());
    }
    // Goes one position past the end, where the answer must still be the size.
    for (size_t from = 0; from <= data.size() + 1; ++from) {
      ASSERT_EQ(FindStartCode(data, from), NaiveFind(data, from)) << "round " << round << " from " << from;
    }
  }
}

// The one walker of the demuxer and the muxer: units without start codes
// and without the zero bytes that cannot end a unit, none empty.
TEST(AnnexBTest, ForEachNalCases) {
  using Bytes = std::vector<uint8_t>;
  struct Case {
    const char* name;
    Bytes data;
    std::vector<Bytes> want;
  } cases[] = {
      {"empty", {}, {}},
      {"no start code", {1, 2, 3, 0, 0}, {}},
      {"only a start code", {0, 0, 1}, {}},
      {"garbage before the first start code", {0xEE, 0, 0, 1, 0x09, 0xF0}, {{0x09, 0xF0}}},
      {"four-byte start codes", {0, 0, 0, 1, 0x67, 1, 2, 3, 0, 0, 0, 1, 0x68, 4}, {{0x67, 1, 2, 3}, {0x68, 4}}},
      {"empty units are skipped", {0, 0, 1, 0, 0, 1, 0x65, 7}, {{0x65, 7}}},
      {"trailing zero bytes",
       {0xAA, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0, 0, 1, 0x68, 3, 0, 0, 0, 1, 0x65, 9, 0, 0},
       {{0x67, 1, 2}, {0x68, 3}, {0x65, 9}}},
      {"a unit of zeros only", {0, 0, 1, 0, 0, 0, 0, 0, 1, 0x41}, {{0x41}}},
      {"emulation prevention stays", {0, 0, 1, 0x65, 0, 0, 3, 0, 0, 3}, {{0x65, 0, 0, 3, 0, 0, 3}}},
  };
  for (const Case& c : cases) {
    std::vector<Bytes> got;
    ForEachNal(c.data, [&](std::span<const uint8_t> nal) { got.emplace_back(nal.begin(), nal.end()); });
    EXPECT_EQ(got, c.want) << c.name;
  }
  // The type is the low five bits of the first byte: 0x65 gives 5, 0x67 gives 7, 0x68 gives 8 and
  // 0x09 gives 9.
  EXPECT_EQ(NalType(std::vector<uint8_t>{0x65}), kNalIdr);
  EXPECT_EQ(NalType(std::vector<uint8_t>{0x67}), kNalSps);
  EXPECT_EQ(NalType(std::vector<uint8_t>{0x68}), kNalPps);
  EXPECT_EQ(NalType(std::vector<uint8_t>{0x09}), kNalAud);
}

}  // namespace
}  // namespace lv::fvea
