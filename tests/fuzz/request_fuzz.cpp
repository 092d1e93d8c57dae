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
// With the fault byte's top bit set, the bytes go to the Modbus TCP side
// instead (--tcp), as one client's stream: each frame's bytes as they are
// (an MBAP header of their own, or part of one), in the segments the frames
// make, and the connection closed after the last.

#include "console.h"
#include "device.h"
#include "faults.h"
#include "gateway.h"
#include "options.h"
#include "receiver.h"
#include "responder.h"
#include "wire.h"

#include <modbus/modbus.h>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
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

// What the TCP side commits: the line's hang-ups become closed connections,
// and what needs a CRC or a line is refused.
constexpr Fault kTcpFaults[] = {Fault::None,       Fault::Silent,     Fault::Delay,
                                Fault::Exception,  Fault::OtherSlave, Fault::WrongFunction,
                                Fault::CountSmall, Fault::CountLarge, Fault::CountFF,
                                Fault::Truncate,   Fault::Trickle,    Fault::HangupDuring};

constexpr size_t kHeader = 8;
constexpr uint8_t kTcpMode = 0x80;

struct ModbusFree {
    void operator()(modbus_t *ctx) const { modbus_free(ctx); }
};

// The one gateway every TCP input goes through, as a simulator's clients do.
Gateway &gateway()
{
    static Gateway g;
    return g;
}

// A client connected to the gateway; -1 if it cannot be.
int connectClient()
{
    const std::string &url = gateway().url();
    size_t colon = url.rfind(':');
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    if (getaddrinfo(url.substr(6, colon - 6).c_str(), url.substr(colon + 1).c_str(), &hints, &found) != 0) {
        return -1;
    }
    int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
        close(fd);
        fd = -1;
    }
    freeaddrinfo(found);
    return fd;
}

// Serves what has come in within ms, as the simulator's loop does; the
// replies go out at once, their plan made but not waited for.
void pump(Responder &responder, Fault fault, int code, long &request, int ms)
{
    std::vector<pollfd> fds;
    gateway().watch(fds);
    if (poll(fds.data(), fds.size(), ms) <= 0) {
        return;
    }
    for (const Incoming &in : gateway().takeIn(fds, 0)) {
        if (in.kind == Incoming::Kind::Rejected) {
            printRejected(in.why);
        } else if (in.kind == Incoming::Kind::Request) {
            const std::vector<uint8_t> &q = in.rtu;
            if (q[0] != kSlave && q[0] != MODBUS_BROADCAST_ADDRESS) {
                printNoSuchUnit(q[0], q[1]);
                std::vector<uint8_t> reply =
                    responder.exceptionTcp(in.adu.data(), MODBUS_EXCEPTION_GATEWAY_TARGET);
                gateway().reply(in.conn, reply, {{0, 0, reply.size()}});
                continue;
            }
            if (fault == Fault::HangupDuring) {
                gateway().hangUp(in.conn);
                continue;
            }
            Answer a =
                responder.respondTcp(in.adu.data(), static_cast<int>(in.adu.size()), q, fault, code, true, 0);
            printRequest(++request, q.data(), static_cast<int>(q.size()), a.transfer, fault);
            schedule(a.reply.size(), Timing{fault, 100, false}, 0, 0);
            gateway().reply(in.conn, a.reply, {{0, 0, a.reply.size()}});
            for (const Port &port : responder.device().ports) {
                if (port.used < 0 || port.used > responder.device().queue) {
                    __builtin_trap();  // a queue beyond its capacity
                }
            }
        }
    }
}

int fuzzTcp(const uint8_t *data, size_t size, Responder &responder, Fault fault, int code)
{
    int client = connectClient();
    if (client < 0) {
        return 0;
    }
    long request = 0;
    pump(responder, fault, code, request, 1000);  // the accept
    for (size_t at = kHeader; at + 2 <= size;) {
        size_t n = std::min<size_t>(data[at + 1], size - at - 2);
        if (send(client, data + at + 2, n, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
            break;
        }
        at += 2 + n;
        pump(responder, fault, code, request, 0);
    }
    close(client);
    for (int i = 0; i < 100 && gateway().connections() > 0; ++i) {
        pump(responder, fault, code, request, 10);
    }
    if (gateway().connections() > 0) {
        __builtin_trap();  // a connection the gateway never let go
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The frame gap here is a microsecond; the kernel's default timer slack
    // would stretch each wait for it fifty times.
    prctl(PR_SET_TIMERSLACK, 1);
    // A reply to a client that has gone is the simulator's EPIPE, not a
    // signal: it ignores SIGPIPE, and so does its request path here.
    signal(SIGPIPE, SIG_IGN);
    // The console lines are made, not kept.
    if (std::freopen("/dev/null", "w", stdout) == nullptr || !gateway().listen("127.0.0.1", "0")) {
        return 1;
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < kHeader) {
        return 0;
    }
    bool tcp = (data[0] & kTcpMode) != 0;
    Fault fault = tcp ? kTcpFaults[(data[0] & ~kTcpMode) % (sizeof kTcpFaults / sizeof kTcpFaults[0])]
                      : kFaults[data[0] % (sizeof kFaults / sizeof kFaults[0])];
    int code = data[1];
    float rate;
    std::memcpy(&rate, data + 4, sizeof rate);
    Device model;
    model.accept = data[2] == 0xFF ? -1 : data[2];
    model.queue = 1 + data[3] % 255;
    model.drainRate = std::isfinite(rate) && rate >= 0 ? rate : -1;

    Responder responder;
    if (tcp) {
        return responder.open(model) ? fuzzTcp(data, size, responder, fault, code) : 0;
    }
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
