// SPDX-License-Identifier: MIT
// Replies damaged on purpose: how each fault rewrites a reply, or
// withholds it. When a reply goes out is the wire's business (wire.h).
#pragma once

#include "options.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// Rewrites libmodbus's reply to request q as the fault demands; an empty
// reply is not sent. code: the exception code for Fault::Exception.
void damage(Fault fault, int code, std::vector<uint8_t> &reply, const uint8_t *q);

// The same for libmodbus's Modbus TCP reply: the fault strikes the reply
// in its RTU form (unit id, PDU, CRC), and what is left of it goes back
// behind an MBAP header with the reply's transaction id and a length that
// fits. truncate keeps the header and the first three bytes after it, as
// it keeps the first three of an RTU reply. q: the request's RTU form.
void damageTcp(Fault fault, int code, std::vector<uint8_t> &reply, const uint8_t *q);

// Replaces the frame's trailing CRC (low byte first, as RTU sends it).
void reseal(std::vector<uint8_t> &frame);

// True when the frame's n bytes end in their right CRC.
bool sealed(const uint8_t *frame, size_t n);
