// SPDX-License-Identifier: MIT
// The simulator alone, end to end: its help, and serving in the background
// the way a script starts it.

#include "cases.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quelt_test
{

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
    RunResult help = runProgram({QUELT_SIM_BIN, GetParam().option});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.out.rfind("usage: quelt-sim [options] [DEVICE]\n", 0), 0u) << help.out;
    RunResult bad = runProgram({QUELT_SIM_BIN, "--queue", "0"});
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

// The console lines without their timestamps.
std::string unstamped(const std::string &text)
{
    std::istringstream in(text);
    std::string out;
    for (std::string line; std::getline(in, line);) {
        out += (line.size() > 13 ? line.substr(13) : line) + "\n";
    }
    return out;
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
    RunResult start = runProgram({QUELT_SIM_BIN, "--background", "--link", link, "--output", output});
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
              "served 1 requests (0 faulted, 0 frames rejected); port 0 queued 15 bytes, port 1 queued 0 "
              "bytes\n");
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
    std::vector<std::string> argv{QUELT_SIM_BIN, "--background", "--link", link};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    RunResult r = runProgram(argv);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(exists(link));
}

INSTANTIATE_TEST_SUITE_P(Setup, BackgroundFailure, testing::ValuesIn(kFailures), CaseName());

}  // namespace quelt_test
