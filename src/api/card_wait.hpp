#pragma once

// How long a card route waits for the card while another request holds it: until shortly before its
// client's answer would be cut off by the connection's write deadline, and not at all once the client
// has gone. A request that cannot have the card in time is answered "card_busy" before any driver call.

#include <chrono>

#include "card/reader_aggregator.hpp"
#include "platform/http/types.hpp"

namespace tarvikvx {

// Left of the client's deadline for the card work itself and the answer, once the card is free.
inline constexpr std::chrono::seconds kCardWorkReserve{15};

CardLockWait cardLockWait(const platform::http::ResponseWriter& w, const platform::http::Request& r);

} // namespace tarvikvx
