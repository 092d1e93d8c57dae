// SPDX-License-Identifier: MIT
// When a reply goes out: at once, after a delay, a byte at a time, or at
// the pace of a 19200-baud line. schedule() is the arithmetic, send() the
// writer that follows it.
#pragma once

#include "options.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// One character on a 19200-baud 8N2 line: start, 8 data and 2 stop bits.
constexpr double kCharSeconds = 11.0 / 19200.0;

// Bytes [offset, offset + size) of the reply go out at time `at`.
struct Chunk {
    double at;
    size_t offset;
    size_t size;
};

struct Timing {
    Fault fault = Fault::None;  // the fault in effect on this reply, if any
    int delayMs = 100;          // for delay and trickle
    bool pace = false;          // --pace
};

// The plan for an n-byte reply: t is now, requestEnd when the request's
// last character would have arrived on the wire (all in seconds of the
// monotonic clock).
std::vector<Chunk> schedule(size_t n, const Timing &timing, double t, double requestEnd);

// Writes the reply to fd as planned.
void send(int fd, const std::vector<uint8_t> &reply, const std::vector<Chunk> &plan);

// The monotonic clock, in seconds.
double now();
