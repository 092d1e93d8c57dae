// SPDX-License-Identifier: MIT
// The device's answer to one request frame, in process and without a line:
// the device model applied, libmodbus's reply taken from a pipe, and the
// damage a fault does to it. The loop puts the answer on the wire, or on a
// Modbus TCP connection.
#pragma once

#include "device.h"
#include "fd.h"
#include "options.h"

#include <modbus/modbus.h>

#include <cstdint>
#include <memory>
#include <vector>

struct Answer {
    Transfer transfer;
    std::vector<uint8_t> reply;  // as it goes out; empty: none goes out
};

class Responder
{
  public:
    // A device like model over a register map of its own; false when out
    // of resources.
    bool open(const Device &model);
    Device &device() { return device_; }
    const Device &device() const { return device_; }

    // Request q (len bytes, CRC included, framed as libmodbus frames it)
    // received at time t. fault: the fault committed on it, Fault::None if
    // none; code: the exception code for Fault::Exception; armed: --accept
    // applies to it.
    Answer respond(const uint8_t *q, int len, Fault fault, int code, bool armed, double t);

    // The same for a Modbus TCP request: adu (len bytes, MBAP header
    // included, as libmodbus's TCP backend receives it) and rtu, its RTU
    // equivalent, which the device model reads. The reply is libmodbus's
    // Modbus TCP reply.
    Answer respondTcp(const uint8_t *adu, int len, const std::vector<uint8_t> &rtu, Fault fault, int code,
                      bool armed, double t);
    // libmodbus's Modbus TCP exception reply to adu.
    std::vector<uint8_t> exceptionTcp(const uint8_t *adu, int code);

  private:
    struct MappingFree {
        void operator()(modbus_mapping_t *map) const { modbus_mapping_free(map); }
    };
    struct ModbusFree {
        void operator()(modbus_t *ctx) const { modbus_free(ctx); }
    };

    std::vector<uint8_t> capture(const uint8_t *q, int len);
    std::vector<uint8_t> read(const Fd &from, size_t most);

    std::unique_ptr<modbus_mapping_t, MappingFree> map_;
    std::unique_ptr<modbus_t, ModbusFree> ctx_;  // writes its replies into the pipe
    Fd pipeRead_;
    Fd pipeWrite_;
    // Modbus TCP replies go through a socket (libmodbus sends them with
    // send()): a pair of which tcp_ writes into one end.
    std::unique_ptr<modbus_t, ModbusFree> tcp_;
    Fd tcpRead_;
    Fd tcpWrite_;
    Device device_;
};
