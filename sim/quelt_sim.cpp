// SPDX-License-Identifier: MIT
// quelt-sim: a Modbus RTU slave at unit 1 that imitates the far end of
// quelt's line: two instrument ports, each with a transmit queue that is fed
// through a write block and reported through a status register.
//
// Framing, CRC and the register mapping are libmodbus's own. The simulator
// only steps in to end frames as a device does (receiver), to turn a write
// into a port's write block into queued bytes and a status word (device,
// responder), and to damage (faults), delay or pace (wire) the reply, or
// hang the line up (line), on request. With --tcp it serves Modbus TCP
// instead (gateway), onto the same device. This file is the loop.

#include "background.h"
#include "console.h"
#include "device.h"
#include "gateway.h"
#include "line.h"
#include "options.h"
#include "receiver.h"
#include "responder.h"
#include "wire.h"

#include <modbus/modbus.h>

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace
{

// The silence that ends a frame on a serial device: a bound that a USB
// adapter's bursts do not split (an FTDI chip hands bytes over at least
// every 16 ms, its latency timer's default). On our own pseudo-terminal
// it is the line's: 3.5 characters.
constexpr double kSerialFrameGap = 0.020;

struct FileClose {
    void operator()(FILE *f) const { std::fclose(f); }
};

struct Simulator {
    Options opt;
    Line line;
    Receiver receiver;
    Responder responder;
    std::unique_ptr<FILE, FileClose> log;
    Counts counts;

    // --fault-on: request n (or for hangup-before the nth client) only.
    bool armedFor(long n) const { return opt.faultOn == 0 || n == opt.faultOn; }
};

// False when the line itself has failed (a serial adapter unplugged).
bool serveRequest(Simulator &sim)
{
    std::array<uint8_t, MODBUS_RTU_MAX_ADU_LENGTH> q{};
    double t0 = now();
    Frame frame = sim.receiver.receive(q.data());
    if (frame.heard == Heard::LineLost) {
        return false;
    }
    std::string unheard = sim.line.unheard();
    if (!unheard.empty()) {
        frame.heard = Heard::Rejected;
        frame.why = unheard;
    }
    if (frame.heard == Heard::Rejected) {
        ++sim.counts.rejected;
        printRejected(frame.why);
        return true;
    }
    if (frame.heard == Heard::OtherSlave) {
        ++sim.counts.otherSlaves;
        printOtherSlave(frame.slave, frame.fc);
        return true;
    }
    int len = frame.len;
    long request = ++sim.counts.requests;
    logFrame(sim.log.get(), q.data(), len);
    bool armed = sim.armedFor(request);
    // hangup-before strikes a client before it sends, never a request.
    Fault fault = armed && sim.opt.fault != Fault::HangupBefore ? sim.opt.fault : Fault::None;
    if (fault != Fault::None) {
        ++sim.counts.faulted;
    }

    if (fault == Fault::HangupDuring) {
        printRequest(request, q.data(), len, Transfer{}, fault);
        sim.line.hangUp();
        return true;
    }
    Answer answer = sim.responder.respond(q.data(), len, fault, sim.opt.code, armed, now());
    printRequest(request, q.data(), len, answer.transfer, fault);
    Timing timing{fault, sim.opt.delayMs, sim.opt.pace};
    send(sim.line.fd(), answer.reply, schedule(answer.reply.size(), timing, now(), t0 + len * kCharSeconds));
    if (fault == Fault::Delay) {
        printDelayedReply(sim.opt.delayMs);
    }
    sim.line.requestServed();
    return true;
}

// One request off a Modbus TCP connection: as on a line, but the gateway
// answers for a unit that is not there, and a hang-up closes the
// connection.
void serveTcpRequest(Simulator &sim, Gateway &gateway, const Incoming &in)
{
    if (in.kind == Incoming::Kind::Rejected) {
        ++sim.counts.rejected;
        printRejected(in.why);
        return;
    }
    const uint8_t *q = in.rtu.data();
    int len = static_cast<int>(in.rtu.size());
    double t0 = now();
    if (q[0] != kSlave && q[0] != MODBUS_BROADCAST_ADDRESS) {
        ++sim.counts.otherSlaves;
        printNoSuchUnit(q[0], q[1]);
        std::vector<uint8_t> reply =
            sim.responder.exceptionTcp(in.adu.data(), MODBUS_EXCEPTION_GATEWAY_TARGET);
        gateway.reply(in.conn, reply, schedule(reply.size(), Timing{}, t0, t0));
        return;
    }
    long request = ++sim.counts.requests;
    logFrame(sim.log.get(), q, len);
    bool armed = sim.armedFor(request);
    Fault fault = armed && sim.opt.fault != Fault::HangupBefore ? sim.opt.fault : Fault::None;
    if (fault != Fault::None) {
        ++sim.counts.faulted;
    }
    if (fault == Fault::HangupDuring) {
        printRequest(request, q, len, Transfer{}, fault);
        gateway.hangUp(in.conn);
        return;
    }
    Answer answer = sim.responder.respondTcp(in.adu.data(), static_cast<int>(in.adu.size()), in.rtu, fault,
                                             sim.opt.code, armed, t0);
    printRequest(request, q, len, answer.transfer, fault);
    Timing timing{fault, sim.opt.delayMs, false};
    gateway.reply(in.conn, answer.reply, schedule(answer.reply.size(), timing, now(), t0));
    if (fault == Fault::Delay) {
        printDelayedReply(sim.opt.delayMs);
    }
}

// Until SIGINT or SIGTERM on sigfd; false when it could not serve.
bool serveTcp(Simulator &sim, int sigfd)
{
    Gateway gateway;
    if (!gateway.listen(sim.opt.tcpHost, sim.opt.tcpPort)) {
        return false;
    }
    startDraining(sim.responder.device(), now());
    if (sim.opt.background) {
        if (!detach(gateway.url(), sim.opt.output)) {
            return false;
        }
    } else {
        std::printf("%s\n", gateway.url().c_str());
        std::fflush(stdout);
    }
    std::vector<pollfd> watch;
    for (;;) {
        watch.assign(1, {sigfd, POLLIN, 0});
        gateway.watch(watch);
        if (poll(watch.data(), watch.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (watch[0].revents != 0) {
            return true;
        }
        for (const Incoming &in : gateway.takeIn(watch, 1)) {
            if (in.kind != Incoming::Kind::Opened) {
                serveTcpRequest(sim, gateway, in);
            } else if (sim.opt.fault == Fault::HangupBefore && sim.armedFor(in.client)) {
                ++sim.counts.faulted;
                printConnectionClosedBefore();
                gateway.hangUp(in.conn);
            }
        }
    }
}

int run(Simulator &sim)
{
    const Options &opt = sim.opt;
    if (!sim.responder.open(Device{opt.queue, opt.drainRate, opt.accept, nullptr, {}})) {
        std::fprintf(stderr, "quelt-sim: out of resources\n");
        return 1;
    }
    if (!opt.log.empty()) {
        sim.log.reset(std::fopen(opt.log.c_str(), "ae"));
        if (!sim.log) {
            std::fprintf(stderr, "quelt-sim: cannot open log %s: %s\n", opt.log.c_str(),
                         std::strerror(errno));
            return 1;
        }
    }
    if ((opt.fault == Fault::HangupBefore || opt.fault == Fault::HangupDuring) && !opt.device.empty()) {
        std::fprintf(stderr, "quelt-sim: hang-up faults need the simulator's own pseudo-terminal\n");
        return 1;
    }

    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    Fd sigfd(signalfd(-1, &mask, SFD_CLOEXEC));
    signal(SIGPIPE, SIG_IGN);

    if (!sigfd) {
        return 1;
    }
    if (opt.tcp) {
        bool served = serveTcp(sim, sigfd.get());
        sim.log.reset();
        if (served) {
            printSummary(sim.counts, sim.responder.device());
        }
        return served ? 0 : 1;
    }
    if (!sim.line.open(opt.device)) {
        return 1;
    }
    if (!opt.link.empty() && !sim.line.link(opt.link)) {
        return 1;
    }
    double gap = opt.frameGapMs > 0   ? opt.frameGapMs / 1000
                 : opt.device.empty() ? 3.5 * kCharSeconds
                                      : kSerialFrameGap;
    if (!sim.receiver.open(sim.line.modbus(), gap)) {
        std::fprintf(stderr, "quelt-sim: out of resources\n");
        return 1;
    }
    startDraining(sim.responder.device(), now());
    if (opt.fault == Fault::HangupBefore) {
        sim.line.hangUpBefore(opt.faultOn);
    }

    if (opt.background) {
        if (!detach(sim.line.path(), opt.output)) {
            return 1;
        }
    } else {
        std::printf("%s\n", sim.line.path().c_str());
        std::fflush(stdout);
    }

    bool serving = true;
    while (serving) {
        std::array<pollfd, 3> watch{
            {{sim.line.fd(), POLLIN, 0}, {sigfd.get(), POLLIN, 0}, {sim.line.openEvents(), POLLIN, 0}}};
        int rc = poll(watch.data(), sim.line.openEvents() >= 0 ? 3 : 2, sim.line.msToHangup(now()));
        if (rc < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (watch[1].revents != 0) {
            break;
        }
        if (sim.line.openEvents() >= 0 && watch[2].revents != 0) {
            sim.line.watchOpens(now());
        }
        if (sim.line.hangupDue(now())) {
            ++sim.counts.faulted;
            printHangupBefore();
            sim.line.hangUpHeld();
        }
        if ((watch[0].revents & (POLLERR | POLLHUP | POLLNVAL)) ||
            (watch[0].revents != 0 && !serveRequest(sim))) {
            std::fprintf(stderr, "quelt-sim: line %s lost\n", sim.line.path().c_str());
            serving = false;
        }
    }

    sim.line.unlink();
    sim.log.reset();
    printSummary(sim.counts, sim.responder.device());
    return serving ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv)
{
    Simulator sim;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (!parseOptions(argc, argv, sim.opt)) {
        std::fputs(usage().c_str(), stderr);
        return 2;
    }
    return run(sim);
}
