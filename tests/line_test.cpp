// SPDX-License-Identifier: MIT
// One line, many users: runs started together, a line another program holds,
// a run holding the line against others, and a reader that goes away. Each
// run's exit status must still tell whether its own text arrived.

#include "cases.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace quelt_test
{

// ---- Runs started together ----------------------------------------------------

TEST(Sharing, RunsStartedTogetherEachDeliverTheirOwnTextOnce)
{
    const int kRuns = 32;
    SimProcess sim;
    std::vector<Started> runs;
    std::vector<std::string> texts;
    std::vector<std::string> expected;
    for (int i = 0; i < kRuns; ++i) {
        int port = i % 2;
        texts.push_back("run " + std::to_string(i) + std::string(static_cast<size_t>(i), '.'));
        expected.push_back(hex(transferRequest(port, texts.back() + "\r")));
        runs.push_back(startQuelt({sim.device(), std::to_string(port), texts.back()}));
    }
    for (int i = 0; i < kRuns; ++i) {
        RunResult r = finishProgram(runs[static_cast<size_t>(i)], 30);
        SCOPED_TRACE("run " + std::to_string(i));
        const std::string &text = texts[static_cast<size_t>(i)];
        int n = static_cast<int>(text.size()) + 1;
        uint16_t status = static_cast<uint16_t>(((255 - n) << 8) | n);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // Its own request and its own status word, nobody else's, and no
        // stale input to flush.
        EXPECT_TRUE(libraryThenOwn(
            r.out, exchangeTrace(sim.device(), transferRequest(i % 2, text + "\r"), statusReply(status)),
            statusLines(status, n)));
        sim.drain();
    }
    std::vector<std::string> frames = sim.frames();
    std::sort(frames.begin(), frames.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(frames, expected);  // every text exactly once
    EXPECT_EQ(sim.stop(), 0);
}

// ---- A line another program holds ---------------------------------------------

TEST(Sharing, ALineHeldLongerThanTheWaitIsBusyAndNothingIsSent)
{
    SimProcess sim;
    Holder holder(sim.device());
    ASSERT_TRUE(holder.take());
    RunResult r = runQuelt({sim.device(), "0", kHowdy}, 30);
    EXPECT_EQ(r.status, 255);
    EXPECT_FALSE(r.signaled);
    EXPECT_EQ(r.err, "ERROR Connection failed: Device or resource busy\n");
    EXPECT_EQ(r.out, "");
    EXPECT_GE(r.seconds, 9.9);
    EXPECT_LT(r.seconds, 11.5);
    EXPECT_TRUE(sim.frames().empty());
    EXPECT_EQ(sim.stop(), 0);
}

// The holder sets the line its own way while it holds it and puts the
// settings back before it lets go: the run that waited must keep those, the
// ones it found once it had the line, and leave them behind.
TEST(Sharing, ARunWaitsForAHolderThatLetsGoAndLeavesTheSettingsItFound)
{
    SimProcess sim;
    int fd = open(sim.device().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(setTerminalLine(fd));
    const std::string before = lineSettings(fd);
    termios found{};
    ASSERT_EQ(tcgetattr(fd, &found), 0);
    Holder holder(sim.device());
    ASSERT_TRUE(holder.take());
    ASSERT_TRUE(setClientLine(fd, B9600, false));
    Started run = startQuelt({sim.device(), "0", kHowdy});
    // How long another program keeps the line, not a wait for readiness.
    usleep(1500 * 1000);
    EXPECT_TRUE(sim.frames().empty()) << "sent while the line was held";
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &found), 0);
    holder.letGo();

    RunResult r = finishProgram(run);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_GE(r.seconds, 1.5);
    Bytes request = transferRequest(0, kHowdy + "\r");
    EXPECT_TRUE(libraryThenOwn(r.out, exchangeTrace(sim.device(), request, statusReply(0xF00F)),
                               statusLines(0xF00F, 15)));
    EXPECT_EQ(lineSettings(fd), before);
    EXPECT_EQ(sim.frames(), std::vector<std::string>{hex(request)});
    close(fd);
    EXPECT_EQ(sim.stop(), 0);
}

// While its request is out and unanswered, the run keeps others off the line.
TEST(Sharing, ARunHoldsTheLineThroughItsExchange)
{
    Pty line;
    // Kept open so that the master reads the request rather than a hang-up
    // between the run's opens.
    int keep = open(line.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(keep, 0);
    Started run = startQuelt({line.path(), "0", kHowdy});
    Bytes want = transferRequest(0, kHowdy + "\r");
    Bytes got;
    while (got.size() < want.size()) {
        pollfd pfd{line.master(), POLLIN, 0};
        ASSERT_GT(poll(&pfd, 1, 10000), 0) << "no request came";
        uint8_t buf[256];
        ssize_t n = read(line.master(), buf, sizeof buf);
        ASSERT_GT(n, 0);
        got.insert(got.end(), buf, buf + n);
    }
    EXPECT_EQ(hex(got), hex(want));

    Holder other(line.path());
    EXPECT_FALSE(other.take()) << "another program got the line in the middle of the exchange";
    RunResult r = finishProgram(run);
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(libraryThenOwn(r.err, {}, "ERROR Transfer failed: Connection timed out\n"));
    EXPECT_TRUE(other.take()) << "the line stayed locked after the run";
    close(keep);
}

// The next run may have the line only once this one has put it back. With
// each restore slowed down by a preloaded tcsetattr, two runs started
// together must not overlap, from the set-up of the line to its last
// restore: had the first let the line go before its restore, the second
// would set the line up in the middle of it.
TEST(Sharing, TheLineIsHeldUntilItIsPutBack)
{
    SimProcess sim;
    TempDir dir;
    const std::string marks = dir.path() + "/marks";
    const char *asan = std::getenv("ASAN_OPTIONS");
    // A sanitized quelt wants its runtime first; the preloaded library needs
    // none.
    const std::vector<std::string> env{"LD_PRELOAD=" SLOW_RESTORE, "QUELT_MARKS=" + marks,
                                       std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                                           ":verify_asan_link_order=0"};
    Started first = startQuelt({sim.device(), "0", kHowdy}, StdOut::Read, env);
    Started second = startQuelt({sim.device(), "1", kHowdy}, StdOut::Read, env);
    for (Started *run : {&first, &second}) {
        RunResult r = finishProgram(*run);
        EXPECT_EQ(r.status, 0) << r.err;
    }

    // Where each run's calls begin and end in the marks.
    std::map<std::string, std::pair<int, int>> spans;
    std::map<std::string, int> calls;
    std::ifstream in(marks);
    int at = 0;
    for (std::string pid, what; in >> pid >> what; ++at) {
        auto found = spans.emplace(pid, std::make_pair(at, at));
        found.first->second.second = at;
        calls[pid] += what == "begin";
    }
    ASSERT_EQ(spans.size(), 2u);
    for (const auto &c : calls) {
        EXPECT_GE(c.second, 2) << "run " << c.first << " did not set the line up and put it back";
    }
    auto a = spans.begin()->second;
    auto b = std::next(spans.begin())->second;
    EXPECT_TRUE(a.second < b.first || b.second < a.first)
        << "the runs' settings of the line overlap: marks " << a.first << "-" << a.second << " and "
        << b.first << "-" << b.second;
    EXPECT_EQ(sim.stop(), 0);
}

// ---- A standard output that goes away or cannot be written ----------------------

// Whatever becomes of standard output, the delivery is not cut short and the
// exit status is the device's verdict. A reader that went away is no failure;
// any other failure is said once on standard error, at the end, with its
// reason.
struct OutputCase {
    const char *name;
    // quelt ("$0" "$@") as bash runs it, or nullptr: a pipe whose reader is gone
    const char *shell;
    std::vector<std::string> simOptions;
    bool missing;  // the device is missing: the run fails before it sends
    int status;
    std::string library;  // the library's line on standard error, or ""
    std::string own;      // quelt's lines at the end of standard error
};

using Output = testing::TestWithParam<OutputCase>;

const std::string kTimedOut = "ERROR Connection timed out: select";
const std::string kNoReply = "ERROR Transfer failed: Connection timed out\n";
const std::string kFull = "ERROR Standard output failed: No space left on device\n";
const std::string kCannotOpen = "ERROR Can't open the device .*";
const std::string kMissing = "ERROR Connection failed: No such file or directory\n";
const char *const kTooLarge =
    "f=$(mktemp) && ulimit -f 0 && trap '' XFSZ && \"$0\" \"$@\" >\"$f\"; s=$?; rm -f \"$f\"; exit $s";
const std::string kFileTooLarge = "ERROR Standard output failed: File too large\n";

const OutputCase kOutputs[] = {
    // Standard output is a pipe that nobody reads from the start.
    {"ReaderGoneBeforeTheFirstLine", nullptr, {}, false, 0, "", ""},
    // As a user writes it: the status of the pipeline is quelt's.
    {"PipeToTrueUnderPipefail", "\"$0\" \"$@\" | true", {}, false, 0, "", ""},
    // No reply, so no line of quelt's own on standard output: the pipe itself
    // tells that its reader went away.
    {"ReaderGoneAndNoReply", nullptr, {"--fault", "silent"}, false, 255, kTimedOut, kNoReply},
    {"DevFull", "\"$0\" \"$@\" >/dev/full", {}, false, 0, "", kFull},
    // The verdict stays the device's, a shortfall too.
    {"DevFullShortfall", "\"$0\" \"$@\" >/dev/full", {"--queue", "10"}, false, 255, "", kFull},
    // Only the library's trace was written, and failed: the device tells why.
    {"DevFullNoReply",
     "\"$0\" \"$@\" >/dev/full",
     {"--fault", "silent"},
     false,
     255,
     kTimedOut,
     kNoReply + kFull},
    // The run fails at the library's first trace line, which leaves no
    // reason behind: standard output itself is asked why.
    {"DevFullMissingDevice", "\"$0\" \"$@\" >/dev/full", {}, true, 255, kCannotOpen, kMissing + kFull},
    // Asked, a pipe whose reader went away says so: no line.
    {"ReaderGoneMissingDevice", nullptr, {}, true, 255, kCannotOpen, kMissing},
    // A file that may not grow, its signal ignored: every write refused.
    {"FileTooLarge", kTooLarge, {}, false, 0, "", kFileTooLarge},
    // The same with only the library's trace written: the write that failed
    // last tells why, as a write of nothing to the file does not.
    {"FileTooLargeNoReply",
     kTooLarge,
     {"--fault", "silent"},
     false,
     255,
     kTimedOut,
     kNoReply + kFileTooLarge},
    // Closed at the start: its number must not go to the device, whose line
    // would then carry the trace.
    {"Closed", "\"$0\" \"$@\" >&-", {}, false, 0, "", "ERROR Standard output failed: Bad file descriptor\n"},
    // Standard error closed, and the library has errors to tell: none of
    // them may go out on the line.
    {"StandardErrorClosedAndNoReply", "\"$0\" \"$@\" 2>&-", {"--fault", "silent"}, false, 255, "", ""},
};

TEST_P(Output, DoesNotCutTheDeliveryShort)
{
    const OutputCase &c = GetParam();
    SimProcess sim(c.simOptions);
    TempDir dir;
    std::string device = c.missing ? dir.path() + "/no-such-tty" : sim.device();
    RunResult r;
    if (c.shell != nullptr) {
        r = runProgram(
            {"/bin/bash", "-c", std::string("set -o pipefail; ") + c.shell, kQueltBin, device, "1", kHowdy});
    } else {
        Started run = startQuelt({device, "1", kHowdy}, StdOut::ReaderGone);
        r = finishProgram(run);
    }
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_FALSE(r.signaled);
    if (c.library.empty()) {
        EXPECT_EQ(r.err, c.own);
    } else {
        EXPECT_TRUE(libraryThenOwn(r.err, {c.library}, c.own));
    }
    std::string out;
    if (c.missing) {
        EXPECT_TRUE(sim.frames().empty());
        EXPECT_EQ(sim.stop(), 0);
        return;
    }
    EXPECT_EQ(sim.frames(), std::vector<std::string>{hex(transferRequest(1, kHowdy + "\r"))});
    EXPECT_EQ(sim.stop(&out), 0);
    // The text arrived: all of it, or what the queue took. Nothing else
    // reached the device, such as a line of the trace or an error.
    EXPECT_NE(out.find(" port 1 <- \"Howdy, mod"), std::string::npos) << out;
    EXPECT_NE(out.find("served 1 requests ("), std::string::npos) << out;
    EXPECT_NE(out.find(", 0 frames rejected, 0 for other slaves)"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Streams, Output, testing::ValuesIn(kOutputs), CaseName());

}  // namespace quelt_test
