// SPDX-License-Identifier: MIT
// socket:// and rfc2217:// end to end: quelt through ser2net (its raw tcp
// accepter, and telnet with RFC 2217) in front of quelt-sim on its
// pseudo-terminal. What the device received is compared byte for byte,
// quelt's own lines exactly; through rfc2217:// the line's settings must
// be back as quelt found them however the run ends.

#include "cases.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace quelt_test
{

using Accepter = Ser2net::Accepter;

struct FormRow {
    const char *name;
    Accepter accepter;
};

const FormRow kForms[] = {
    {"Socket", Accepter::Raw},
    {"Rfc2217", Accepter::Rfc2217},
};

std::string schemeOf(Accepter a)
{
    return a == Accepter::Raw ? "socket" : "rfc2217";
}

// The status word of a device whose queue was empty and took all n bytes.
uint16_t allQueued(int n)
{
    return static_cast<uint16_t>(((255 - n) << 8) | n);
}

// quelt's first line names the endpoint as given; then come the library's
// trace and quelt's own lines. No device name of the library's shows.
testing::AssertionResult streamOutput(const std::string &out, const std::string &url,
                                      const std::vector<std::string> &library, const std::string &own)
{
    const std::string first = "Connecting to " + url + "\n";
    if (out.compare(0, first.size(), first) != 0) {
        return testing::AssertionFailure() << "does not begin with " << first << "in\n" << out;
    }
    if (out.find("Opening") != std::string::npos) {
        return testing::AssertionFailure() << "the library opened a device in\n" << out;
    }
    return libraryThenOwn(out.substr(first.size()), library, own);
}

// A pseudo-terminal's speed, character size, parity and stop bits, as
// ser2net writes them: 9600n81.
std::string serialSettings(const std::string &device)
{
    int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios t{};
    if (fd < 0 || tcgetattr(fd, &t) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        return std::string("no settings: ") + std::strerror(errno);
    }
    close(fd);
    std::string s;
    switch (cfgetospeed(&t)) {
    case B9600:
        s = "9600";
        break;
    case B19200:
        s = "19200";
        break;
    default:
        s = "speed" + std::to_string(cfgetospeed(&t));
    }
    s += (t.c_cflag & PARENB) ? ((t.c_cflag & PARODD) ? "o" : "e") : "n";
    switch (t.c_cflag & CSIZE) {
    case CS5:
        s += "5";
        break;
    case CS6:
        s += "6";
        break;
    case CS7:
        s += "7";
        break;
    default:
        s += "8";
    }
    s += (t.c_cflag & CSTOPB) ? "2" : "1";
    return s;
}

// Until the device's settings read as wanted; false if they did not in time.
bool waitForSettings(const std::string &device, const std::string &wanted, double seconds = 10)
{
    for (int i = 0; i < seconds * 100; ++i) {
        if (serialSettings(device) == wanted) {
            return true;
        }
        usleep(10000);
    }
    return false;
}

// A text whose request's CRC holds a 0xFF byte, which telnet must double
// like any other: found, not written down, so that it stays true to the
// harness's own CRC.
std::string textWithFfInCrc()
{
    for (int i = 0;; ++i) {
        std::string text = "crc " + std::to_string(i);
        Bytes request = transferRequest(0, text + "\r");
        if (request[request.size() - 1] == 0xFF || request[request.size() - 2] == 0xFF) {
            return text;
        }
    }
}

// A loopback listener that accepts nothing more: its queue is full, so
// that a further connect is never answered, as an address behind a
// firewall that drops.
class DeafListener
{
  public:
    DeafListener()
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            listen(fd_, 0) != 0 || getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
            throw std::runtime_error("deaf listener");
        }
        port_ = ntohs(addr.sin_port);
        // The queue holds backlog + 1 connections, never accepted; the
        // kernel drops the handshake of any further one.
        for (int i = 0; i < 2; ++i) {
            int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            connect(c, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
            fillers_.push_back(c);
        }
    }
    ~DeafListener()
    {
        for (int c : fillers_) {
            close(c);
        }
        close(fd_);
    }
    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
    std::vector<int> fillers_;
};

// A loopback listener that accepts and then never says a word.
class MuteServer
{
  public:
    MuteServer() : port_(freeLoopbackPort())
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port_));
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd_, 8) != 0) {
            throw std::runtime_error("mute server");
        }
    }
    ~MuteServer() { close(fd_); }
    int port() const { return port_; }

  private:
    int port_;
    int fd_ = -1;
};

// A client of ser2net's that holds the port as another program would.
// ser2net may still be letting go of an earlier connection (the check that
// it listens): one it turns away as busy is closed within moments, and
// tried again.
class Connection
{
  public:
    explicit Connection(int port) : port_(port)
    {
        for (int attempt = 0; attempt < 50 && fd_ < 0; ++attempt) {
            open();
            if (!closedWithin(300)) {
                return;
            }
            close();
        }
        throw std::runtime_error("ser2net kept turning the connection away");
    }
    // Whether the server turns one more connection away while this one
    // holds it, as a server that admits one at a time must: some ser2net
    // versions admit a second despite max-connections: 1.
    bool turnsAnotherAway() const
    {
        Connection probe;
        probe.port_ = port_;
        probe.open();
        return probe.closedWithin(2000);
    }
    ~Connection() { close(); }
    void close()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = -1;
    }

  private:
    Connection() = default;
    void open()
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port_));
        if (connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            throw std::runtime_error("cannot connect");
        }
    }

    // Whether the server closed the connection within ms, what it said
    // meanwhile read and dropped.
    bool closedWithin(int ms)
    {
        for (;;) {
            pollfd pfd{fd_, POLLIN, 0};
            if (poll(&pfd, 1, ms) <= 0) {
                return false;
            }
            char buf[256];
            if (read(fd_, buf, sizeof buf) <= 0) {
                return true;
            }
        }
    }

    int port_ = 0;
    int fd_ = -1;
};

// ---- Exchanges: what the device received and what quelt said ------------------

struct ExchangeCase {
    const char *name;
    std::vector<std::string> simOptions;
    int port;
    std::string text;
    bool replied;     // a status word came back
    uint16_t status;  // the one it holds
    std::string err;  // quelt's own line on standard error
};

const ExchangeCase kExchanges[] = {
    // The manual's line.
    {"Sample", {}, 0, kHowdy, true, allQueued(15), ""},
    // The longest text, on port 1.
    {"Longest", {}, 1, std::string(100, 'q'), true, allQueued(101), ""},
    // 0xFF bytes in the text, which telnet doubles and ser2net undoes.
    {"FfBytes", {}, 0, "\xff\xff ok \xff", true, allQueued(8), ""},
    // 0xFF in the request's CRC.
    {"FfInCrc",
     {},
     0,
     textWithFfInCrc(),
     true,
     allQueued(static_cast<int>(textWithFfInCrc().size()) + 1),
     ""},
    // Fewer bytes queued than sent.
    {"Shortfall", {"--accept", "3"}, 0, kHowdy, true, 0xF003, ""},
    // An exception reply, named in words.
    {"Exception",
     {"--fault", "exception", "--code", "4"},
     0,
     kHowdy,
     false,
     0,
     "ERROR Transfer failed: Slave device or server failure\n"},
    // A device that never answers.
    {"Silence", {"--fault", "silent"}, 0, kHowdy, false, 0, "ERROR Transfer failed: Connection timed out\n"},
};

using Exchange = testing::TestWithParam<std::tuple<FormRow, ExchangeCase>>;

TEST_P(Exchange, ReachesTheDeviceByteForByte)
{
    const FormRow &form = std::get<0>(GetParam());
    const ExchangeCase &c = std::get<1>(GetParam());
    SimProcess sim(c.simOptions);
    Ser2net server(sim.device(), form.accepter);
    RunResult r = runQuelt({server.url(), std::to_string(c.port), c.text});

    Bytes request = transferRequest(c.port, c.text + "\r");
    int n = static_cast<int>(c.text.size()) + 1;
    bool delivered = c.replied && (c.status & 0xFF) == n;
    EXPECT_EQ(r.status, delivered ? 0 : 255) << r.err;
    EXPECT_FALSE(r.signaled);
    std::vector<std::string> trace{literal(traceSent(request))};
    if (c.replied) {
        trace.push_back(literal(traceReceived(statusReply(c.status))));
    }
    EXPECT_TRUE(streamOutput(r.out, server.url(), trace, c.replied ? statusLines(c.status, n) : ""));
    EXPECT_TRUE(libraryThenOwn(r.err, {}, c.err));
    EXPECT_EQ(sim.frames(), std::vector<std::string>{hex(request)});
    EXPECT_EQ(sim.stop(), 0);
}

std::string exchangeName(const testing::TestParamInfo<Exchange::ParamType> &info)
{
    return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Forms, Exchange,
                         testing::Combine(testing::ValuesIn(kForms), testing::ValuesIn(kExchanges)),
                         exchangeName);

// ---- Connections that fail ------------------------------------------------------

using Connecting = testing::TestWithParam<FormRow>;

// Nothing listens: refused at once, and nothing sent.
TEST_P(Connecting, ToAServerThatIsDownIsRefused)
{
    const std::string url =
        schemeOf(GetParam().accepter) + "://127.0.0.1:" + std::to_string(freeLoopbackPort());
    RunResult r = runQuelt({url, "0", kHowdy});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "Connecting to " + url + "\n");
    EXPECT_EQ(r.err, "ERROR Connection failed: Connection refused\n");
    EXPECT_LT(r.seconds, 2.0);
}

// An address that never answers ends with the deadline, not the system's
// TCP timeout of minutes.
TEST_P(Connecting, ToAnAddressThatNeverAnswersEndsAtTheDeadline)
{
    DeafListener deaf;
    const std::string url = schemeOf(GetParam().accepter) + "://127.0.0.1:" + std::to_string(deaf.port());
    RunResult r = runQuelt({url, "0", kHowdy}, 15);
    EXPECT_FALSE(r.killed);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "Connecting to " + url + "\n");
    EXPECT_EQ(r.err, "ERROR Transfer failed: nothing sent to the device within 5 s\n");
    EXPECT_GE(r.seconds, 5.0);
    EXPECT_LT(r.seconds, 7.0);
}

// The line hangs up as the request arrives, and the server closes the
// connection while the reply is awaited: the run fails at once, and says
// so, rather than waiting for the deadline.
TEST_P(Connecting, DroppedWhileTheReplyIsAwaitedFails)
{
    SimProcess sim({"--fault", "hangup-during"});
    Ser2net server(sim.device(), GetParam().accepter);
    RunResult r = runQuelt({server.url(), "0", kHowdy});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(
        streamOutput(r.out, server.url(), {literal(traceSent(transferRequest(0, kHowdy + "\r")))}, ""));
    EXPECT_TRUE(libraryThenOwn(r.err, {}, "ERROR Transfer failed: Connection reset by peer\n"));
    EXPECT_LT(r.seconds, 3.0);
    EXPECT_EQ(sim.frames(), std::vector<std::string>{hex(transferRequest(0, kHowdy + "\r"))});
}

// Runs started together on one host take turns at the endpoint: ser2net
// serves one connection at a time, and each run's own text arrives once.
TEST_P(Connecting, RunsStartedTogetherTakeTurns)
{
    const int kRuns = 6;
    SimProcess sim;
    Ser2net server(sim.device(), GetParam().accepter, "19200n82", 1);
    std::vector<Started> runs;
    std::vector<std::string> expected;
    for (int i = 0; i < kRuns; ++i) {
        std::string text = "turn " + std::to_string(i);
        expected.push_back(hex(transferRequest(0, text + "\r")));
        runs.push_back(startQuelt({server.url(), "0", text}));
    }
    for (auto &run : runs) {
        RunResult r = finishProgram(run, 30);
        EXPECT_EQ(r.status, 0) << r.err;
        sim.drain();
    }
    std::vector<std::string> frames = sim.frames();
    std::sort(frames.begin(), frames.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(frames, expected);
    EXPECT_EQ(sim.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Forms, Connecting, testing::ValuesIn(kForms), CaseName());

// tcp:// connects through the library, whose trace names the endpoint.
TEST(Tcp, ToAServerThatIsDownIsRefused)
{
    const std::string port = std::to_string(freeLoopbackPort());
    RunResult r = runQuelt({"tcp://127.0.0.1:" + port, "0", kHowdy});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(libraryThenOwn(r.out, {"Connecting to \\[?127\\.0\\.0\\.1\\]?:" + port}, ""));
    EXPECT_TRUE(libraryThenOwn(r.err, {}, "ERROR Connection failed: Connection refused\n"));
}

// The library bounds its connect by the reply timeout, half a second; the
// run's deadline bounds it instead, as on the other forms.
TEST(Tcp, ToAnAddressThatNeverAnswersEndsAtTheDeadline)
{
    DeafListener deaf;
    RunResult r = runQuelt({"tcp://127.0.0.1:" + std::to_string(deaf.port()), "0", kHowdy}, 15);
    EXPECT_FALSE(r.killed);
    EXPECT_EQ(r.status, 255);
    EXPECT_FALSE(hasStatusLines(r.out));
    EXPECT_TRUE(libraryThenOwn(r.err, {}, "ERROR Transfer failed: nothing sent to the device within 5 s\n"));
    EXPECT_GE(r.seconds, 5.0);
    EXPECT_LT(r.seconds, 7.0);
}

// The argument is refused before anything is opened: one line, nothing on
// standard output. A name that does not resolve is told with the
// resolver's own reason, whatever this host's resolver says.
TEST(PortForm, ANameThatDoesNotResolveIsRefused)
{
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    int rc = getaddrinfo("no-such-host.invalid", "4001", &hints, &list);
    ASSERT_NE(rc, 0);
    for (const std::string scheme : {"tcp", "socket", "rfc2217"}) {
        RunResult r = runQuelt({scheme + "://no-such-host.invalid:4001", "0", kHowdy});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, std::string("ERROR Connection failed: cannot resolve 'no-such-host.invalid': ") +
                             gai_strerror(rc) + "\n");
    }
}

TEST(PortForm, ABadArgumentIsRefusedWithNothingOnStandardOutput)
{
    RunResult r = runQuelt({"ftp://127.0.0.1:21", "0", kHowdy});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "ERROR Connection failed: unknown port form 'ftp://' (tcp://, socket:// or rfc2217://)\n");
}

// ---- rfc2217://: the line's settings --------------------------------------------

// A server that accepts and never negotiates: the deadline covers the
// negotiation too.
TEST(Rfc2217, AServerThatNeverNegotiatesEndsAtTheDeadline)
{
    MuteServer mute;
    const std::string url = "rfc2217://127.0.0.1:" + std::to_string(mute.port());
    RunResult r = runQuelt({url, "0", kHowdy}, 15);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "Connecting to " + url + "\n");
    EXPECT_EQ(r.err, "ERROR Transfer failed: nothing sent to the device within 5 s\n");
    EXPECT_GE(r.seconds, 5.0);
    EXPECT_LT(r.seconds, 7.0);
}

struct EndingCase {
    const char *name;
    std::vector<std::string> simOptions;
    int signal;  // sent once the line is set; 0: none
    bool stuck;  // standard output is held up after the first line
    int status;  // the exit status
    std::string err;
};

const EndingCase kEndings[] = {
    // Delivered: which proves that quelt set 19200 8N2, as the simulator
    // refuses frames at any other speed.
    {"Success", {}, 0, false, 0, ""},
    // A device that does not answer.
    {"Failure", {"--fault", "silent"}, 0, false, 255, "ERROR Transfer failed: Connection timed out\n"},
    // The trace of the request held up by a reader that never reads: the
    // deadline, once the request may be on its way.
    {"Deadline", {}, 0, true, 255, "ERROR Transfer failed: no answer from the device within 5 s\n"},
    // Ctrl-C, a service manager, the terminal closed, Ctrl-\.
    {"Interrupt", {}, SIGINT, true, 128 + SIGINT, ""},
    {"Terminate", {}, SIGTERM, true, 128 + SIGTERM, ""},
    {"HangUp", {}, SIGHUP, true, 128 + SIGHUP, ""},
    {"Quit", {}, SIGQUIT, true, 128 + SIGQUIT, ""},
    // Killed outright: the relay puts the line back on its own.
    {"Kill", {}, SIGKILL, true, 128 + SIGKILL, ""},
};

using Ending = testing::TestWithParam<EndingCase>;

// On a port whose own settings are 9600n81: however the run ends, the line
// is back at 9600n81 when it has ended.
TEST_P(Ending, PutsTheLineBack)
{
    const EndingCase &c = GetParam();
    // SIGQUIT's core dump is not what is tested.
    rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    SimProcess sim(c.simOptions);
    // ser2net opens the device for its first connection and sets its own
    // settings; once the last connection has gone it closes the device and
    // puts back the ones it found there (the simulator's 19200 8N2). A
    // connection of the test's, silent, keeps the device open throughout,
    // so that what the run leaves on the line stays there to be read.
    Ser2net server(sim.device(), Accepter::Rfc2217, "9600n81", 2);
    Connection keepOpen(server.port());
    ASSERT_TRUE(waitForSettings(sim.device(), "9600n81"));
    const std::string first = "Connecting to " + server.url() + "\n";
    Started run = startQuelt({server.url(), "0", kHowdy}, c.stuck ? StdOut::Full : StdOut::Read, {},
                             c.stuck ? first.size() : 0);
    if (c.signal != 0) {
        ASSERT_TRUE(waitForSettings(sim.device(), "19200n82")) << "the line was never set";
        kill(run.pid, c.signal);
    }
    RunResult r = finishProgram(run, 15);
    EXPECT_FALSE(r.killed);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(libraryThenOwn(r.err, {}, c.err));
    EXPECT_EQ(serialSettings(sim.device()), "9600n81");
    EXPECT_EQ(sim.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Endings, Ending, testing::ValuesIn(kEndings), CaseName());

// ---- rfc2217://: a server that serves one connection ---------------------------

// Another program has the port; it lets go after a while, and the run that
// was turned away as busy tries again and delivers.
TEST(Rfc2217, ABusyServerIsTriedAgainUntilItLetsGo)
{
    SimProcess sim;
    Ser2net server(sim.device(), Accepter::Rfc2217, "19200n82", 1);
    Connection other(server.port());
    if (!other.turnsAnotherAway()) {
        GTEST_SKIP() << "this ser2net serves a second connection despite max-connections: 1";
    }
    Started run = startQuelt({server.url(), "0", kHowdy});
    // How long the other program keeps the port, not a wait for readiness.
    usleep(1500 * 1000);
    EXPECT_TRUE(sim.frames().empty()) << "sent while the port was held";
    other.close();
    RunResult r = finishProgram(run);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_GE(r.seconds, 1.5);
    EXPECT_LT(r.seconds, 5.0);
    EXPECT_EQ(sim.frames(), std::vector<std::string>{hex(transferRequest(0, kHowdy + "\r"))});
    EXPECT_EQ(sim.stop(), 0);
}

TEST(Rfc2217, AServerBusyLongerThanTheWaitIsBusyAndNothingIsSent)
{
    SimProcess sim;
    Ser2net server(sim.device(), Accepter::Rfc2217, "19200n82", 1);
    Connection other(server.port());
    if (!other.turnsAnotherAway()) {
        GTEST_SKIP() << "this ser2net serves a second connection despite max-connections: 1";
    }
    RunResult r = runQuelt({server.url(), "0", kHowdy}, 30);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "Connecting to " + server.url() + "\n");
    EXPECT_EQ(r.err, "ERROR Connection failed: Device or resource busy\n");
    EXPECT_GE(r.seconds, 9.9);
    EXPECT_LT(r.seconds, 12.0);
    EXPECT_TRUE(sim.frames().empty());
    EXPECT_EQ(sim.stop(), 0);
}

}  // namespace quelt_test
