// SPDX-License-Identifier: MIT
// The simulator on its own: the device it serves on, clients that send it
// what quelt never would, its help, and serving in the background the way a
// script starts it. quelt appears only as the client that shows the
// simulator serves.

#include "cases.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <modbus/modbus.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

// A serial device that another program holds (an flock, as pyserial's
// exclusive mode takes it) is not served; one the simulator serves, it holds.
TEST(SerialPort, SimulatorTakesTheDeviceOnlyWhenNobodyHoldsIt)
{
    Cable cable;
    {
        Holder holder(cable.a());
        ASSERT_TRUE(holder.take());
        RunResult r = runProgram({kQueltSimBin, cable.a()}, 10);
        EXPECT_FALSE(r.killed);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "quelt-sim: " + cable.a() + " is held by another program\n");
    }
    SimProcess sim({cable.a()});
    Holder other(cable.a());
    EXPECT_FALSE(other.take());
    EXPECT_EQ(sim.stop(), 0);
}

// ---- Hostile clients --------------------------------------------------------------

const Bytes kProbe = withCrc({1, 3, 0x03, 0x82, 0, 1});  // read port 0's status

// The probe is answered at once with port 0's status word, and nothing
// comes ahead of that answer.
void expectServing(RawLine &line, uint16_t status)
{
    Bytes want = withCrc({1, 3, 2, uint8_t(status >> 8), uint8_t(status)});
    line.send(kProbe);
    EXPECT_EQ(hex(line.receive(want.size(), 2000)), hex(want));
}

const std::string kCutShort = "frame rejected: cut short, the line fell silent for 2.0 ms before its end\n";
const std::string kRanOn = "frame rejected: its bytes ran on past its end without a pause\n";

struct HostileCase {
    const char *name;
    Bytes frame;
    Bytes reply;          // the answer expected, empty where none may come
    std::string console;  // the simulator's line about the frame
};

Bytes noise()
{
    Bytes b;
    for (int i = 0; i < 300; ++i) {
        b.push_back(static_cast<uint8_t>(i * 37 + 11));
    }
    return b;
}

Bytes cut(Bytes frame, size_t n)
{
    frame.resize(n);
    return frame;
}

Bytes joined(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const HostileCase kHostile[] = {
    // Unknown function: exception 1.
    {"UnknownFunction", withCrc({1, 0x41}), withCrc({1, 0xC1, 1}), "#1 slave 1 fc 65\n"},
    // Reading no registers: exception 3.
    {"ReadZeroRegisters", withCrc({1, 3, 0x03, 0x82, 0, 0}), withCrc({1, 0x83, 3}),
     "#1 slave 1 fc 3 read 898+0\n"},
    // Beyond the register map: exception 2.
    {"ReadBeyondMap", withCrc({1, 3, 0xFF, 0x00, 0, 1}), withCrc({1, 0x83, 2}),
     "#1 slave 1 fc 3 read 65280+1\n"},
    // A function-23 request whose byte count disagrees with its count.
    {"ByteCountMismatch", withCrc({1, 23, 0x03, 0x82, 0, 1, 0x03, 0x86, 0, 2, 2, 0, 1}),
     withCrc({1, 0x97, 3}), "#1 slave 1 fc 23 write 902+2 read 898+1\n"},
    // Writing past the end of the map: exception 2, and nothing queued.
    {"WriteBeyondMap", withCrc({1, 16, 0x04, 0xFF, 0, 2, 4, 0, 1, 0x41, 0}), withCrc({1, 0x90, 2}),
     "#1 slave 1 fc 16 write 1279+2\n"},
    // Not for this slave, and no reason to take the next frame for that
    // slave's reply.
    {"OtherSlave", withCrc({7, 3, 0x03, 0x82, 0, 1}), {}, "frame for slave 7 fc 3 ignored\n"},
    {"BadCrc", {1, 3, 0x03, 0x82, 0, 1, 0x12, 0x34}, {}, "frame rejected: bad CRC\n"},
    // A device checks the CRC before the address, whatever libmodbus's
    // order (3.1.6 filtered on the address first).
    {"OtherSlaveBadCrc", {7, 3, 0x03, 0x82, 0, 1, 0x12, 0x34}, {}, "frame rejected: bad CRC\n"},
    // Bytes that run on make the frame longer than libmodbus cut it: the
    // CRC of the part cut off tells nothing.
    {"BadCrcRunsOn", {1, 3, 0x03, 0x82, 0, 1, 0x12, 0x34, 0x55, 0x55}, {}, kRanOn},
    // A broadcast write is applied and never answered.
    {"Broadcast",
     withCrc({0, 6, 0, 10, 0, 5}),
     {},
     "#1 slave 0 fc 6 write 10=0x0005 [broadcast: no reply]\n"},
    // Noise is one frame in error, however libmodbus's lengths cut it and
    // whichever libmodbus checks it (its first byte is slave 11).
    {"Noise", noise(), {}, kRanOn},
    // A header promising more bytes than any frame holds.
    {"HugeByteCount",
     {1, 16, 0x03, 0x86, 0, 100, 250, 0, 0, 0},
     {},
     "frame rejected: longer than the 256 bytes of a Modbus RTU frame\n"},
    // A request cut off: the silence ends it.
    {"CutShort", cut(transferRequest(0, kHowdy + "\r"), 16), {}, kCutShort},
    // Two requests without a pause between them are one frame in error to
    // a device.
    {"BackToBack", joined(kProbe, kProbe), {}, kRanOn},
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
    EXPECT_EQ(unstamped(sim.nextLine()), c.console);
    expectServing(line, 0);
    EXPECT_EQ(runQuelt({sim.device(), "0", kHowdy}).status, 0);
    EXPECT_EQ(sim.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Frames, Hostile, testing::ValuesIn(kHostile), CaseName());

// A master that waits libmodbus's 0.5 s for a reply gets the exception to a
// bad count or an unknown function, not a timeout.
TEST(Hostile, ExceptionRepliesComeInTime)
{
    SimProcess sim;
    modbus_t *ctx = modbus_new_rtu(sim.device().c_str(), 19200, 'N', 8, 2);
    ASSERT_NE(ctx, nullptr);
    modbus_set_slave(ctx, 1);
    ASSERT_EQ(modbus_connect(ctx), 0);
    const std::vector<std::pair<Bytes, Bytes>> exchanges = {
        {{1, 3, 0x03, 0x82, 0, 0}, withCrc({1, 0x83, 3})},  // no registers to read
        {{1, 0x41}, withCrc({1, 0xC1, 1})},                 // no such function
    };
    for (const auto &[request, reply] : exchanges) {
        uint8_t got[MODBUS_RTU_MAX_ADU_LENGTH];
        ASSERT_GT(modbus_send_raw_request(ctx, request.data(), static_cast<int>(request.size())), 0);
        int n = modbus_receive_confirmation(ctx, got);
        EXPECT_EQ(n < 0 ? modbus_strerror(errno) : hex(Bytes(got, got + n)), hex(reply));
    }
    modbus_close(ctx);
    modbus_free(ctx);
    EXPECT_EQ(sim.stop(), 0);
}

// A request cut off after 16 bytes by a client that then hangs up, a pause,
// then a whole run of quelt: the cut frame is dropped and the run delivers.
// The pause is what is tested: longer than a frame gap, shorter than the
// 0.5 s that a master waits for a reply.
struct PauseCase {
    const char *name;
    int ms;
};

const PauseCase kPauses[] = {
    {"After50ms", 50},
    {"After300ms", 300},
};

using CutFrame = testing::TestWithParam<PauseCase>;

TEST_P(CutFrame, TheNextRunDelivers)
{
    SimProcess sim;
    {
        RawLine line(sim.device());
        line.send(cut(transferRequest(0, kHowdy + "\r"), 16));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(GetParam().ms));
    RunResult r = runQuelt({sim.device(), "0", kHowdy});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(unstamped(sim.nextLine()), kCutShort);
    EXPECT_EQ(unstamped(sim.nextLine()),
              "#1 slave 1 fc 23 write 902+9 read 898+1: port 0 accepted 15 free 240\n");
    EXPECT_EQ(sim.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Silence, CutFrame, testing::ValuesIn(kPauses), CaseName());

// --frame-gap: a request in two parts 50 ms apart is two frames in error to
// a device whose frame gap is shorter, one request to a device told to
// wait longer.
struct GapCase {
    const char *name;
    std::vector<std::string> options;
    Bytes reply;          // empty: no reply
    std::string console;  // the simulator's first line
};

const GapCase kGaps[] = {
    {"Default", {}, {}, kCutShort},
    {"Longer",
     {"--frame-gap", "500"},
     statusReply(0xF00F),
     "#1 slave 1 fc 23 write 902+9 read 898+1: port 0 accepted 15 free 240\n"},
};

using FrameGap = testing::TestWithParam<GapCase>;

TEST_P(FrameGap, DecidesWhereAFrameEnds)
{
    const GapCase &c = GetParam();
    SimProcess sim(c.options);
    RawLine line(sim.device());
    Bytes request = transferRequest(0, kHowdy + "\r");
    line.send(cut(request, 16));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the pause under test
    line.send(Bytes(request.begin() + 16, request.end()));
    if (!c.reply.empty()) {
        EXPECT_EQ(hex(line.receive(c.reply.size(), 2000)), hex(c.reply));
    }
    EXPECT_EQ(unstamped(sim.nextLine()), c.console);
    EXPECT_EQ(sim.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Options, FrameGap, testing::ValuesIn(kGaps), CaseName());

// A client whose line is set otherwise than 19200 8N2 would send a device
// garbage: its frame is neither applied nor answered, and the console says
// why. The same frame at 19200 8N2 is answered, and alone queues its text.
struct SettingsCase {
    const char *name;
    speed_t speed;
    bool twoStopBits;
    std::string why;
};

const SettingsCase kSettings[] = {
    {"At9600With1StopBit", B9600, false, "9600 baud with 1 stop bit"},
    {"At19200With1StopBit", B19200, false, "19200 baud with 1 stop bit"},
    {"At38400With2StopBits", B38400, true, "38400 baud with 2 stop bits"},
};

using LineSettings = testing::TestWithParam<SettingsCase>;

TEST_P(LineSettings, AFrameAtOtherSettingsIsNotHeard)
{
    const SettingsCase &c = GetParam();
    SimProcess sim;
    RawLine line(sim.device());
    ASSERT_TRUE(line.setLine(c.speed, c.twoStopBits));
    Bytes request = transferRequest(0, kHowdy + "\r");
    line.send(request);
    EXPECT_EQ(unstamped(sim.nextLine()),
              "frame rejected: it came at " + c.why + ", which a device at 19200 8N2 does not hear\n");
    ASSERT_TRUE(line.setLine(B19200, true));
    line.send(request);
    EXPECT_EQ(hex(line.receive(7, 2000)), hex(statusReply(0xF00F)));
    std::string out;
    EXPECT_EQ(sim.stop(&out), 0);
    EXPECT_NE(
        out.find(" served 1 requests (0 faulted, 1 frames rejected, 0 for other slaves); port 0 queued 15 "
                 "bytes"),
        std::string::npos)
        << out;
}

INSTANTIATE_TEST_SUITE_P(Client, LineSettings, testing::ValuesIn(kSettings), CaseName());

// Broadcasts are never answered. A function-16 broadcast into a write block
// is a transfer; function 23 reads, and as a broadcast is not applied.
struct BroadcastCase {
    const char *name;
    Bytes frame;
    std::string console;
    uint16_t status;  // port 0's status word afterwards
};

const BroadcastCase kBroadcasts[] = {
    {"Function16IsApplied", withCrc({0, 16, 0x03, 0x86, 0, 3, 6, 0, 3, 'o', 'k', '\r', 0}),
     "#1 slave 0 fc 16 write 902+3: port 0 accepted 3 free 252 [broadcast: no reply]\n", 0xFC03},
    {"Function23IsNotApplied",
     withCrc({0, 23, 0x03, 0x82, 0, 1, 0x03, 0x86, 0, 3, 6, 0, 3, 'o', 'k', '\r', 0}),
     "#1 slave 0 fc 23 write 902+3 read 898+1 [broadcast: not applied, function 23 reads; no reply]\n", 0},
};

using Broadcast = testing::TestWithParam<BroadcastCase>;

TEST_P(Broadcast, IsNeverAnswered)
{
    const BroadcastCase &c = GetParam();
    SimProcess sim;
    RawLine line(sim.device());
    line.send(c.frame);
    EXPECT_EQ(unstamped(sim.nextLine()), c.console);
    expectServing(line, c.status);
    EXPECT_EQ(sim.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Slave0, Broadcast, testing::ValuesIn(kBroadcasts), CaseName());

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

// ---- Help -----------------------------------------------------------------------

struct HelpCase {
    const char *name;
    const char *option;
};

const HelpCase kHelp[] = {
    {"Short", "-h"},
    {"Long", "--help"},
};

using Help = testing::TestWithParam<HelpCase>;

// The usage goes to standard output, and is the one a bad option gets on
// standard error.
TEST_P(Help, PrintsTheUsageAndSucceeds)
{
    RunResult help = runProgram({kQueltSimBin, GetParam().option});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.out.rfind("usage: quelt-sim [options] [DEVICE]\n", 0), 0u) << help.out;
    RunResult bad = runProgram({kQueltSimBin, "--queue", "0"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err, "quelt-sim: bad option --queue 0\n" + help.out);
}

INSTANTIATE_TEST_SUITE_P(Options, Help, testing::ValuesIn(kHelp), CaseName());

// ---- In the background ------------------------------------------------------------

std::string readFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string linkTarget(const std::string &path)
{
    char target[256];
    ssize_t n = readlink(path.c_str(), target, sizeof target);
    return n < 0 ? "" : std::string(target, static_cast<size_t>(n));
}

bool exists(const std::string &path)
{
    struct stat st {
    };
    return lstat(path.c_str(), &st) == 0;
}

// The detached simulator, killed if a test ends before stopping it. It
// becomes our child once the command that started it exits, so that it can
// be waited for.
class Daemon
{
  public:
    Daemon() { prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~Daemon()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // SIGTERM; the exit status.
    int stop()
    {
        kill(pid, SIGTERM);
        int wstatus = 0;
        pid_t done = waitpid(pid, &wstatus, 0);
        pid = -1;
        return done < 0 ? -1 : WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    }
    pid_t pid = -1;
};

TEST(Background, ServesOnceTheCommandReturnsUntilSigterm)
{
    TempDir dir;
    const std::string link = dir.path() + "/tty";
    const std::string output = dir.path() + "/console";
    Daemon daemon;
    RunResult start = runProgram({kQueltSimBin, "--background", "--link", link, "--output", output});
    ASSERT_EQ(start.status, 0) << start.err;
    EXPECT_EQ(start.err, "");

    // One line: the device, then the process id.
    std::istringstream words(start.out);
    std::string device;
    words >> device >> daemon.pid;
    ASSERT_GT(daemon.pid, 0) << start.out;
    EXPECT_EQ(start.out, device + " " + std::to_string(daemon.pid) + "\n");
    EXPECT_EQ(device.rfind("/dev/pts/", 0), 0u) << device;
    EXPECT_EQ(linkTarget(link), device);
    EXPECT_EQ(kill(daemon.pid, 0), 0);
    EXPECT_NE(getsid(daemon.pid), getsid(0));  // out of the caller's session

    RunResult r = runQuelt({link, "0", "Howdy, modbus!"});
    EXPECT_EQ(r.status, 0) << r.err;

    EXPECT_EQ(daemon.stop(), 0);
    EXPECT_FALSE(exists(link));
    EXPECT_EQ(unstamped(readFile(output)),
              "#1 slave 1 fc 23 write 902+9 read 898+1: port 0 accepted 15 free 240\n"
              "port 0 <- \"Howdy, modbus!\\r\"\n"
              "served 1 requests (0 faulted, 0 frames rejected, 0 for other slaves); port 0 queued 15 bytes, "
              "port 1 queued 0 bytes\n");
}

// With --tcp, the line it returns names the endpoint, a port argument quelt
// takes as it is.
TEST(Background, ServesModbusTcpOnceTheCommandReturns)
{
    Daemon daemon;
    RunResult start = runProgram({kQueltSimBin, "--background", "--tcp", "0"});
    ASSERT_EQ(start.status, 0) << start.err;
    std::istringstream words(start.out);
    std::string url;
    words >> url >> daemon.pid;
    ASSERT_GT(daemon.pid, 0) << start.out;
    EXPECT_EQ(start.out, url + " " + std::to_string(daemon.pid) + "\n");
    EXPECT_EQ(url.rfind("tcp://127.0.0.1:", 0), 0u) << url;
    RunResult r = runQuelt({url, "0", kHowdy});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(daemon.stop(), 0);
}

struct FailureCase {
    const char *name;
    std::vector<std::string> options;
    std::string err;  // standard error, exactly
};

const FailureCase kFailures[] = {
    // The line fails before the simulator forks.
    {"DeviceMissing",
     {"/nonexistent/tty"},
     "quelt-sim: cannot open /nonexistent/tty: No such file or directory\n"},
    // The output fails in the child: its word reaches the caller.
    {"OutputMissing",
     {"--output", "/nonexistent/console"},
     "quelt-sim: cannot open output /nonexistent/console: No such file or directory\n"},
};

using BackgroundFailure = testing::TestWithParam<FailureCase>;

TEST_P(BackgroundFailure, FailsTheCommandAndLeavesNoLink)
{
    const FailureCase &c = GetParam();
    TempDir dir;
    const std::string link = dir.path() + "/tty";
    std::vector<std::string> argv{kQueltSimBin, "--background", "--link", link};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    RunResult r = runProgram(argv);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(exists(link));
}

INSTANTIATE_TEST_SUITE_P(Setup, BackgroundFailure, testing::ValuesIn(kFailures), CaseName());

}  // namespace quelt_test
