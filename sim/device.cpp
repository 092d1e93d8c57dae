// SPDX-License-Identifier: MIT
// The device behind the line: transmit queues, their draining, and what a
// write into a write block does to them.

#include "device.h"

#include <modbus/modbus.h>

#include <algorithm>

void startDraining(Device &device, double t)
{
    for (auto &port : device.ports) {
        port.lastDrain = t;
    }
}

void drain(const Device &device, Port &port, double t)
{
    if (device.drainRate < 0) {
        port.used = 0;
    } else {
        port.credit += (t - port.lastDrain) * device.drainRate;
        // Compared as a double: a fast rate over a long idle spell is more
        // credit than an int holds.
        int taken = port.credit >= port.used ? port.used : static_cast<int>(port.credit);
        port.used -= taken;
        port.credit = port.used == 0 ? 0 : port.credit - taken;
    }
    port.lastDrain = t;
}

// A write into a port's write block is a transfer block: the count in its
// first register, the text two bytes a register, earlier byte high. The
// status register is set before libmodbus answers the read part, so that a
// function-23 request reads the state after its own write. A write that
// libmodbus refuses with an exception changes nothing. A broadcast write
// (function 16 to slave 0) is applied like one to us; function 23 reads, and
// is never applied as a broadcast.
Transfer applyTransfer(Device &device, const uint8_t *q, int len, bool armed, double t)
{
    Transfer tr;
    int fc = q[1];
    int offset = 0;
    if (q[0] != kSlave && !(q[0] == MODBUS_BROADCAST_ADDRESS && fc == MODBUS_FC_WRITE_MULTIPLE_REGISTERS)) {
        return tr;
    }
    if (fc == MODBUS_FC_WRITE_AND_READ_REGISTERS && len >= 11) {
        int readAddr = word(q + 2);
        int readCount = word(q + 4);
        if (readCount < 1 || readCount > MODBUS_MAX_WR_READ_REGISTERS || readAddr + readCount > kRegisters) {
            return tr;
        }
        offset = 6;
    } else if (fc == MODBUS_FC_WRITE_MULTIPLE_REGISTERS && len >= 7) {
        offset = 2;
    } else {
        return tr;
    }
    int addr = word(q + offset);
    int count = word(q + offset + 2);
    int bytes = q[offset + 4];
    int maxCount =
        fc == MODBUS_FC_WRITE_AND_READ_REGISTERS ? MODBUS_MAX_WR_WRITE_REGISTERS : MODBUS_MAX_WRITE_REGISTERS;
    if (count < 1 || count > maxCount || bytes != 2 * count || addr + count > kRegisters) {
        return tr;
    }
    auto it = std::find(kWriteBlock.begin(), kWriteBlock.end(), addr);
    if (it == kWriteBlock.end()) {
        return tr;
    }
    tr.port = static_cast<int>(it - kWriteBlock.begin());
    const uint8_t *values = q + offset + 5;
    const uint8_t *text = values + 2;
    int n = std::min({static_cast<int>(word(values)), 2 * (count - 1), kTextMax});

    Port &port = device.ports[tr.port];
    drain(device, port, t);
    tr.accepted = std::min(n, device.queue - port.used);
    port.used += tr.accepted;
    port.queuedTotal += tr.accepted;
    tr.free = device.queue - port.used;
    tr.reported = armed && device.accept >= 0 ? device.accept : tr.accepted;
    tr.text = text;
    device.registers[kStatusRegister[tr.port]] = static_cast<uint16_t>((tr.free << 8) | tr.reported);
    return tr;
}
