// SPDX-License-Identifier: MIT
// The device behind the line: two instrument ports, each with a transmit
// queue fed through its write block and reported through its status
// register. Plain state and arithmetic, no I/O: time comes in as an
// argument.
#pragma once

#include <array>
#include <cstdint>

constexpr int kSlave = 1;
constexpr int kRegisters = 1280;  // holding registers 0 to 1279
constexpr std::array<int, 2> kWriteBlock{902, 1158};
constexpr std::array<int, 2> kStatusRegister{898, 1154};
constexpr int kTextMax = 128;  // character area of a transfer block

// A 16-bit field of a frame, high byte first as Modbus sends it.
inline uint16_t word(const uint8_t *p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

struct Port {
    int used = 0;       // bytes waiting in the transmit queue
    double credit = 0;  // drained bytes not yet taken off the queue
    double lastDrain = 0;
    long queuedTotal = 0;
};

struct Device {
    int queue = 255;                // capacity of each transmit queue
    double drainRate = -1;          // bytes per second; negative: empty between requests
    int accept = -1;                // forced accepted count, -1: the real one
    uint16_t *registers = nullptr;  // kRegisters holding registers (libmodbus's map)
    std::array<Port, 2> ports{};
};

// What a write into a port's write block did, for the console line.
struct Transfer {
    int port = -1;
    int accepted = 0;
    int reported = 0;
    int free = 0;
    const uint8_t *text = nullptr;  // the accepted bytes, inside the request
};

// Draining is counted from time t on.
void startDraining(Device &device, double t);

// Takes off the port's queue what the instrument has taken by time t.
void drain(const Device &device, Port &port, double t);

// Applies request q (len bytes, CRC included) received at time t: a write
// into a write block, by slave 1 or by a function-16 broadcast, queues text
// and sets the port's status register.
// armed: --accept applies to this request.
Transfer applyTransfer(Device &device, const uint8_t *q, int len, bool armed, double t);
