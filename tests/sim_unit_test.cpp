// SPDX-License-Identifier: MIT
// The simulator's device model and reply timing, in process: what a write
// does to the transmit queues and status words, and when each byte of a
// reply goes out. No line, no clock: times are given.

#include "cases.h"
#include "harness.h"

#include "device.h"
#include "wire.h"

#include <gtest/gtest.h>
#include <modbus/modbus.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

namespace quelt_test
{

// ---- Requests -----------------------------------------------------------------

uint8_t hi(int v)
{
    return static_cast<uint8_t>(v >> 8);
}
uint8_t lo(int v)
{
    return static_cast<uint8_t>(v);
}

// The registers of a transfer block: the count (n, or the text's length),
// then the text two bytes a register, earlier byte high.
Bytes blockValues(const std::string &text, int n = -1)
{
    if (n < 0) {
        n = static_cast<int>(text.size());
    }
    Bytes v{hi(n), lo(n)};
    for (size_t i = 0; i < (text.size() + 1) / 2 * 2; ++i) {
        v.push_back(i < text.size() ? static_cast<uint8_t>(text[i]) : 0);
    }
    return v;
}

// Function 16: registers from addr on.
Bytes fc16(int addr, const Bytes &values)
{
    int count = static_cast<int>(values.size()) / 2;
    Bytes f{1, 16, hi(addr), lo(addr), hi(count), lo(count), static_cast<uint8_t>(2 * count)};
    f.insert(f.end(), values.begin(), values.end());
    return withCrc(f);
}

// Function 23: registers from addr on, then readCount registers from readAddr.
Bytes fc23(int addr, const Bytes &values, int readAddr, int readCount = 1)
{
    int count = static_cast<int>(values.size()) / 2;
    Bytes f{1,
            23,
            hi(readAddr),
            lo(readAddr),
            hi(readCount),
            lo(readCount),
            hi(addr),
            lo(addr),
            hi(count),
            lo(count),
            static_cast<uint8_t>(2 * count)};
    f.insert(f.end(), values.begin(), values.end());
    return withCrc(f);
}

// A header alone, as a frame claiming more than it carries.
Bytes header(int fc, int addr, int count, int readAddr = 898, int readCount = 1)
{
    Bytes f{1, static_cast<uint8_t>(fc)};
    if (fc == 23) {
        f.insert(f.end(), {hi(readAddr), lo(readAddr), hi(readCount), lo(readCount)});
    }
    f.insert(f.end(), {hi(addr), lo(addr), hi(count), lo(count), static_cast<uint8_t>(2 * count)});
    return withCrc(f);
}

const std::string kMessage = kHowdy + "\r";  // 15 bytes, as quelt sends them

// A device on a register map of its own, every register marked so that a
// stray write shows.
struct Bench {
    static constexpr uint16_t kUntouched = 0xBEEF;
    std::array<uint16_t, 1280> registers;
    Device device;

    Bench(int queue, double drainRate, int accept)
    {
        registers.fill(kUntouched);
        device.queue = queue;
        device.drainRate = drainRate;
        device.accept = accept;
        device.registers = registers.data();
        startDraining(device, 0);
    }
};

// ---- Transfers ------------------------------------------------------------------

struct Write {
    double t;
    Bytes frame;
};

struct TransferCase {
    const char *name;
    int queue;
    double drainRate;
    int accept;
    bool armed;
    std::vector<Write> writes;
    // What the last write did:
    int port;
    int accepted;
    int reported;
    int free;
};

const std::string k240(240, 'q');

const TransferCase kTransfers[] = {
    // The whole text fits.
    {"TakesTheWholeText", 255, -1, -1, false, {{0, fc23(902, blockValues(kMessage), 898)}}, 0, 15, 15, 240},
    // A queue smaller than the text takes what it holds.
    {"Shortfall", 10, -1, -1, false, {{0, fc23(902, blockValues(kMessage), 898)}}, 0, 10, 10, 0},
    // By default the queue is empty again by the next request.
    {"EmptyBetweenRequests",
     20,
     -1,
     -1,
     false,
     {{0, fc23(902, blockValues(kMessage), 898)}, {0, fc23(902, blockValues(kMessage), 898)}},
     0,
     15,
     15,
     5},
    // Drain rate 0: the second text finds the first still there.
    {"NeverDrained",
     20,
     0,
     -1,
     false,
     {{0, fc23(902, blockValues(kMessage), 898)}, {100, fc23(902, blockValues(kMessage), 898)}},
     0,
     5,
     5,
     0},
    // 10 bytes a second for one second: 5 of the first 15 are left.
    {"DrainsAtTheRate",
     20,
     10,
     -1,
     false,
     {{0, fc23(902, blockValues(kMessage), 898)}, {1, fc23(902, blockValues(kMessage), 898)}},
     0,
     15,
     15,
     0},
    // 2.5 bytes a second: 2 bytes go after one second, the half byte is
    // kept, so 3 go in the next.
    {"KeepsPartBytes",
     20,
     2.5,
     -1,
     false,
     {{0, fc23(902, blockValues(kMessage), 898)},
      {1, fc23(902, blockValues("x"), 898)},
      {2, fc23(902, blockValues("x"), 898)}},
     0,
     1,
     1,
     8},
    // An empty queue banks no drain for later: after the long idle spell
    // only the half second's 5 bytes leave.
    {"BanksNoDrainWhenEmpty",
     20,
     10,
     -1,
     false,
     {{0, fc23(902, blockValues("x"), 898)},
      {10, fc23(902, blockValues(kMessage), 898)},
      {10.5, fc23(902, blockValues(kMessage), 898)}},
     0,
     10,
     10,
     0},
    // A fast rate over a long spell drains the queue, however much more it
    // could take.
    {"DrainsFastOverALongSpell",
     20,
     1e12,
     -1,
     false,
     {{0, fc23(902, blockValues(kMessage), 898)}, {3600, fc23(902, blockValues(kMessage), 898)}},
     0,
     15,
     15,
     5},
    // --accept changes the report, not the queue.
    {"AcceptOverridesTheReport",
     255,
     -1,
     3,
     true,
     {{0, fc23(902, blockValues(kMessage), 898)}},
     0,
     15,
     3,
     240},
    // ... and only on the request --fault-on picks.
    {"AcceptOnlyWhenArmed", 255, -1, 3, false, {{0, fc23(902, blockValues(kMessage), 898)}}, 0, 15, 15, 240},
    // Function 16 into a write block is a transfer too.
    {"Function16", 255, -1, -1, false, {{0, fc16(902, blockValues("ok\r"))}}, 0, 3, 3, 252},
    // Port 1's registers lie 256 above port 0's.
    {"Port1", 255, -1, -1, false, {{0, fc23(1158, blockValues(kMessage), 1154)}}, 1, 15, 15, 240},
    // A count beyond the registers written is cut to them.
    {"CountBeyondTheRegisters",
     255,
     -1,
     -1,
     false,
     {{0, fc23(902, blockValues("abcd", 200), 898)}},
     0,
     4,
     4,
     251},
    // The character area holds 128 bytes, however many registers follow
    // (function 23 writes at most 121, 240 bytes of text).
    {"TextAreaHolds128", 255, -1, -1, false, {{0, fc23(902, blockValues(k240), 898)}}, 0, 128, 128, 127},
    // A count of 0 is a transfer of nothing.
    {"CountZero", 255, -1, -1, false, {{0, fc23(902, blockValues("ab", 0), 898)}}, 0, 0, 0, 255},
};

using Transfers = testing::TestWithParam<TransferCase>;

TEST_P(Transfers, QueueAndStatusWord)
{
    const TransferCase &c = GetParam();
    Bench bench(c.queue, c.drainRate, c.accept);
    Transfer t;
    std::string text;
    for (const Write &w : c.writes) {
        t = applyTransfer(bench.device, w.frame.data(), static_cast<int>(w.frame.size()), c.armed, w.t);
        text.assign(w.frame.begin() + (w.frame[1] == 23 ? 13 : 9), w.frame.end() - 2);
    }
    EXPECT_EQ(t.port, c.port);
    EXPECT_EQ(t.accepted, c.accepted);
    EXPECT_EQ(t.reported, c.reported);
    EXPECT_EQ(t.free, c.free);
    ASSERT_NE(t.text, nullptr);
    EXPECT_EQ(std::string(t.text, t.text + t.accepted), text.substr(0, static_cast<size_t>(c.accepted)));

    const int status[] = {898, 1154};
    EXPECT_EQ(bench.registers[status[c.port]], (c.free << 8) | c.reported);
    EXPECT_EQ(bench.registers[status[1 - c.port]], Bench::kUntouched);
    EXPECT_EQ(bench.device.ports[1 - c.port].used, 0);
    EXPECT_EQ(bench.device.ports[c.port].used, c.queue - c.free);
}

INSTANTIATE_TEST_SUITE_P(Writes, Transfers, testing::ValuesIn(kTransfers), CaseName());

// ---- Requests that are no transfer ---------------------------------------------

// The function code of libmodbus's own reply to the request.
int libmodbusReply(const Bytes &q)
{
    modbus_t *ctx = modbus_new_rtu("/dev/null", 19200, 'N', 8, 2);
    modbus_mapping_t *map = modbus_mapping_new(0, 0, 1280, 0);
    int fds[2];
    if (ctx == nullptr || map == nullptr || pipe2(fds, O_NONBLOCK) != 0) {
        return -2;
    }
    modbus_set_slave(ctx, 1);
    // libmodbus waits this long before some exception replies.
    modbus_set_response_timeout(ctx, 0, 1);
    modbus_set_socket(ctx, fds[1]);
    modbus_reply(ctx, q.data(), static_cast<int>(q.size()), map);
    uint8_t reply[MODBUS_RTU_MAX_ADU_LENGTH];
    ssize_t n = read(fds[0], reply, sizeof reply);
    close(fds[0]);
    close(fds[1]);
    modbus_mapping_free(map);
    modbus_free(ctx);
    return n >= 2 ? reply[1] : -1;
}

struct OtherCase {
    const char *name;
    Bytes frame;
    int libmodbus;  // libmodbus's reply function; 0: libmodbus never sees the frame
};

const OtherCase kOthers[] = {
    // libmodbus refuses these with an exception, and nothing is queued:
    // a read part of no registers,
    {"ReadCountZero", fc23(902, blockValues(kMessage), 898, 0), 0x97},
    // of more registers than function 23 may read,
    {"ReadCountOver125", fc23(902, blockValues(kMessage), 898, 126), 0x97},
    // or beyond the map;
    {"ReadBeyondTheMap", fc23(902, blockValues(kMessage), 1279, 2), 0x97},
    // a write of no registers,
    {"WriteCountZero", header(16, 902, 0), 0x90},
    // of more than the function may write,
    {"Function16Over123", header(16, 902, 124), 0x90},
    {"Function23Over121", header(23, 902, 122), 0x97},
    // with a byte count that is not twice the count,
    {"ByteCountMismatch", withCrc({1, 16, hi(902), lo(902), 0, 2, 2, 0, 1}), 0x90},
    // or past the end of the map.
    {"WriteBeyondTheMap", fc16(1279, blockValues("ab")), 0x90},
    // Answered, but no transfer: a write elsewhere,
    {"NotAWriteBlock", fc16(900, blockValues(kMessage)), 16},
    // a single register into the write block,
    {"WriteSingleRegister", withCrc({1, 6, hi(902), lo(902), 0, 1}), 6},
    // a read of the status.
    {"ReadStatus", withCrc({1, 3, hi(898), lo(898), 0, 1}), 3},
    // For another slave: libmodbus drops it before any reply.
    {"OtherSlave", withCrc({2, 16, hi(902), lo(902), 0, 2, 4, 0, 1, 'x', 0}), 0},
};

using Others = testing::TestWithParam<OtherCase>;

TEST_P(Others, LeaveQueuesAndStatusAlone)
{
    const OtherCase &c = GetParam();
    if (c.libmodbus != 0) {
        EXPECT_EQ(libmodbusReply(c.frame), c.libmodbus);
    }
    Bench bench(255, 0, -1);
    Transfer t = applyTransfer(bench.device, c.frame.data(), static_cast<int>(c.frame.size()), true, 1);
    EXPECT_EQ(t.port, -1);
    EXPECT_EQ(t.accepted, 0);
    for (int port = 0; port < 2; ++port) {
        EXPECT_EQ(bench.device.ports[port].used, 0);
        EXPECT_EQ(bench.device.ports[port].queuedTotal, 0);
    }
    EXPECT_EQ(bench.registers[898], Bench::kUntouched);
    EXPECT_EQ(bench.registers[1154], Bench::kUntouched);
}

INSTANTIATE_TEST_SUITE_P(Requests, Others, testing::ValuesIn(kOthers), CaseName());

// ---- When the reply goes out ------------------------------------------------------

constexpr double kChar = 11.0 / 19200.0;  // 19200 baud, 8N2: 11 bits a character
constexpr size_t kReply = 7;              // bytes in the reply to a transfer

struct TimingCase {
    const char *name;
    Timing timing;
    double t;           // now
    double requestEnd;  // the request's last character on the wire
    bool bytewise;      // one byte a chunk, else one chunk of all
    double first;       // the first chunk's time
    double gap;         // between bytes
};

const TimingCase kTimings[] = {
    // Unpaced: everything, now.
    {"AtOnce", {Fault::None, 100, false}, 10, 10, false, 10, 0},
    // Paced: the 3.5-character silence ends the request, and each reply
    // character is handed over once it has fully arrived.
    {"Paced", {Fault::None, 100, true}, 10, 10, true, 10 + 4.5 * kChar, kChar},
    // A reply that is ready only after the silence starts from now.
    {"PacedLate", {Fault::None, 100, true}, 10.1, 10, true, 10.1 + kChar, kChar},
    // trickle: the first byte now, the rest --delay apart.
    {"Trickle", {Fault::Trickle, 250, false}, 10, 10, true, 10, 0.25},
    // trickle takes over from pacing.
    {"TricklePaced", {Fault::Trickle, 250, true}, 10, 10, true, 10, 0.25},
    // delay: all of it --delay from now.
    {"Delay", {Fault::Delay, 700, false}, 10, 10, false, 10.7, 0},
    // delay is not paced.
    {"DelayPaced", {Fault::Delay, 700, true}, 10, 10, false, 10.7, 0},
    // Faults that only rewrite the reply leave its timing alone.
    {"BadCrcPaced", {Fault::BadCrc, 700, true}, 10, 10, true, 10 + 4.5 * kChar, kChar},
};

using Timings = testing::TestWithParam<TimingCase>;

TEST_P(Timings, ScheduleEveryByte)
{
    const TimingCase &c = GetParam();
    std::vector<Chunk> plan = schedule(kReply, c.timing, c.t, c.requestEnd);
    if (!c.bytewise) {
        ASSERT_EQ(plan.size(), 1u);
        EXPECT_NEAR(plan[0].at, c.first, 1e-9);
        EXPECT_EQ(plan[0].offset, 0u);
        EXPECT_EQ(plan[0].size, kReply);
        return;
    }
    ASSERT_EQ(plan.size(), kReply);
    for (size_t i = 0; i < kReply; ++i) {
        EXPECT_NEAR(plan[i].at, c.first + static_cast<double>(i) * c.gap, 1e-9) << "byte " << i;
        EXPECT_EQ(plan[i].offset, i);
        EXPECT_EQ(plan[i].size, 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Replies, Timings, testing::ValuesIn(kTimings), CaseName());

// The writer sends every byte, in order, whatever the chunks.
TEST(Send, FollowsThePlan)
{
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
    const std::vector<uint8_t> reply{1, 23, 2, 0xF0, 0x0F, 0xB9, 0xB0};
    double past = now() - 1;  // nothing to wait for
    send(fds[1], reply, schedule(reply.size(), {Fault::None, 0, true}, past, past));
    send(fds[1], reply, schedule(reply.size(), {Fault::None, 0, false}, past, past));
    uint8_t got[32];
    ssize_t n = read(fds[0], got, sizeof got);
    close(fds[0]);
    close(fds[1]);
    ASSERT_EQ(n, 14);
    EXPECT_EQ(hex(Bytes(got, got + 7)), hex(reply));
    EXPECT_EQ(hex(Bytes(got + 7, got + 14)), hex(reply));
}

}  // namespace quelt_test
