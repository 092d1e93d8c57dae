// SPDX-License-Identifier: MIT
// A storm of hostile frames over the simulator's pseudo-terminal, seeded and
// reproducible: every function code, counts and addresses that lie, noise,
// cut frames, frames for other slaves, broadcasts, frames over 256 bytes,
// requests back to back, clients at other line settings, and pauses.
//
// Beside the simulator runs a mirror in process: libmodbus's own
// modbus_reply on a register map of its own, with the device model on top.
// Every request to slave 1 must get the mirror's reply byte for byte, its
// exceptions included; nothing else may be answered; every frame must get
// its one console line, and the summary must count them all. Memory stays
// flat, no queue holds more than its capacity, and quelt delivers after.

#include "cases.h"
#include "harness.h"

#include "device.h"

#include <gtest/gtest.h>
#include <modbus/modbus.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace quelt_test
{

constexpr int kQueue = 100;  // the simulator's queues: texts up to 128 bytes overflow them

// ---- The mirror -------------------------------------------------------------------

class Mirror
{
  public:
    Mirror()
        : ctx_(modbus_new_rtu("/dev/null", 19200, 'N', 8, 2)), map_(modbus_mapping_new(0, 0, kRegisters, 0))
    {
        int fds[2];
        if (ctx_ == nullptr || map_ == nullptr || pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
            throw std::runtime_error("mirror: out of resources");
        }
        in_ = fds[0];
        out_ = fds[1];
        modbus_set_socket(ctx_, out_);
        // modbus_reply waits the response timeout before some exceptions.
        modbus_set_response_timeout(ctx_, 0, 1);
        device.queue = kQueue;
        device.registers = map_->tab_registers;
        startDraining(device, 0);
    }
    ~Mirror()
    {
        close(in_);
        close(out_);
        modbus_mapping_free(map_);
        modbus_free(ctx_);
    }
    Mirror(const Mirror &) = delete;
    Mirror &operator=(const Mirror &) = delete;

    // What a device does with the frame, and its reply (empty: none).
    Bytes apply(const Bytes &frame)
    {
        if (frame[0] == 0 && frame[1] == 23) {
            return {};  // function 23 reads: as a broadcast it is not applied
        }
        int n = static_cast<int>(frame.size());
        applyTransfer(device, frame.data(), n, false, 0);
        modbus_reply(ctx_, frame.data(), n, map_);
        uint8_t reply[MODBUS_RTU_MAX_ADU_LENGTH];
        ssize_t got = read(in_, reply, sizeof reply);
        return got > 0 ? Bytes(reply, reply + got) : Bytes{};
    }

    Device device;

  private:
    modbus_t *ctx_;
    modbus_mapping_t *map_;
    int in_ = -1;
    int out_ = -1;
};

// ---- The generator ----------------------------------------------------------------

// What the simulator's console must say of a unit.
enum class Said {
    Request,     // a request line, and the mirror's reply on the line
    Broadcast,   // a request line for slave 0, no reply
    OtherSlave,  // "frame for slave N ... ignored"
    Rejected,    // "frame rejected: ..."
    Either,      // noise: rejected, or a frame for another slave
};

// What goes on the line at once, and at which settings.
struct Unit {
    Bytes bytes;
    Said said;
    speed_t speed = B19200;
    bool twoStopBits = true;
    int pauseMs = 0;  // silence before it
};

class Storm
{
  public:
    explicit Storm(unsigned seed) : rng_(seed) {}

    // Unit i: the first 256 send every function code once, the rest are
    // drawn at random.
    Unit next(int i)
    {
        if (i < 256) {
            return request(1, frame(1, i));
        }
        Unit u;
        int draw = pick(100);
        if (draw < 40) {
            u = request(1, anyRequest(1));
        } else if (draw < 48) {
            u = request(0, anyRequest(0));
        } else if (draw < 56) {
            uint8_t slave = static_cast<uint8_t>(2 + pick(254));
            Bytes f = anyRequest(slave);
            u = {f, f.size() > 256 ? Said::Rejected : Said::OtherSlave};
        } else if (draw < 66) {
            u = {noise(), Said::Either};
        } else if (draw < 74) {
            Bytes f = shortEnough(1);
            f.resize(1 + pick(static_cast<int>(f.size()) - 1));
            u = {f, Said::Rejected};  // cut short
        } else if (draw < 80) {
            u = {lyingByteCount(), Said::Rejected};
        } else if (draw < 84) {
            u = {truthfulBlock(1, 16, 4, 248 + pick(8)), Said::Rejected};  // over 256 bytes
        } else if (draw < 90) {
            Bytes f;
            for (int k = 0, n = 2 + pick(3); k < n; ++k) {
                Bytes g = shortEnough(1);
                f.insert(f.end(), g.begin(), g.end());
            }
            u = {f, Said::Rejected};  // back to back: one frame to a device
        } else if (draw < 94) {
            u = {shortEnough(1), Said::Rejected};
            const speed_t speeds[] = {B9600, B19200, B38400};
            u.speed = speeds[pick(3)];
            u.twoStopBits = u.speed != B19200 && pick(2) == 0;
        } else {
            u = request(1, anyRequest(1));
        }
        if (pick(50) == 0) {
            u.pauseMs = 5 + pick(60);
        }
        return u;
    }

  private:
    int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }
    uint8_t byte() { return static_cast<uint8_t>(rng_()); }

    static Unit request(uint8_t slave, const Bytes &f)
    {
        if (f.size() > 256) {
            return {f, Said::Rejected};
        }
        return {f, slave == 0 ? Said::Broadcast : Said::Request};
    }

    // A frame of function fc as libmodbus takes in a request: four bytes
    // after the function code up to function 6, then a byte count and the
    // data for 15 and 16, six bytes for 22, eight, a byte count and data for
    // 23, and nothing for the rest.
    Bytes frame(uint8_t slave, int fc)
    {
        int fields = fc <= 6 ? 4 : fc == 15 || fc == 16 ? 4 : fc == 22 ? 6 : fc == 23 ? 8 : 0;
        Bytes f{slave, static_cast<uint8_t>(fc)};
        for (int i = 0; i < fields; ++i) {
            f.push_back(byte());
        }
        if (fc == 15 || fc == 16 || fc == 23) {
            int bytes = pick(64);
            f.push_back(static_cast<uint8_t>(bytes));
            for (int i = 0; i < bytes; ++i) {
                f.push_back(byte());
            }
        }
        return withCrc(f);
    }

    // Registers from addr on, by function 16 or 23 (reading count registers
    // from readAddr): count, byte count and values as given.
    static Bytes block(uint8_t slave, int fc, int addr, int count, int byteCount, const Bytes &values,
                       int readAddr = 898, int readCount = 1)
    {
        Bytes f{slave, static_cast<uint8_t>(fc)};
        if (fc == 23) {
            f.insert(f.end(), {uint8_t(readAddr >> 8), uint8_t(readAddr), uint8_t(readCount >> 8),
                               uint8_t(readCount)});
        }
        f.insert(f.end(), {uint8_t(addr >> 8), uint8_t(addr), uint8_t(count >> 8), uint8_t(count),
                           static_cast<uint8_t>(byteCount)});
        f.insert(f.end(), values.begin(), values.end());
        return withCrc(f);
    }

    // byteCount random bytes written from addr by function fc, counted
    // truthfully.
    Bytes truthfulBlock(uint8_t slave, int fc, int addr, int byteCount)
    {
        Bytes values;
        for (int i = 0; i < byteCount; ++i) {
            values.push_back(byte());
        }
        return block(slave, fc, addr, byteCount / 2, byteCount, values);
    }

    // A transfer block: a count that may exceed the text, then the text.
    Bytes transfer(uint8_t slave)
    {
        int port = pick(2);
        int n = pick(130);
        int count = 1 + (n + 1) / 2;
        int told = pick(4) == 0 ? pick(256) : n;
        Bytes values{uint8_t(told >> 8), uint8_t(told)};
        for (int i = 0; i < 2 * (count - 1); ++i) {
            values.push_back(byte());
        }
        int fc = pick(3) == 0 ? 16 : 23;
        int status = kStatusRegister[static_cast<size_t>(port)];
        return block(slave, fc, kWriteBlock[static_cast<size_t>(port)], count, 2 * count, values,
                     pick(8) == 0 ? pick(1400) : status, pick(8) == 0 ? pick(130) : 1);
    }

    // Any request a master might send, truthful or not.
    Bytes anyRequest(uint8_t slave)
    {
        int draw = pick(100);
        if (draw < 45) {
            return transfer(slave);
        }
        if (draw < 65) {
            // Reads and single writes anywhere, of any count.
            const int fcs[] = {1, 2, 3, 4, 5, 6};
            int addr = pick(1400);
            int count = pick(8) == 0 ? pick(65536) : pick(130);
            return withCrc({slave, static_cast<uint8_t>(fcs[pick(6)]), uint8_t(addr >> 8), uint8_t(addr),
                            uint8_t(count >> 8), uint8_t(count)});
        }
        if (draw < 85) {
            // Writes whose count and byte count disagree, or that run past
            // the map.
            int fc = pick(2) == 0 ? 16 : 23;
            int bytes = pick(120);
            Bytes values;
            for (int i = 0; i < bytes; ++i) {
                values.push_back(byte());
            }
            return block(slave, fc, pick(1400), pick(130), bytes, values, pick(1400), pick(130));
        }
        return frame(slave, pick(256));
    }

    Bytes shortEnough(uint8_t slave)
    {
        Bytes f;
        do {
            f = anyRequest(slave);
        } while (f.size() > 256 || f.size() < 4);
        return f;
    }

    // A function-16 or -23 frame with more or fewer data bytes than its byte
    // count says.
    Bytes lyingByteCount()
    {
        int fc = pick(2) == 0 ? 16 : 23;
        int told = pick(200);
        bool more = told == 0 || pick(2) == 0;
        int sent = more ? told + 1 + pick(40) : pick(told);
        Bytes values(static_cast<size_t>(sent), 0x41);
        return block(1, fc, 902, told / 2, told, values);
    }

    // Random bytes that are no frame as a whole: their CRC is spoiled.
    Bytes noise()
    {
        Bytes b;
        for (int i = 0, n = 1 + pick(300); i < n; ++i) {
            b.push_back(byte());
        }
        if (b.size() > 2) {
            Bytes body(b.begin(), b.end() - 2);
            if (withCrc(body) == b) {
                b.back() ^= 0xFF;
            }
        }
        return b;
    }

    std::mt19937 rng_;
};

// ---- The storm --------------------------------------------------------------------

// The simulator's next line about a frame; the lines of text an instrument
// port receives come between.
std::string nextEvent(SimProcess &sim)
{
    std::string line;
    do {
        line = sim.nextLine();
    } while (line.find(" port ") == 12 && line.find(" <- \"") != std::string::npos);
    return line.size() > 13 ? line.substr(13) : line;
}

bool startsWith(const std::string &text, const std::string &head)
{
    return text.compare(0, head.size(), head) == 0;
}

struct StormCase {
    const char *name;
    unsigned seed;
    int units;
};

const StormCase kStorms[] = {
    {"Seed1", 1, 1500},
    {"Seed2", 2, 1500},
};

using Storms = testing::TestWithParam<StormCase>;

TEST_P(Storms, NeverBreaksTheDevice)
{
    const StormCase &c = GetParam();
    SimProcess sim({"--queue", std::to_string(kQueue)});
    RawLine line(sim.device());
    ASSERT_TRUE(line.ok());
    Mirror mirror;
    Storm storm(c.seed);
    long requests = 0;
    long answered = 0;
    long rejected = 0;
    long others = 0;
    long rssWarm = 0;
    speed_t speed = B19200;
    bool twoStopBits = true;

    for (int i = 0; i < c.units; ++i) {
        Unit u = storm.next(i);
        SCOPED_TRACE("unit " + std::to_string(i) + ": " + hex(u.bytes));
        if (u.speed != speed || u.twoStopBits != twoStopBits) {
            ASSERT_TRUE(line.setLine(u.speed, u.twoStopBits));
            speed = u.speed;
            twoStopBits = u.twoStopBits;
        }
        if (u.pauseMs > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(u.pauseMs));  // a master's pause
        }
        line.send(u.bytes);
        if (u.said == Said::Request || u.said == Said::Broadcast) {
            Bytes reply = mirror.apply(u.bytes);
            ASSERT_TRUE(u.said == Said::Request || reply.empty());
            if (!reply.empty()) {
                ASSERT_EQ(hex(line.receive(reply.size(), 5000)), hex(reply));
                ++answered;
            }
        }
        std::string event = nextEvent(sim);
        switch (u.said) {
        case Said::Request:
        case Said::Broadcast: {
            ++requests;
            char head[64];
            std::snprintf(head, sizeof head, "#%ld slave %d fc %d", requests, u.bytes[0], u.bytes[1]);
            ASSERT_TRUE(startsWith(event, head)) << event;
            ASSERT_EQ(event.find("[broadcast") != std::string::npos, u.said == Said::Broadcast) << event;
            size_t free = event.find(" free ");
            if (free != std::string::npos) {
                ASSERT_LE(std::stoi(event.substr(free + 6)), kQueue) << event;
            }
            break;
        }
        case Said::OtherSlave:
            ++others;
            ASSERT_TRUE(startsWith(event, "frame for slave " + std::to_string(u.bytes[0]) + " ")) << event;
            break;
        case Said::Rejected:
            ++rejected;
            ASSERT_TRUE(startsWith(event, "frame rejected: ")) << event;
            break;
        case Said::Either:
            ASSERT_TRUE(startsWith(event, "frame rejected: ") || startsWith(event, "frame for slave "))
                << event;
            (startsWith(event, "frame rejected: ") ? rejected : others) += 1;
            break;
        }
        if (i == 300) {
            rssWarm = procStatus(sim.pid(), "VmRSS");
        }
    }
    long rssEnd = procStatus(sim.pid(), "VmRSS");
    long hwm = procStatus(sim.pid(), "VmHWM");

    // Nothing was answered that should not have been.
    pollfd pfd{line.fd(), POLLIN, 0};
    EXPECT_EQ(poll(&pfd, 1, 0), 0) << "bytes left on the line";

    ASSERT_TRUE(line.setLine(B19200, true));
    RunResult r = runQuelt({sim.device(), "0", kHowdy});
    EXPECT_EQ(r.status, 0) << r.err;
    mirror.apply(transferRequest(0, kHowdy + "\r"));
    ++requests;

    std::printf("storm seed %u: %d frames, %ld requests (%ld answered), %ld rejected, %ld for other slaves; "
                "simulator VmRSS %ld kB after 300 frames, %ld kB at the end, VmHWM %ld kB\n",
                c.seed, c.units, requests - 1, answered, rejected, others, rssWarm, rssEnd, hwm);
    // Flat: a request's worth kept would be hundreds of kB by now. Built
    // with AddressSanitizer, the simulator's resident memory is mostly the
    // sanitizer's own (its quarantine, shadow and allocator caches, which
    // newer runtimes grow by megabytes here) and says nothing of the
    // simulator: there LeakSanitizer, which fails the simulator's exit, and
    // memcheck on the normal build keep watch instead.
    if (!kSanitized) {
        EXPECT_LT(rssEnd - rssWarm, 2048) << "memory grew";
    }

    std::string out;
    EXPECT_EQ(sim.stop(&out), 0);
    char summary[256];
    std::snprintf(
        summary, sizeof summary,
        " served %ld requests (0 faulted, %ld frames rejected, %ld for other slaves); port 0 queued %ld "
        "bytes, port 1 queued %ld bytes\n",
        requests, rejected, others, mirror.device.ports[0].queuedTotal, mirror.device.ports[1].queuedTotal);
    EXPECT_NE(out.find(summary), std::string::npos) << summary << "not in the simulator's last lines:\n"
                                                    << out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
    EXPECT_EQ(requests + rejected + others, c.units + 1);
}

INSTANTIATE_TEST_SUITE_P(Hostile, Storms, testing::ValuesIn(kStorms), CaseName());

}  // namespace quelt_test
