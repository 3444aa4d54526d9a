// Media tickets: what lets a node onto a route's media ports.
//
// The hub gives a node a ticket with each "source" and "receive"
// assignment (the message's "ticket"). A node that was given one sends it
// first on every connection to the ingest or stream port, as a preamble:
//
//   "LVTK" (4 bytes), the ticket's length (1 byte), the ticket.
//
// The ingest port then reads the FVEA stream as before; the stream port
// answers with the FVEA stream. A node given no ticket sends no preamble.
// A ticket is text of kMinTicketBytes to kMaxTicketBytes letters, digits,
// '-' and '_', so that it also travels unescaped in a URL's query.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lv::control {

inline constexpr size_t kMinTicketBytes = 16;
inline constexpr size_t kMaxTicketBytes = 64;
inline constexpr std::string_view kTicketMagic = "LVTK";
// The preamble's fixed part: the magic and the length byte.
inline constexpr size_t kTicketHeadSize = 5;
inline constexpr size_t kMaxTicketPreambleSize = kTicketHeadSize + kMaxTicketBytes;

// Whether `ticket` has a ticket's form; the error says what is wrong.
Error CheckTicket(std::string_view ticket);

// The preamble that carries `ticket`, which must have a ticket's form.
std::string EncodeTicketPreamble(std::string_view ticket);

// The length of the ticket that follows the preamble's fixed part, or an
// error when `head` (kTicketHeadSize bytes) is not one.
Result<size_t> DecodeTicketHead(std::span<const uint8_t> head);

}  // namespace lv::control
