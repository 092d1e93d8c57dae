// SPDX-License-Identifier: MIT
// quelt-sim: a Modbus RTU slave at unit 1 that imitates the far end of
// quelt's line: two instrument ports, each with a transmit queue that is fed
// through a write block and reported through a status register.
//
// Framing, CRC and the register mapping are libmodbus's own. The simulator
// only steps in to turn a write into a port's write block into queued bytes
// and a status word (device), and to damage (faults), delay or pace (wire)
// the reply, or hang the line up (line), on request. This file is the loop.

#include "background.h"
#include "console.h"
#include "device.h"
#include "faults.h"
#include "line.h"
#include "options.h"
#include "wire.h"

#include <modbus/modbus.h>

#include <fcntl.h>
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

struct FileClose {
    void operator()(FILE *f) const { std::fclose(f); }
};
struct MappingFree {
    void operator()(modbus_mapping_t *map) const { modbus_mapping_free(map); }
};

struct Simulator {
    Options opt;
    Line line;
    std::unique_ptr<modbus_mapping_t, MappingFree> map;
    Device device;
    Fd pipeRead;  // libmodbus's replies are captured here
    Fd pipeWrite;
    std::unique_ptr<FILE, FileClose> log;
    Counts counts;

    // --fault-on: request n (or for hangup-before the nth client) only.
    bool armedFor(long n) const { return opt.faultOn == 0 || n == opt.faultOn; }
};

// libmodbus builds the reply; it writes it into a pipe instead of the line,
// so that it can be damaged or paced before it goes out.
std::vector<uint8_t> captureReply(Simulator &sim, const uint8_t *q, int len)
{
    modbus_t *ctx = sim.line.modbus();
    int line = modbus_get_socket(ctx);
    modbus_set_socket(ctx, sim.pipeWrite.get());
    modbus_reply(ctx, q, len, sim.map.get());
    modbus_set_socket(ctx, line);

    std::vector<uint8_t> reply(MODBUS_RTU_MAX_ADU_LENGTH);
    ssize_t n = ::read(sim.pipeRead.get(), reply.data(), reply.size());
    reply.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return reply;
}

// False when the line itself has failed (a serial adapter unplugged).
bool serveRequest(Simulator &sim)
{
    std::array<uint8_t, MODBUS_RTU_MAX_ADU_LENGTH> q{};
    double t0 = now();
    int len = modbus_receive(sim.line.modbus(), q.data());
    if (len == 0) {
        return true;  // a frame for another slave, which libmodbus ignores
    }
    if (len < 0) {
        if (errno == EIO || errno == EBADF || errno == ENXIO || errno == ECONNRESET) {
            return false;
        }
        ++sim.counts.rejected;
        sim.line.resync();
        return true;
    }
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
    Transfer t = applyTransfer(sim.device, q.data(), len, armed, now());
    std::vector<uint8_t> reply = captureReply(sim, q.data(), len);
    damage(fault, sim.opt.code, reply, q.data());
    printRequest(request, q.data(), len, t, fault);
    Timing timing{fault, sim.opt.delayMs, sim.opt.pace};
    send(sim.line.fd(), reply, schedule(reply.size(), timing, now(), t0 + len * kCharSeconds));
    if (fault == Fault::Delay) {
        printDelayedReply(sim.opt.delayMs);
    }
    sim.line.requestServed();
    return true;
}

int run(Simulator &sim)
{
    const Options &opt = sim.opt;
    sim.map.reset(modbus_mapping_new(0, 0, kRegisters, 0));
    int fds[2];
    if (!sim.map || pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::fprintf(stderr, "quelt-sim: out of resources\n");
        return 1;
    }
    sim.pipeRead.reset(fds[0]);
    sim.pipeWrite.reset(fds[1]);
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
    sim.device = Device{opt.queue, opt.drainRate, opt.accept, sim.map->tab_registers, {}};
    startDraining(sim.device, now());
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
    printSummary(sim.counts, sim.device);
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
