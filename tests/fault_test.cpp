// SPDX-License-Identifier: MIT
// quelt against a misbehaving line: every run ends in bounded time, says
// what went wrong, and claims success only for a genuine reply that shows
// the whole message queued.

#include "cases.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

namespace quelt_test
{

const std::string kRequest = hex(transferRequest(0, kHowdy + "\r"));

// ---- Replies that must not be taken ------------------------------------------

// The library's complaint about a CRC: both values, which it prints
// byte-swapped from 3.1.8 on.
std::string crcMismatch(uint16_t received, uint16_t calculated)
{
    auto either = [](uint16_t crc) {
        char text[32];
        std::snprintf(text, sizeof text, "0x(%X|%X)", crc, static_cast<uint16_t>(crc << 8 | crc >> 8));
        return std::string(text);
    };
    return "ERROR CRC received " + either(received) + " != CRC calculated " + either(calculated);
}

const std::string kTimedOut = "ERROR Connection timed out: select";
const std::string kTransferTimedOut = "ERROR Transfer failed: Connection timed out\n";

struct FaultCase {
    const char *name;
    std::vector<std::string> simOptions;
    std::string library;      // the library's diagnostic, a regular expression
    std::string own;          // quelt's line after it
    bool ownSession = false;  // quelt leads a session of its own, with no controlling terminal
};

const FaultCase kFaults[] = {
    // Nothing comes back: the response timeout, then the library's wait.
    {"NoReply", {"--fault", "silent"}, kTimedOut, kTransferTimedOut},
    // The reply comes after quelt stopped waiting.
    {"LateReply", {"--fault", "delay", "--delay", "700"}, kTimedOut, kTransferTimedOut},
    {"BadCrc", {"--fault", "bad-crc"}, crcMismatch(0xB94F, 0xB9B0), "ERROR Transfer failed: Invalid CRC\n"},
    // A flipped data bit is caught by the CRC.
    {"FlippedByte", {"--fault", "flip"}, crcMismatch(0xB9B0, 0x7870), "ERROR Transfer failed: Invalid CRC\n"},
    {"OtherSlave",
     {"--fault", "other-slave"},
     "The responding slave 2 isn't the requested slave 1",
     "ERROR Transfer failed: Response not from requested slave\n"},
    {"WrongFunction",
     {"--fault", "wrong-function"},
     literal("Received function not corresponding to the request (0x3 != 0x17)"),
     "ERROR Transfer failed: Invalid data\n"},
    {"ByteCountZero",
     {"--fault", "count-small"},
     literal("Message length not corresponding to the computed length (5 != 7)"),
     "ERROR Transfer failed: Invalid data\n"},
    {"ByteCountTooLarge",
     {"--fault", "count-large"},
     literal("Message length not corresponding to the computed length (9 != 7)"),
     "ERROR Transfer failed: Invalid data\n"},
    {"ByteCountFF",
     {"--fault", "count-ff"},
     "ERROR Invalid data: too many data",
     "ERROR Transfer failed: Invalid data\n"},
    // Three bytes, then silence.
    {"Truncated", {"--fault", "truncate"}, kTimedOut, kTransferTimedOut},
    // Noise ahead of the reply puts the frame out of step.
    {"GarbageFirst", {"--fault", "garbage"}, kTimedOut, kTransferTimedOut},
    // Gaps between bytes longer than the byte timeout.
    {"TrickleTooSlow", {"--fault", "trickle", "--delay", "600"}, kTimedOut, kTransferTimedOut},
    // The line hangs up once the request is in: end of file on the read (3.2
    // adds that it cannot restore the termios settings).
    {"HangupDuringRequest",
     {"--fault", "hangup-during"},
     "ERROR Connection reset by peer: read",
     "ERROR Transfer failed: Connection reset by peer\n"},
    // The same, started as a service manager starts it: the line must not
    // become its controlling terminal, whose hang-up would kill it.
    {"HangupDuringRequestInASessionOfItsOwn",
     {"--fault", "hangup-during"},
     "ERROR Connection reset by peer: read",
     "ERROR Transfer failed: Connection reset by peer\n",
     true},
};

using Fault = testing::TestWithParam<FaultCase>;

TEST_P(Fault, FailsPromptlyWithoutStatusLines)
{
    const FaultCase &c = GetParam();
    SimProcess sim(c.simOptions);
    RunResult r = c.ownSession
                      ? runProgram({"/usr/bin/setsid", "--wait", kQueltBin, sim.device(), "0", kHowdy})
                      : runQuelt({sim.device(), "0", kHowdy});
    EXPECT_EQ(r.status, 255);
    EXPECT_FALSE(r.signaled);
    EXPECT_TRUE(libraryThenOwn(r.err, {c.library}, c.own));
    EXPECT_FALSE(hasStatusLines(r.out)) << r.out;
    EXPECT_LT(r.seconds, 4.5);  // ended by the library, well before the deadline
    EXPECT_EQ(sim.frames(), std::vector<std::string>{kRequest});
    EXPECT_EQ(sim.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Replies, Fault, testing::ValuesIn(kFaults), CaseName());

// ---- Replies that are slow or odd but genuine ---------------------------------

struct GenuineCase {
    const char *name;
    std::vector<std::string> simOptions;
    uint16_t status;
};

const GenuineCase kGenuine[] = {
    // A byte every 100 ms stays inside the byte timeout.
    {"Trickled", {"--fault", "trickle", "--delay", "100"}, 0xF00F},
    // Late, but within the response timeout.
    {"Delayed", {"--fault", "delay", "--delay", "200"}, 0xF00F},
    // The device claims more than was sent: not the whole message, a failure.
    {"AcceptsMoreThanSent", {"--accept", "200"}, 0xF0C8},
    {"AcceptsFewer", {"--accept", "3"}, 0xF003},
    {"AcceptsNothing", {"--accept", "0"}, 0xF000},
};

using Genuine = testing::TestWithParam<GenuineCase>;

TEST_P(Genuine, IsJudgedByItsAcceptedCount)
{
    const GenuineCase &c = GetParam();
    SimProcess sim(c.simOptions);
    RunResult r = runQuelt({sim.device(), "0", kHowdy});
    int accepted = c.status & 0xFF;
    std::string expected = statusLines(c.status, 15);
    EXPECT_EQ(r.status, accepted == 15 ? 0 : 255);
    ASSERT_GE(r.out.size(), expected.size());
    EXPECT_EQ(r.out.substr(r.out.size() - expected.size()), expected);
    EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(Replies, Genuine, testing::ValuesIn(kGenuine), CaseName());

// ---- Exception replies --------------------------------------------------------

struct ExceptionCase {
    const char *name;
    int code;
    std::string text;  // what quelt says of it
};

const ExceptionCase kExceptions[] = {
    {"IllegalFunction", 1, "Illegal function"},
    {"IllegalAddress", 2, "Illegal data address"},
    {"IllegalValue", 3, "Illegal data value"},
    {"DeviceFailure", 4, "Slave device or server failure"},
    {"Acknowledge", 5, "Acknowledge"},
    {"Busy", 6, "Slave device or server is busy"},
    {"NegativeAcknowledge", 7, "Negative acknowledge"},
    {"MemoryParity", 8, "Memory parity error"},
    // Codes 0 and 9 have no name in Modbus; the library has no text for them.
    {"Code0", 0, "exception code 0, not defined by Modbus"},
    {"Code9", 9, "exception code 9, not defined by Modbus"},
    {"GatewayPath", 10, "Gateway path unavailable"},
    {"GatewayTarget", 11, "Target device failed to respond"},
    // Beyond the defined range.
    {"Code12", 12, "Invalid exception code"},
    {"Code255", 255, "Invalid exception code"},
};

using Exception = testing::TestWithParam<ExceptionCase>;

TEST_P(Exception, IsNamedInWords)
{
    const ExceptionCase &c = GetParam();
    SimProcess sim({"--fault", "exception", "--code", std::to_string(c.code)});
    RunResult r = runQuelt({sim.device(), "0", kHowdy});
    EXPECT_EQ(r.status, 255);
    std::string last = "ERROR Transfer failed: " + c.text + "\n";
    ASSERT_GE(r.err.size(), last.size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - last.size()), last);
    EXPECT_FALSE(hasStatusLines(r.out));
    Bytes reply = withCrc({1, 0x97, static_cast<uint8_t>(c.code)});
    EXPECT_NE(r.out.find(traceReceived(reply)), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Codes, Exception, testing::ValuesIn(kExceptions), CaseName());

// ---- The deadline ---------------------------------------------------------------

// The line hangs up before the request gets out: the library retries the
// failing send without end, and only the deadline stops the run.
TEST(Deadline, EndsARunThatTheLibraryWouldRetryForever)
{
    // The second client is struck; the first, which opens the line twice as
    // every run does (once to lock it), counts as one.
    SimProcess sim({"--fault", "hangup-before", "--fault-on", "2"});
    EXPECT_EQ(runQuelt({sim.device(), "0", kHowdy}).status, 0);
    RunResult r = runQuelt({sim.device(), "0", kHowdy}, 15);
    EXPECT_FALSE(r.killed);
    EXPECT_EQ(r.status, 255);
    EXPECT_FALSE(r.signaled);
    const std::string last = "ERROR Transfer failed: no answer from the device within 5 s\n";
    ASSERT_GE(r.err.size(), last.size()) << r.err << r.out;
    EXPECT_EQ(r.err.substr(r.err.size() - last.size()), last);
    EXPECT_NE(r.err.find("ERROR Input/output error\n"), std::string::npos) << r.err;
    EXPECT_FALSE(hasStatusLines(r.out));
    EXPECT_GE(r.seconds, 4.9);
    EXPECT_LT(r.seconds, 7.0);
    EXPECT_EQ(sim.frames().size(), 1u);  // the first run's request alone

    // The simulator brings the line back for the next client.
    RunResult next = runQuelt({sim.device(), "0", kHowdy});
    EXPECT_EQ(next.status, 0) << next.err;
    std::string out;
    EXPECT_EQ(sim.stop(&out), 0);
    EXPECT_NE(out.find("served 2 requests (1 faulted, 0 frames rejected, 0 for other slaves)"),
              std::string::npos)
        << out;
}

// The deadline counts from taking the line, and the line is put back as it
// was found. Here the line exists throughout: its output is stopped, as
// flow control would stop it, so every send is refused and the library
// repeats it until the deadline ends the run.
TEST(Deadline, IsFiveSecondsAndPutsTheLineBackWithTheTrace)
{
    SimProcess sim;
    int fd = open(sim.device().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(setTerminalLine(fd));
    const std::string before = lineSettings(fd);
    ASSERT_EQ(tcflow(fd, TCOOFF), 0);

    Started run = startQuelt({sim.device(), "0", kHowdy});
    // The line is taken and the deadline armed before the library opens
    // the line: timed from its trace line, the run lasts at most 5 s and
    // whatever it takes to see its end. A 6 s deadline would last 6 s and
    // whatever it took to see the trace line, so 5.9 s tells them apart;
    // only a test stalled for 0.9 s could see a right deadline as late.
    ASSERT_TRUE(waitForOutput(run, "Opening "));
    auto opened = std::chrono::steady_clock::now();
    RunResult r = finishProgram(run, 15);
    double fromOpening = std::chrono::duration<double>(std::chrono::steady_clock::now() - opened).count();
    EXPECT_FALSE(r.killed);
    EXPECT_EQ(r.status, 255);
    EXPECT_FALSE(r.signaled);
    EXPECT_TRUE(libraryThenOwn(r.err, {"ERROR Resource temporarily unavailable"},
                               "ERROR Transfer failed: no answer from the device within 5 s\n"));
    EXPECT_GE(r.seconds, 5.0);  // from before the line was taken
    EXPECT_LT(fromOpening, 5.9);
    // The trace up to the refused send is all there, though the run ended
    // at once.
    EXPECT_TRUE(libraryThenOwn(r.out, exchangeTrace(sim.device(), transferRequest(0, kHowdy + "\r")), ""));
    EXPECT_EQ(lineSettings(fd), before);

    // The line back on, the next run delivers and puts the line back too.
    ASSERT_EQ(tcflow(fd, TCOON), 0);
    RunResult next = runQuelt({sim.device(), "0", kHowdy});
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(lineSettings(fd), before);
    EXPECT_EQ(sim.frames(), std::vector<std::string>{kRequest});
    close(fd);
    EXPECT_EQ(sim.stop(), 0);
}

// Standard output a full pipe that nobody reads (a paused terminal, a
// pager): the run is stuck on its first trace line and has sent nothing.
// The deadline ends it all the same, and says that the device was never
// asked.
TEST(Deadline, EndsARunStuckOnAFullStandardOutputAndSaysNothingWasSent)
{
    SimProcess sim;
    Started run = startQuelt({sim.device(), "0", kHowdy}, StdOut::Full);
    RunResult r = finishProgram(run, 15);
    EXPECT_FALSE(r.killed);
    EXPECT_EQ(r.status, 255);
    EXPECT_FALSE(r.signaled);
    EXPECT_EQ(r.err, "ERROR Transfer failed: nothing sent to the device within 5 s\n");
    EXPECT_GE(r.seconds, 5.0);
    EXPECT_LT(r.seconds, 7.0);
    EXPECT_TRUE(sim.frames().empty());
    EXPECT_EQ(sim.stop(), 0);
}

// ---- A run cut short by a signal -------------------------------------------------

// Whatever ends the run, the line is left as the run found it: settings of
// a terminal here, which a run that forgot them would leave raw at 19200.
// Then the run dies of the signal, as the shell expects of an interrupted
// program, and the next run finds the line free.
struct SignalCase {
    const char *name;
    int signal;
};

const SignalCase kSignals[] = {
    {"Interrupt", SIGINT},   // Ctrl-C
    {"Terminate", SIGTERM},  // timeout, or a service manager stopping a job
    {"HangUp", SIGHUP},      // the terminal closed
    {"Quit", SIGQUIT},       // Ctrl-\, which dumps core
};

using Interrupted = testing::TestWithParam<SignalCase>;

TEST_P(Interrupted, PutsTheLineBackAndDiesOfTheSignal)
{
    const SignalCase &c = GetParam();
    // SIGQUIT's core dump is not what is tested.
    rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    SimProcess sim({"--fault", "silent", "--fault-on", "1"});
    int fd = open(sim.device().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(setTerminalLine(fd));
    const std::string before = lineSettings(fd);

    Started run = startQuelt({sim.device(), "0", kHowdy});
    // The device has the request: the run awaits the reply.
    ASSERT_TRUE(sim.waitFor(" port 0 <- \"Howdy, modbus!"));
    kill(run.pid, c.signal);
    RunResult r = finishProgram(run);
    EXPECT_TRUE(r.signaled);
    EXPECT_EQ(r.status, 128 + c.signal);
    EXPECT_FALSE(hasStatusLines(r.out));
    EXPECT_EQ(lineSettings(fd), before);

    RunResult next = runQuelt({sim.device(), "0", kHowdy});
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(lineSettings(fd), before);
    EXPECT_EQ(sim.frames(), std::vector<std::string>(2, kRequest));
    close(fd);
    EXPECT_EQ(sim.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupted, testing::ValuesIn(kSignals), CaseName());

// A background job of a script starts with SIGINT ignored, so that Ctrl-C
// in the script's terminal leaves it alone: it goes on and ends as it
// would have.
TEST(Interrupted, AnIgnoredSignalStaysIgnored)
{
    SimProcess sim({"--fault", "silent"});
    Started run = startProgram(
        {"/bin/bash", "-c", "trap '' INT; exec \"$0\" \"$@\"", kQueltBin, sim.device(), "0", kHowdy});
    ASSERT_TRUE(sim.waitFor(" port 0 <- \"Howdy, modbus!"));
    kill(run.pid, SIGINT);
    RunResult r = finishProgram(run);
    EXPECT_FALSE(r.signaled);
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(libraryThenOwn(r.err, {kTimedOut}, kTransferTimedOut));
    EXPECT_EQ(sim.stop(), 0);
}

// Whether process pid waits for a flock, as /proc/locks shows it.
bool waitsForALock(pid_t pid)
{
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        if (line.find("-> FLOCK") != std::string::npos &&
            line.find(" " + std::to_string(pid) + " ") != std::string::npos) {
            return true;
        }
    }
    return false;
}

// A signal while the run still waits for the line ends it at once, and
// nothing is sent.
TEST(Interrupted, WhileWaitingForTheLineSendsNothing)
{
    SimProcess sim;
    Holder holder(sim.device());
    ASSERT_TRUE(holder.take());
    Started run = startQuelt({sim.device(), "0", kHowdy});
    for (int i = 0; i < 1000 && !waitsForALock(run.pid); ++i) {
        usleep(10000);
    }
    ASSERT_TRUE(waitsForALock(run.pid));
    auto sent = std::chrono::steady_clock::now();
    kill(run.pid, SIGTERM);
    RunResult r = finishProgram(run);
    EXPECT_TRUE(r.signaled);
    EXPECT_EQ(r.status, 128 + SIGTERM);
    // Long before the wait for the line would have ended, 10 s.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count(), 5.0);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(sim.frames().empty());
    EXPECT_EQ(sim.stop(), 0);
}

// ---- Recovery and stale input ---------------------------------------------------

// A fault on one request leaves the runs around it untouched.
TEST(Recovery, OnlyTheFaultyRequestFails)
{
    SimProcess sim({"--fault", "bad-crc", "--fault-on", "2"});
    EXPECT_EQ(runQuelt({sim.device(), "0", kHowdy}).status, 0);
    RunResult bad = runQuelt({sim.device(), "0", kHowdy});
    EXPECT_EQ(bad.status, 255);
    EXPECT_FALSE(hasStatusLines(bad.out));
    EXPECT_EQ(runQuelt({sim.device(), "0", kHowdy}).status, 0);
    EXPECT_EQ(sim.frames(), std::vector<std::string>(3, kRequest));
    EXPECT_EQ(sim.stop(), 0);
}

// A reply that arrives after its run has ended waits in the line's input. The
// next run must not take it for its own: here the stale one reports all 15
// bytes queued, while the genuine one has room for a single byte.
TEST(Recovery, AStaleReplyIsNotTakenForTheAnswer)
{
    SimProcess sim(
        {"--queue", "16", "--drain-rate", "0", "--fault", "delay", "--delay", "1300", "--fault-on", "1"});
    RunResult first = runQuelt({sim.device(), "0", kHowdy});
    EXPECT_EQ(first.status, 255);
    ASSERT_TRUE(sim.waitFor("reply sent after 1300 ms"));

    RunResult second = runQuelt({sim.device(), "0", kHowdy});
    EXPECT_EQ(second.status, 255);
    EXPECT_NE(second.out.find("REG RD_ADDR      = 0x0001\nTX_WRITE_ACCEPT = 1\n"), std::string::npos)
        << second.out;
    EXPECT_EQ(sim.stop(), 0);
}

// ---- An adapter that echoes the request ------------------------------------------

// libmodbus takes the echo for the reply: its first eight bytes read as a
// function-23 reply of three data bytes whose CRC is 0x0386, the request's
// write address. The run fails though the device queued the text, once.
TEST(EchoingAdapter, FailsWithInvalidCrcWhileTheDeviceGotTheTextOnce)
{
    SimProcess sim;
    EchoCable cable(sim.device());
    RunResult r = runQuelt({cable.path(), "0", kHowdy});

    Bytes request = transferRequest(0, kHowdy + "\r");
    Bytes echo(request.begin(), request.begin() + 8);
    Bytes head = withCrc(Bytes(request.begin(), request.begin() + 6));
    uint16_t calculated = static_cast<uint16_t>(head[7] << 8 | head[6]);
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(libraryThenOwn(r.out, exchangeTrace(cable.path(), request, echo), ""));
    EXPECT_TRUE(
        libraryThenOwn(r.err, {crcMismatch(0x0386, calculated)}, "ERROR Transfer failed: Invalid CRC\n"));
    EXPECT_TRUE(sim.waitFor(" port 0 <- \"Howdy, modbus!\\r\"\n"));
    std::string out;
    EXPECT_EQ(sim.stop(&out), 0);
    EXPECT_EQ(sim.frames(), std::vector<std::string>{kRequest});
    EXPECT_NE(out.find("served 1 requests (0 faulted, 0 frames rejected, 0 for other slaves)"),
              std::string::npos)
        << out;
}

// ---- Every byte value ---------------------------------------------------------

TEST(Text, EveryValueFrom1To255ArrivesExactly)
{
    SimProcess sim;
    std::vector<std::string> expected;
    for (int first = 1; first <= 255; first += 100) {
        std::string text;
        for (int b = first; b < first + 100 && b <= 255; ++b) {
            text += static_cast<char>(b);
        }
        RunResult r = runQuelt({sim.device(), "1", text});
        EXPECT_EQ(r.status, 0) << r.err;
        expected.push_back(hex(transferRequest(1, text + "\r")));
    }
    EXPECT_EQ(sim.frames(), expected);
    EXPECT_EQ(sim.stop(), 0);
}

}  // namespace quelt_test
