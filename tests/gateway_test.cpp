// SPDX-License-Identifier: MIT
// quelt end to end through tcp:// against quelt-sim --tcp, a Modbus TCP
// gateway in front of the device: deliveries, the verdicts a device's
// answers call for, a gateway that is down, names and IPv6, and many runs
// at once with not one false verdict.

#include "cases.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace quelt_test
{

// A loopback port that refuses connections while the object lives: bound,
// never listening, so that nobody else gets it meanwhile.
class RefusingPort
{
  public:
    RefusingPort() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&addr), len) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len) == 0) {
            port_ = std::to_string(ntohs(addr.sin_port));
        }
    }
    ~RefusingPort()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    RefusingPort(const RefusingPort &) = delete;
    RefusingPort &operator=(const RefusingPort &) = delete;
    const std::string &port() const { return port_; }

  private:
    int fd_;
    std::string port_;
};

// A Modbus TCP frame in libmodbus's trace, sent ([..]) or received (<..>):
// the transaction id whatever it is (each libmodbus counts its own), then
// the bytes exactly.
std::string tcpTraced(const Bytes &unitAndPdu, bool sent)
{
    Bytes frame = mbap(0, unitAndPdu);
    Bytes rest(frame.begin() + 2, frame.end());
    std::string anyByte = sent ? "\\[[0-9A-F]{2}\\]" : "<[0-9A-F]{2}>";
    return anyByte + anyByte + literal(sent ? traceSent(rest) : traceReceived(rest));
}

// The library's trace of one exchange with the gateway: the connection
// (with the host as given, in brackets or not by the library's version),
// stale input drained, the request and, unless empty, the reply.
std::vector<std::string> tcpTrace(const std::string &host, const std::string &port, const Bytes &request,
                                  const Bytes &reply)
{
    std::vector<std::string> lines{"Connecting to \\[?" + literal(host) + "\\]?:" + port};
    if (!request.empty()) {
        lines.push_back(literal("Bytes flushed (0)"));
        lines.push_back(tcpTraced(withoutCrc(request), true));
    }
    if (!reply.empty()) {
        lines.push_back(tcpTraced(reply, false));
    }
    return lines;
}

Bytes statusPdu(uint16_t status)
{
    return {1, 23, 2, uint8_t(status >> 8), uint8_t(status)};
}

// Where quelt is sent.
enum class Where {
    Address,      // tcp://127.0.0.1:PORT, as the simulator prints it
    Name,         // tcp://localhost:PORT, through /etc/hosts
    Ipv6,         // tcp://[::1]:PORT
    NobodyThere,  // a loopback port that refuses connections
};

struct GatewayCase {
    const char *name;
    std::vector<std::string> simOptions;
    Where where;
    int port;
    std::string text;
    int status;                 // quelt's exit status
    Bytes reply;                // unit and PDU of the reply the trace shows; empty: none
    int word;                   // the status word quelt reports, -1: no status lines
    std::string library;        // the library's diagnostic on standard error, a regular expression
    std::string err;            // quelt's own line on standard error after it, exactly
    bool reachesDevice = true;  // the device received the transfer block
};

const std::string k100 = std::string(99, 'b') + "Z";
const std::string kTimedOut = "ERROR Connection timed out: select";

const GatewayCase kGatewayCases[] = {
    // The line of the manual.
    {"Howdy", {}, Where::Address, 0, kHowdy, 0, statusPdu(0xF00F), 0xF00F, "", ""},
    // The longest text, to port 1.
    {"Text100OnPort1", {}, Where::Address, 1, k100, 0, statusPdu(0x9A65), 0x9A65, "", ""},
    // The device queued 3 of the 15 bytes.
    {"Shortfall", {"--accept", "3"}, Where::Address, 0, kHowdy, 255, statusPdu(0xF003), 0xF003, "", ""},
    {"Exception",
     {"--fault", "exception"},
     Where::Address,
     0,
     kHowdy,
     255,
     {1, 0x97, 4},
     -1,
     literal("ERROR Slave device or server failure"),
     "ERROR Transfer failed: Slave device or server failure\n"},
    // No reply: the response timeout.
    {"Silence",
     {"--fault", "silent"},
     Where::Address,
     0,
     kHowdy,
     255,
     {},
     -1,
     kTimedOut,
     "ERROR Transfer failed: Connection timed out\n"},
    // The gateway drops the connection while the reply is awaited.
    {"ConnectionDropped",
     {"--fault", "hangup-during"},
     Where::Address,
     0,
     kHowdy,
     255,
     {},
     -1,
     "ERROR Connection reset by peer: read",
     "ERROR Transfer failed: Connection reset by peer\n"},
    // Nobody listens: refused, nothing sent.
    {"GatewayDown",
     {},
     Where::NobodyThere,
     0,
     kHowdy,
     255,
     {},
     -1,
     "",
     "ERROR Connection failed: Connection refused\n",
     false},
    // A name, resolved through /etc/hosts.
    {"Localhost", {}, Where::Name, 0, kHowdy, 0, statusPdu(0xF00F), 0xF00F, "", ""},
    // IPv6, where the machine has ::1.
    {"Ipv6", {}, Where::Ipv6, 1, kHowdy, 0, statusPdu(0xF00F), 0xF00F, "", ""},
};

using Gateway = testing::TestWithParam<GatewayCase>;

TEST_P(Gateway, GivesTheVerdictOfTheDevicesAnswer)
{
    const GatewayCase &c = GetParam();
    if (c.where == Where::Ipv6 && !hasIpv6Loopback()) {
        GTEST_SKIP() << "no ::1 here";
    }
    SimProcess sim(SimProcess::tcp(c.simOptions, c.where == Where::Ipv6 ? "::1" : "127.0.0.1"));
    RefusingPort refusing;
    std::string host = c.where == Where::Name ? "localhost" : hostPort(sim.device()).host;
    std::string port = c.where == Where::NobodyThere ? refusing.port() : hostPort(sim.device()).port;
    ASSERT_FALSE(port.empty());
    std::string url = "tcp://" + (c.where == Where::Ipv6 ? "[" + host + "]" : host) + ":" + port;

    RunResult r = runQuelt({url, std::to_string(c.port), c.text});
    std::string message = c.text + "\r";
    int n = static_cast<int>(message.size());
    Bytes request = transferRequest(c.port, message);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    std::string own = c.word < 0 ? "" : statusLines(static_cast<uint16_t>(c.word), n);
    EXPECT_TRUE(
        libraryThenOwn(r.out, tcpTrace(host, port, c.reachesDevice ? request : Bytes{}, c.reply), own));
    if (c.library.empty()) {
        EXPECT_EQ(r.err, c.err);
    } else {
        EXPECT_TRUE(libraryThenOwn(r.err, {c.library}, c.err));
    }
    EXPECT_EQ(sim.frames(),
              c.reachesDevice ? std::vector<std::string>{hex(request)} : std::vector<std::string>{});
    EXPECT_EQ(sim.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Tcp, Gateway, testing::ValuesIn(kGatewayCases), CaseName());

// 40 runs at once through one gateway onto one device, each with a text of
// its own length: every run that says its text was queued had it queued,
// with its own count, and none is lost.
TEST(GatewayRuns, FortyAtOnceGiveNoFalseVerdictAndLoseNothing)
{
    constexpr int kRuns = 40;
    SimProcess sim(SimProcess::tcp());
    std::vector<std::string> texts;
    std::vector<Started> runs;
    for (int i = 0; i < kRuns; ++i) {
        texts.push_back("run " + std::to_string(i) + " " + std::string(static_cast<size_t>(i), '.'));
        runs.push_back(startQuelt({sim.device(), "0", texts.back()}));
    }
    std::vector<RunResult> results;
    for (Started &run : runs) {
        results.push_back(finishProgram(run, 60));
        sim.drain();
    }
    std::string out;
    EXPECT_EQ(sim.stop(&out), 0);

    int falseVerdicts = 0;
    int lost = 0;
    long queued = 0;
    std::set<std::string> requests;
    for (int i = 0; i < kRuns; ++i) {
        const RunResult &r = results[static_cast<size_t>(i)];
        int n = static_cast<int>(texts[static_cast<size_t>(i)].size()) + 1;
        bool arrived =
            out.find(" port 0 <- \"" + texts[static_cast<size_t>(i)] + "\\r\"\n") != std::string::npos;
        falseVerdicts += (r.status == 0) != arrived;
        lost += !arrived;
        queued += arrived ? n : 0;
        requests.insert(hex(transferRequest(0, texts[static_cast<size_t>(i)] + "\r")));
        EXPECT_EQ(r.status, 0) << "run " << i << ":\n" << r.out << r.err;
        if (r.status == 0) {
            EXPECT_TRUE(
                libraryThenOwn(r.out, {}, statusLines(static_cast<uint16_t>(((255 - n) << 8) | n), n)));
        }
    }
    EXPECT_EQ(falseVerdicts, 0);
    EXPECT_EQ(lost, 0);
    std::vector<std::string> frames = sim.frames();
    EXPECT_EQ(std::set<std::string>(frames.begin(), frames.end()), requests);
    EXPECT_EQ(frames.size(), static_cast<size_t>(kRuns));
    EXPECT_NE(
        out.find(" served 40 requests (0 faulted, 0 frames rejected, 0 for other slaves); port 0 queued " +
                 std::to_string(queued) + " bytes, port 1 queued 0 bytes\n"),
        std::string::npos)
        << out;
}

}  // namespace quelt_test
