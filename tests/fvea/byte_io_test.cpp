#include "fvea/byte_io.h"

#include <gtest/gtest.h>

#include <numeric>

namespace lv::fvea {
namespace {

std::vector<uint8_t> Counting(size_t n) {
  std::vector<uint8_t> bytes(n);
  std::iota(bytes.begin(), bytes.end(), uint8_t{0});
  return bytes;
}

TEST(ByteIoTest, ReadFullTellsCleanEndFromEarlyEnd) {
  std::vector<uint8_t> data = Counting(10);
  MemoryReader in(data, 3);
  std::vector<uint8_t> out(8);
  ASSERT_FALSE(ReadFull(in, out));
  EXPECT_EQ(out[7], 7);
  EXPECT_TRUE(Is(ReadFull(in, out), ErrUnexpectedEof));  // 2 bytes left
  EXPECT_TRUE(Is(ReadFull(in, out), ErrEof));
}

TEST(ByteIoTest, BufferedPeekKeepsBytesAndCompactsAcrossTheEnd) {
  std::vector<uint8_t> data = Counting(100);
  MemoryReader source(data, 7);
  BufferedReader in(source, 16);
  std::vector<uint8_t> out(10);
  ASSERT_FALSE(in.ReadFull(out));
  // 16-byte look-ahead from offset 10 needs the buffer moved to its start.
  Result<std::span<const uint8_t>> peek = in.Peek(16);
  ASSERT_TRUE(peek.ok()) << peek.error().message();
  EXPECT_EQ((*peek)[0], 10);
  EXPECT_EQ((*peek)[15], 25);
  Result<uint8_t> b = in.ReadByte();
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*b, 10);
  in.Discard(15);
  std::vector<uint8_t> rest(74);
  ASSERT_FALSE(in.ReadFull(rest));
  EXPECT_EQ(rest.front(), 26);
  EXPECT_EQ(rest.back(), 99);
  EXPECT_TRUE(Is(in.Peek(1).error(), ErrEof));
  EXPECT_TRUE(Is(in.ReadByte().error(), ErrEof));
}

TEST(ByteIoTest, BufferedPeekAtTheEndReportsEndAndKeepsWhatIsThere) {
  std::vector<uint8_t> data = Counting(5);
  MemoryReader source(data);
  BufferedReader in(source, 16);
  EXPECT_TRUE(Is(in.Peek(8).error(), ErrEof));
  EXPECT_EQ(in.buffered(), 5u);
  std::vector<uint8_t> out(5);
  EXPECT_FALSE(in.ReadFull(out));
  EXPECT_EQ(out[4], 4);
}

}  // namespace
}  // namespace lv::fvea
