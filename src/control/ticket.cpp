/*
 * Checks a ticket's form and builds and reads the preamble that carries it. The decoder takes only
 * the fixed head, so a receiver learns how many ticket bytes to read next; their characters are
 * CheckTicket's concern.
 */
#include "control/ticket.h"

#include <algorithm>

#include "base/format.h"

namespace lv::control {

namespace {

bool TicketByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

Error CheckTicket(std::string_view ticket) {
  if (ticket.size() < kMinTicketBytes || ticket.size() > kMaxTicketBytes) {
    return Errorf("票券長度 %d 不在 %d–%d 之間", ticket.size(), kMinTicketBytes, kMaxTicketBytes);
  }
  if (!std::all_of(ticket.begin(), ticket.end(), TicketByte)) return NewError("票券含有不允許的字元");
  return Error();
}

std::string EncodeTicketPreamble(std::string_view ticket) {
  std::string out(kTicketMagic);
  // One byte is enough because a well-formed ticket has at most 64. A 16-character ticket gives
  // "LVTK", 0x10 and the text, 21 bytes in all.
  out += static_cast<char>(static_cast<uint8_t>(ticket.size()));
  out += ticket;
  return out;
}

Result<size_t> DecodeTicketHead(std::span<const uint8_t> head) {
  // The size test comes first: it keeps the comparison and the length read below inside the span.
  if (head.size() != kTicketHeadSize || !std::equal(kTicketMagic.begin(), kTicketMagic.end(), head.begin(),
                                                    [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; })) {
    return NewError("連線開頭不是票券");
  }
  const size_t length = head[kTicketMagic.size()];
  if (length < kMinTicketBytes || length > kMaxTicketBytes) return Errorf("票券長度 %d 不對", length);
  return length;
}

}  // namespace lv::control
