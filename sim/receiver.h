// SPDX-License-Identifier: MIT
// Frames off the line, ended as a device ends them: by a silence of 3.5
// character times, the frame gap. libmodbus reads each frame by the lengths
// its header gives, with the frame gap as its byte timeout; a frame that
// the silence cuts short is dropped, and so is one whose bytes run on past
// its end without a pause.
#pragma once

#include "fd.h"

#include <modbus/modbus.h>

#include <cstdint>
#include <string>

// What a device made of one frame.
enum class Heard {
    Request,     // a whole frame for us, or a broadcast
    OtherSlave,  // a whole frame for another slave
    Rejected,    // no frame: Frame::why says why
    LineLost,    // the line failed (a serial adapter unplugged)
};

struct Frame {
    Heard heard = Heard::Rejected;
    int len = 0;    // Request: its bytes in q
    int slave = 0;  // OtherSlave: the slave and function addressed
    int fc = 0;
    std::string why;  // Rejected
};

class Receiver
{
  public:
    // ctx: the line's context; gap: the silence that ends a frame, in
    // seconds. False when out of resources.
    bool open(modbus_t *ctx, double gap);

    // Takes in the frame whose first byte is waiting; a request's bytes go
    // to q (MODBUS_RTU_MAX_ADU_LENGTH of them).
    Frame receive(uint8_t *q);

  private:
    bool silentFor(double seconds) const;
    void drain() const;
    void forgetReply();

    modbus_t *ctx_ = nullptr;
    double gap_ = 0;
    Fd empty_;  // a source with nothing in it
};
