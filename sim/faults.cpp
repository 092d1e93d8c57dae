// SPDX-License-Identifier: MIT
// Replies damaged on purpose. Faults that must still pass the master's CRC
// check reseal the frame; libmodbus does not export its CRC, hence our own.

#include "faults.h"

#include "device.h"

#include <modbus/modbus.h>

#include <algorithm>
#include <cstddef>

namespace
{

// Computes the Modbus RTU CRC-16: start at 0xFFFF and shift each bit out to the right, applying
// the reflected polynomial 0xA001.
uint16_t crc16(const uint8_t *p, size_t n)
{
    uint16_t crc = 0xFFFF;
    while (n-- > 0) {
        crc ^= *p++;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
        }
    }
    return crc;
}

}  // namespace

void reseal(std::vector<uint8_t> &frame)
{
    if (frame.size() < 2) {
        return;
    }
    // The CRC covers every byte but the last two and is stored low byte first, as RTU sends it.
    uint16_t crc = crc16(frame.data(), frame.size() - 2);
    frame[frame.size() - 2] = static_cast<uint8_t>(crc & 0xFF);
    frame[frame.size() - 1] = static_cast<uint8_t>(crc >> 8);
}

bool sealed(const uint8_t *frame, size_t n)
{
    if (n < 2) {
        return false;
    }
    uint16_t crc = crc16(frame, n - 2);
    return frame[n - 2] == (crc & 0xFF) && frame[n - 1] == (crc >> 8);
}

void damage(Fault fault, int code, std::vector<uint8_t> &reply, const uint8_t *q)
{
    // Silent empties the reply even when nothing would have been answered.
    if (fault == Fault::Silent) {
        reply.clear();
        return;
    }
    if (reply.size() < 4) {
        return;  // nothing was answered (a broadcast)
    }
    switch (fault) {
    case Fault::BadCrc:
        // Inverting the CRC's high byte makes the master's check fail.
        reply.back() ^= 0xFF;
        break;
    case Fault::Flip:
        // Flips the lowest bit of the last data byte and leaves the old CRC, so the frame no
        // longer matches it.
        reply[reply.size() - 3] ^= 0x01;
        break;
    case Fault::Exception:
        // The two zero bytes only reserve room for the CRC that reseal writes.
        reply = {static_cast<uint8_t>(kSlave), static_cast<uint8_t>(q[1] | 0x80), static_cast<uint8_t>(code),
                 0, 0};
        reseal(reply);
        break;
    case Fault::OtherSlave:
        reply[0] = kSlave + 1;
        reseal(reply);
        break;
    case Fault::WrongFunction:
        reply[1] = q[1] == MODBUS_FC_READ_HOLDING_REGISTERS ? MODBUS_FC_READ_INPUT_REGISTERS
                                                            : MODBUS_FC_READ_HOLDING_REGISTERS;
        reseal(reply);
        break;
    case Fault::CountSmall:
        reply = {reply[0], reply[1], 0, 0, 0};
        reseal(reply);
        break;
    case Fault::CountLarge:
        // One register more than was asked for, counted and sealed.
        reply.insert(reply.end() - 2, {0, 0});
        reply[2] = static_cast<uint8_t>(reply[2] + 2);
        reseal(reply);
        break;
    case Fault::CountFF:
        reply[2] = 0xFF;
        reseal(reply);
        break;
    case Fault::Truncate:
        // Keeps the slave, the function and the first data byte, with no CRC.
        reply.resize(3);
        break;
    case Fault::Garbage:
        // The prefix is sent unsealed, ahead of the frame and its original CRC.
        reply.insert(reply.begin(), {0xFF, 0x00, 0x55});
        break;
    default:
        break;  // the wire's faults (delay, trickle) and the line's (hang-ups)
    }
}

void damageTcp(Fault fault, int code, std::vector<uint8_t> &reply, const uint8_t *q)
{
    // The bytes after the six-byte header (unit id, function, data) get a temporary CRC so that
    // damage can treat them as an RTU frame. Its CRC is then dropped and the length field
    // rewritten: a unit id, function, count and two data bytes give 5.
    constexpr size_t kMbap = 6;  // transaction id, protocol id, length
    if (fault == Fault::None || reply.size() <= kMbap) {
        return;
    }
    if (fault == Fault::Truncate) {
        // Keeps the header and three bytes, while the length field still claims the full reply.
        reply.resize(std::min(reply.size(), kMbap + 3));
        return;
    }
    std::vector<uint8_t> rtu(reply.begin() + kMbap, reply.end());
    rtu.insert(rtu.end(), {0, 0});
    reseal(rtu);
    damage(fault, code, rtu, q);
    if (rtu.size() < 2) {
        reply.clear();
        return;
    }
    size_t length = rtu.size() - 2;
    // Keeps the transaction and protocol ids; the length is written afresh, high byte first.
    reply.resize(kMbap - 2);
    reply.push_back(static_cast<uint8_t>(length >> 8));
    reply.push_back(static_cast<uint8_t>(length & 0xFF));
    reply.insert(reply.end(), rtu.begin(), rtu.end() - 2);
}
