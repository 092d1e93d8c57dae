// SPDX-License-Identifier: MIT
// quelt-sim: a Modbus RTU slave at unit 1 that imitates the far end of
// quelt's line: two instrument ports, each with a transmit queue that is fed
// through a write block and reported through a status register.
//
// Framing, CRC and the register mapping are libmodbus's own. The simulator
// only steps in to end frames as a device does (receiver), to turn a write
// into a port's write block into queued bytes and a status word (device,
// responder), and to damage (faults), delay or pace (wire) the reply, or
// hang the line up (line), on request. This file is the loop.

#include "background.h"
#include "console.h"
#include "device.h"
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

    if (!sigfd || !sim.line.open(opt.device)) {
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
