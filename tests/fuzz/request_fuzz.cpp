// SPDX-License-Identifier: MIT
// The simulator's request path in process, for libFuzzer: frames taken in
// as the simulator takes them (libmodbus's receive, the frame's end), then
// answered by the device model, libmodbus's reply and a fault, scheduled on
// the wire and told on the console, for a device set up as the command line
// may set it.
//
// An input is a header, then frames:
//   fault, exception code, --accept (0xFF: none), --queue, --drain-rate (4
//   bytes, a float in host order; what the command line refuses: the
//   default), then per frame: seconds since the last one / 10, a length, and
//   that many bytes, to which the CRC is appended here so that the frame
//   gets past libmodbus's check.

#include "console.h"
#include "device.h"
#include "faults.h"
#include "options.h"
#include "receiver.h"
#include "responder.h"
#include "wire.h"

#include <modbus/modbus.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace
{

// The faults the request path commits; the hang-ups are the line's.
constexpr Fault kFaults[] = {Fault::None,       Fault::Silent,     Fault::Delay,      Fault::BadCrc,
                             Fault::Flip,       Fault::Exception,  Fault::OtherSlave, Fault::WrongFunction,
                             Fault::CountSmall, Fault::CountLarge, Fault::CountFF,    Fault::Truncate,
                             Fault::Garbage,    Fault::Trickle};

constexpr size_t kHeader = 8;

struct ModbusFree {
    void operator()(modbus_t *ctx) const { modbus_free(ctx); }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The frame gap here is a microsecond; the kernel's default timer slack
    // would stretch each wait for it fifty times.
    prctl(PR_SET_TIMERSLACK, 1);
    // The console lines are made, not kept.
    return std::freopen("/dev/null", "w", stdout) == nullptr;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < kHeader) {
        return 0;
    }
    Fault fault = kFaults[data[0] % (sizeof kFaults / sizeof kFaults[0])];
    int code = data[1];
    float rate;
    std::memcpy(&rate, data + 4, sizeof rate);
    Device model;
    model.accept = data[2] == 0xFF ? -1 : data[2];
    model.queue = 1 + data[3] % 255;
    model.drainRate = std::isfinite(rate) && rate >= 0 ? rate : -1;

    Responder responder;
    std::unique_ptr<modbus_t, ModbusFree> ctx(modbus_new_rtu("/dev/null", 19200, 'N', 8, 2));
    int fds[2];
    if (!responder.open(model) || !ctx || pipe2(fds, O_CLOEXEC) != 0) {
        return 0;
    }
    Fd lineIn(fds[0]);
    Fd lineOut(fds[1]);
    modbus_set_socket(ctx.get(), lineIn.get());
    modbus_set_slave(ctx.get(), kSlave);
    Receiver receiver;
    if (!receiver.open(ctx.get(), 1e-6)) {
        return 0;
    }

    double t = 0;
    startDraining(responder.device(), t);
    long request = 0;
    for (size_t at = kHeader; at + 2 <= size;) {
        t += data[at] * 10.0;
        size_t n = std::min<size_t>(data[at + 1], size - at - 2);
        std::vector<uint8_t> frame(data + at + 2, data + at + 2 + n);
        at += 2 + n;
        frame.insert(frame.end(), {0, 0});
        reseal(frame);
        if (write(lineOut.get(), frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) {
            return 0;
        }

        std::array<uint8_t, MODBUS_RTU_MAX_ADU_LENGTH> q{};
        Frame f = receiver.receive(q.data());
        if (f.heard == Heard::Rejected) {
            printRejected(f.why);
        } else if (f.heard == Heard::OtherSlave) {
            printOtherSlave(f.slave, f.fc);
        } else if (f.heard == Heard::Request) {
            Answer a = responder.respond(q.data(), f.len, fault, code, true, t);
            printRequest(++request, q.data(), f.len, a.transfer, fault);
            schedule(a.reply.size(), Timing{fault, 100, true}, t, t);
            for (const Port &port : responder.device().ports) {
                if (port.used < 0 || port.used > model.queue) {
                    __builtin_trap();  // a queue beyond its capacity
                }
            }
        }
    }
    return 0;
}
