// The simulator on its own: the device it serves on, and clients that send
// it what quelt never would. quelt appears only as the client that shows the
// simulator still serves.

#include "cases.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace quelt_test
{

// ---- The line it serves on --------------------------------------------------------

// --link names its pseudo-terminal for as long as it runs.
TEST(Link, NamesTheSimulatorsLineWhileItServes)
{
    TempDir dir;
    std::string link = dir.path() + "/tty";
    SimProcess sim({"--link", link});
    RunResult r = runQuelt({link, "0", kHowdy});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(libraryThenOwn(r.out, {openingLine(link)}, ""));
    EXPECT_EQ(sim.stop(), 0);
    struct stat st {
    };
    EXPECT_NE(lstat(link.c_str(), &st), 0) << "the link outlived the simulator";
}

// The simulator serves on a real serial port as on its own pseudo-terminal.
TEST(SerialPort, SimulatorServesOnAGivenDevice)
{
    Cable cable;
    SimProcess sim({cable.a()});
    EXPECT_EQ(sim.device(), cable.a());
    RunResult r = runQuelt({cable.b(), "1", kHowdy});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("TX_WRITE_ACCEPT = 15\n"), std::string::npos);
    EXPECT_EQ(sim.frames(), std::vector<std::string>{hex(transferRequest(1, kHowdy + "\r"))});
    EXPECT_EQ(sim.stop(), 0);
}

// A serial line that goes away (an adapter pulled) ends the simulator with
// status 1 instead of a busy loop.
TEST(SerialPort, SimulatorStopsWhenTheLineIsLost)
{
    Cable cable;
    SimProcess sim({cable.a()});
    cable.cut();
    EXPECT_TRUE(sim.waitFor(" served 0 requests"));
    EXPECT_EQ(sim.stop(), 1);
}

// ---- Hostile clients --------------------------------------------------------------

const Bytes kProbe = withCrc({1, 3, 0x03, 0x82, 0, 1});  // read port 0's status

// After noise the simulator waits for the line to fall silent; a request
// sent meanwhile may be lost with the noise, so the probe is repeated until
// answered. Whatever comes back must be the probe's reply, nothing else.
void expectServing(RawLine &line, uint16_t status)
{
    Bytes want = withCrc({1, 3, 2, uint8_t(status >> 8), uint8_t(status)});
    Bytes got;
    for (int attempt = 0; attempt < 10 && got.empty(); ++attempt) {
        line.send(kProbe);
        got = line.receive(want.size(), 1000);
    }
    EXPECT_EQ(hex(got), hex(want));
}

struct HostileCase {
    const char *name;
    Bytes frame;
    Bytes reply;  // the answer expected, empty where none may come
};

Bytes noise()
{
    Bytes b;
    for (int i = 0; i < 300; ++i) {
        b.push_back(static_cast<uint8_t>(i * 37 + 11));
    }
    return b;
}

const HostileCase kHostile[] = {
    // Unknown function: exception 1.
    {"UnknownFunction", withCrc({1, 0x41}), withCrc({1, 0xC1, 1})},
    // Reading no registers: exception 3.
    {"ReadZeroRegisters", withCrc({1, 3, 0x03, 0x82, 0, 0}), withCrc({1, 0x83, 3})},
    // Beyond the register map: exception 2.
    {"ReadBeyondMap", withCrc({1, 3, 0xFF, 0x00, 0, 1}), withCrc({1, 0x83, 2})},
    // A function-23 request whose byte count disagrees with its count.
    {"ByteCountMismatch", withCrc({1, 23, 0x03, 0x82, 0, 1, 0x03, 0x86, 0, 2, 2, 0, 1}),
     withCrc({1, 0x97, 3})},
    // Writing past the end of the map: exception 2, and nothing queued.
    {"WriteBeyondMap", withCrc({1, 16, 0x04, 0xFF, 0, 2, 4, 0, 1, 0x41, 0}), withCrc({1, 0x90, 2})},
    // Ignored: not for this slave, broken CRC, broadcast, and noise.
    {"OtherSlave", withCrc({7, 3, 0x03, 0x82, 0, 1}), {}},
    {"BadCrc", {1, 3, 0x03, 0x82, 0, 1, 0x12, 0x34}, {}},
    {"Broadcast", withCrc({0, 6, 0, 10, 0, 5}), {}},
    {"Noise", noise(), {}},
    // A header promising more bytes than any frame holds.
    {"HugeByteCount", {1, 16, 0x03, 0x86, 0, 100, 250, 0, 0, 0}, {}},
};

using Hostile = testing::TestWithParam<HostileCase>;

TEST_P(Hostile, IsAnsweredAsModbusSaysAndServingGoesOn)
{
    const HostileCase &c = GetParam();
    SimProcess sim;
    RawLine line(sim.device());
    ASSERT_TRUE(line.ok());
    line.send(c.frame);
    if (!c.reply.empty()) {
        EXPECT_EQ(hex(line.receive(c.reply.size(), 2000)), hex(c.reply));
    }
    expectServing(line, 0);
    EXPECT_EQ(runQuelt({sim.device(), "0", kHowdy}).status, 0);
    EXPECT_EQ(sim.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Frames, Hostile, testing::ValuesIn(kHostile), CaseName());

// A client that hangs up halfway through a frame leaves no trace on the next.
TEST(Hostile, ClientHangingUpMidFrame)
{
    SimProcess sim;
    {
        RawLine line(sim.device());
        Bytes half = transferRequest(0, kHowdy + "\r");
        half.resize(12);
        line.send(half);
    }
    RunResult r = runQuelt({sim.device(), "0", kHowdy});
    // The half frame may swallow this run's request; the one after is clean.
    if (r.status != 0) {
        r = runQuelt({sim.device(), "0", kHowdy});
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sim.stop(), 0);
}

// Function 16 into a write block is a transfer too; the status register then
// tells the result.
TEST(Hostile, WriteMultipleRegistersIsATransfer)
{
    SimProcess sim;
    RawLine line(sim.device());
    line.send(withCrc({1, 16, 0x04, 0x86, 0, 3, 6, 0, 3, 'o', 'k', '\r', 0}));
    EXPECT_EQ(hex(line.receive(8, 2000)), hex(withCrc({1, 16, 0x04, 0x86, 0, 3})));
    line.send(withCrc({1, 3, 0x04, 0x82, 0, 1}));
    EXPECT_EQ(hex(line.receive(7, 2000)), hex(withCrc({1, 3, 2, 252, 3})));
    std::string out;
    EXPECT_EQ(sim.stop(&out), 0);
    EXPECT_NE(out.find(" port 1 <- \"ok\\r\"\n"), std::string::npos) << out;
}

}  // namespace quelt_test
