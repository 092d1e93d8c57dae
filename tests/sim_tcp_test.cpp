// SPDX-License-Identifier: MIT
// The simulator serving Modbus TCP (--tcp), on its own: libmodbus's TCP
// client and raw frames against it, many connections at once, clients that
// stop or go away mid-frame, the limit of connections, the faults, and the
// options it refuses.

#include "cases.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <modbus/modbus.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace quelt_test
{

// libmodbus's own TCP client at unit 1, making quelt's exchange.
class Client
{
  public:
    explicit Client(const std::string &url)
    {
        HostPort at = hostPort(url);
        ctx_ = modbus_new_tcp_pi(at.host.c_str(), at.port.c_str());
        if (ctx_ != nullptr) {
            modbus_set_slave(ctx_, 1);
            modbus_set_response_timeout(ctx_, 5, 0);
            connected_ = modbus_connect(ctx_) == 0;
        }
    }
    ~Client()
    {
        if (ctx_ != nullptr) {
            modbus_close(ctx_);
            modbus_free(ctx_);
        }
    }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;
    bool ok() const { return connected_; }

    // The function-23 transfer of message to port: the status word as a
    // hex string, or libmodbus's error.
    std::string transfer(int port, const std::string &message)
    {
        Bytes request = transferRequest(port, message);
        int count = request[9];
        std::vector<uint16_t> values(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) {
            values[static_cast<size_t>(i)] =
                static_cast<uint16_t>((request[11 + 2 * i] << 8) | request[12 + 2 * i]);
        }
        uint16_t status = 0;
        int write = port == 0 ? 902 : 1158;
        if (modbus_write_and_read_registers(ctx_, write, count, values.data(), write - 4, 1, &status) != 1) {
            return modbus_strerror(errno);
        }
        return hex({uint8_t(status >> 8), uint8_t(status)});
    }

  private:
    modbus_t *ctx_ = nullptr;
    bool connected_ = false;
};

// The status word for n bytes queued into an empty 255-byte queue.
std::string fullStatus(int n)
{
    return hex({uint8_t(255 - n), uint8_t(n)});
}

const Bytes kProbePdu = {1, 3, 0x03, 0x82, 0, 1};  // read port 0's status

// The probe, on its own transaction id, is answered with port 0's status.
void expectServing(TcpLine &line, uint16_t status)
{
    Bytes want = mbap(0x0909, {1, 3, 2, uint8_t(status >> 8), uint8_t(status)});
    line.send(mbap(0x0909, kProbePdu));
    EXPECT_EQ(hex(line.receive(want.size(), 5000)), hex(want));
}

// ---- Deliveries -------------------------------------------------------------------

struct DeliveryCase {
    const char *name;
    std::string host;  // listened on
    int port;
    std::string text;
    std::string shown;  // as the console shows it arriving
};

const std::string k100 = std::string(99, 'b') + "Z";

const DeliveryCase kDeliveries[] = {
    // The line of the manual.
    {"Howdy", "127.0.0.1", 0, kHowdy, "Howdy, modbus!\\r"},
    // The longest text, to the other port.
    {"Text100OnPort1", "127.0.0.1", 1, k100, k100 + "\\r"},
    // Over IPv6, where the machine has ::1.
    {"Ipv6", "::1", 0, kHowdy, "Howdy, modbus!\\r"},
};

using TcpDelivery = testing::TestWithParam<DeliveryCase>;

// The device behind the gateway gets the request in its RTU form: the log
// holds exactly the frame quelt sends on a line.
TEST_P(TcpDelivery, QueuesTheTextAndLogsTheRequestInItsRtuForm)
{
    const DeliveryCase &c = GetParam();
    if (c.host == "::1" && !hasIpv6Loopback()) {
        GTEST_SKIP() << "no ::1 here";
    }
    SimProcess sim(SimProcess::tcp({}, c.host));
    std::string bracketed = c.host == "::1" ? "[::1]" : c.host;
    EXPECT_EQ(sim.device().rfind("tcp://" + bracketed + ":", 0), 0u) << sim.device();
    EXPECT_NE(hostPort(sim.device()).port, "0");
    std::string message = c.text + "\r";
    int n = static_cast<int>(message.size());
    {
        Client client(sim.device());
        ASSERT_TRUE(client.ok());
        EXPECT_EQ(client.transfer(c.port, message), fullStatus(n));
    }
    EXPECT_EQ(sim.frames(), std::vector<std::string>{hex(transferRequest(c.port, message))});
    std::string out;
    EXPECT_EQ(sim.stop(&out), 0);
    EXPECT_NE(out.find(" port " + std::to_string(c.port) + " <- \"" + c.shown + "\"\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find(" served 1 requests (0 faulted, 0 frames rejected, 0 for other slaves)"),
              std::string::npos)
        << out;
}

INSTANTIATE_TEST_SUITE_P(Texts, TcpDelivery, testing::ValuesIn(kDeliveries), CaseName());

// ---- Frames no client library sends -----------------------------------------------

struct TcpFrameCase {
    const char *name;
    Bytes frame;
    Bytes reply;          // the answer expected, empty where none may come
    std::string console;  // the simulator's line about the frame
    bool ends = false;    // the simulator ends the connection
};

Bytes joined(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const TcpFrameCase kTcpFrames[] = {
    // libmodbus's exception replies, behind their MBAP header.
    {"UnknownFunction", mbap(1, {1, 0x41}), mbap(1, {1, 0xC1, 1}), "#1 slave 1 fc 65\n"},
    {"ReadBeyondMap", mbap(2, {1, 3, 0xFF, 0, 0, 1}), mbap(2, {1, 0x83, 2}),
     "#1 slave 1 fc 3 read 65280+1\n"},
    // No device behind the gateway answers unit 255 (libmodbus's TCP
    // default): the gateway does, at once.
    {"OtherUnit", mbap(3, {255, 3, 0x03, 0x82, 0, 1}), mbap(3, {255, 0x83, 11}),
     "frame for slave 255 fc 3: no such unit, answered exception 11 (gateway target)\n"},
    // Unit 0 is a broadcast on the line behind: applied, never answered.
    {"Broadcast",
     mbap(4, {0, 6, 0, 10, 0, 5}),
     {},
     "#1 slave 0 fc 6 write 10=0x0005 [broadcast: no reply]\n"},
    {"ProtocolId", mbap(5, kProbePdu, 1), {}, "frame rejected: protocol id 1, not Modbus's 0\n"},
    // The MBAP length and the function's own lengths disagree.
    {"ShortForItsFunction",
     mbap(6, {1, 3, 0x03, 0x82}),
     {},
     "frame rejected: its function needs more than its MBAP length 4\n"},
    {"LongForItsFunction",
     mbap(7, {1, 3, 0x03, 0x82, 0, 1, 0, 0}),
     {},
     "frame rejected: its function needs less than its MBAP length 8\n"},
    // Where a frame ends is beyond knowing: the connection goes.
    {"LengthZero",
     {0, 8, 0, 0, 0, 0},
     {},
     "frame rejected: its MBAP length 0 is outside 2 to 254; the connection is closed\n",
     true},
    {"LengthBeyondAnyFrame",
     {0, 9, 0, 0, 1, 0},
     {},
     "frame rejected: its MBAP length 256 is outside 2 to 254; the connection is closed\n",
     true},
    // Two requests in one segment are two requests, answered in turn.
    {"TwoInOneSegment", joined(mbap(10, kProbePdu), mbap(11, kProbePdu)),
     joined(mbap(10, {1, 3, 2, 0, 0}), mbap(11, {1, 3, 2, 0, 0})), "#1 slave 1 fc 3 read 898+1\n"},
};

using TcpFrame = testing::TestWithParam<TcpFrameCase>;

TEST_P(TcpFrame, IsAnsweredAsAGatewayWouldAndServingGoesOn)
{
    const TcpFrameCase &c = GetParam();
    SimProcess sim(SimProcess::tcp());
    TcpLine line(sim.device());
    ASSERT_TRUE(line.ok());
    line.send(c.frame);
    if (!c.reply.empty()) {
        EXPECT_EQ(hex(line.receive(c.reply.size(), 5000)), hex(c.reply));
    }
    EXPECT_EQ(unstamped(sim.nextLine()), c.console);
    if (c.ends) {
        EXPECT_TRUE(line.endedWithin(5000));
        TcpLine next(sim.device());
        expectServing(next, 0);
    } else {
        expectServing(line, 0);
    }
    EXPECT_EQ(sim.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Frames, TcpFrame, testing::ValuesIn(kTcpFrames), CaseName());

// ---- Many clients -------------------------------------------------------------------

// Clients connected at once, each with a request out before any reply is
// read: each gets its own reply (its transaction id, its own count), and
// the device queued what they all sent.
TEST(TcpClients, ManyAtOnceEachGetTheirOwnReply)
{
    constexpr int kClients = 20;
    SimProcess sim(SimProcess::tcp({"--drain-rate", "0", "--queue", "255"}));
    std::vector<std::unique_ptr<TcpLine>> lines;
    for (int i = 0; i < kClients; ++i) {
        lines.push_back(std::make_unique<TcpLine>(sim.device()));
        ASSERT_TRUE(lines.back()->ok());
    }
    // Texts of 1 to 20 bytes with their CR: 210 bytes, room for all of them.
    for (int i = 0; i < kClients; ++i) {
        lines[i]->send(
            mbap(uint16_t(100 + i), withoutCrc(transferRequest(0, std::string(i, 'a' + i) + "\r"))));
    }
    int queued = 0;
    for (int i = 0; i < kClients; ++i) {
        Bytes reply = lines[i]->receive(11, 5000);
        ASSERT_EQ(reply.size(), 11u) << "client " << i;
        EXPECT_EQ(hex(Bytes(reply.begin(), reply.begin() + 9)),
                  hex(Bytes{0, uint8_t(100 + i), 0, 0, 0, 5, 1, 23, 2}));
        EXPECT_EQ(reply[10], i + 1) << "client " << i << " was told another's count";
        queued += reply[10];
    }
    EXPECT_EQ(queued, 210);
    EXPECT_EQ(sim.frames().size(), static_cast<size_t>(kClients));
    std::string out;
    EXPECT_EQ(sim.stop(&out), 0);
    EXPECT_NE(
        out.find(" served 20 requests (0 faulted, 0 frames rejected, 0 for other slaves); port 0 queued 210 "
                 "bytes"),
        std::string::npos)
        << out;
}

// A client that stops mid-frame and stays holds nobody up: another is
// served meanwhile, and its own frame, once whole, is served after.
TEST(TcpClients, OneStoppedMidFrameHoldsNobodyUp)
{
    SimProcess sim(SimProcess::tcp());
    TcpLine stalled(sim.device());
    Bytes request = mbap(1, withoutCrc(transferRequest(1, "late\r")));
    stalled.send(Bytes(request.begin(), request.begin() + 10));
    {
        Client client(sim.device());
        ASSERT_TRUE(client.ok());
        EXPECT_EQ(client.transfer(0, kHowdy + "\r"), fullStatus(15));
    }
    stalled.send(Bytes(request.begin() + 10, request.end()));
    EXPECT_EQ(hex(stalled.receive(11, 5000)), hex(mbap(1, {1, 23, 2, 250, 5})));
    EXPECT_EQ(sim.frames(), (std::vector<std::string>{hex(transferRequest(0, kHowdy + "\r")),
                                                      hex(transferRequest(1, "late\r"))}));
    EXPECT_EQ(sim.stop(), 0);
}

// A client gone mid-frame: its part frame is rejected, and the next client
// is served.
struct GoneCase {
    const char *name;
    size_t sent;  // bytes of the 35 of the request sent before the close
    std::string console;
};

const GoneCase kGone[] = {
    {"InTheHeader", 3, "frame rejected: cut short, the connection ended after 3 of its header's 6 bytes\n"},
    {"InTheText", 20, "frame rejected: cut short, the connection ended after 20 of its 35 bytes\n"},
};

using TcpGone = testing::TestWithParam<GoneCase>;

TEST_P(TcpGone, ItsPartIsRejectedAndTheNextClientServed)
{
    const GoneCase &c = GetParam();
    SimProcess sim(SimProcess::tcp());
    {
        TcpLine gone(sim.device());
        Bytes request = mbap(1, withoutCrc(transferRequest(0, kHowdy + "\r")));
        ASSERT_EQ(request.size(), 35u);
        gone.send(Bytes(request.begin(), request.begin() + static_cast<long>(c.sent)));
    }
    EXPECT_EQ(unstamped(sim.nextLine()), c.console);
    Client client(sim.device());
    ASSERT_TRUE(client.ok());
    EXPECT_EQ(client.transfer(0, kHowdy + "\r"), fullStatus(15));
    EXPECT_EQ(sim.frames(), std::vector<std::string>{hex(transferRequest(0, kHowdy + "\r"))});
    EXPECT_EQ(sim.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(MidFrame, TcpGone, testing::ValuesIn(kGone), CaseName());

// 64 connections are served at once; the 65th is accepted and closed, with
// a console line; once one of the 64 has gone, a new one is served.
TEST(TcpClients, BeyondTheLimitAConnectionIsClosedAtOnce)
{
    constexpr int kLimit = 64;
    SimProcess sim(SimProcess::tcp());
    std::vector<std::unique_ptr<TcpLine>> lines;
    for (int i = 0; i < kLimit; ++i) {
        lines.push_back(std::make_unique<TcpLine>(sim.device()));
        ASSERT_TRUE(lines.back()->ok());
    }
    for (auto &line : lines) {
        expectServing(*line, 0);
    }
    TcpLine beyond(sim.device());
    ASSERT_TRUE(beyond.ok());  // the kernel accepts it; the simulator closes it
    EXPECT_TRUE(beyond.endedWithin(5000));
    EXPECT_TRUE(sim.waitFor(" closed at once: all 64 connections in use\n"));
    lines.front()->close();
    // The close and the new connection may reach the simulator in either
    // order; a connection closed at once is tried again.
    bool served = false;
    for (int attempt = 0; attempt < 50 && !served; ++attempt) {
        TcpLine again(sim.device());
        again.send(mbap(1, kProbePdu));
        served = again.receive(11, 2000).size() == 11;
    }
    EXPECT_TRUE(served);
    EXPECT_EQ(sim.stop(), 0);
}

// Connection after connection, each with a whole request, a part of one,
// an MBAP length beyond any frame or noise, most of them closed at once:
// every connection is let go (far more of them than the limit come and
// go), memory stays flat, and the device is served after.
TEST(TcpClients, ThousandsComeAndGoAndMemoryStaysFlat)
{
    constexpr int kConnections = 1500;
    SimProcess sim(SimProcess::tcp({"--queue", "100"}));
    std::mt19937 rng(28);
    const Bytes request = mbap(1, withoutCrc(transferRequest(0, kHowdy + "\r")));
    long rssWarm = 0;
    int answered = 0;
    for (int i = 0; i < kConnections; ++i) {
        TcpLine line(sim.device());
        ASSERT_TRUE(line.ok()) << "connection " << i;
        switch (rng() % 4) {
        case 0:
            line.send(request);
            answered += line.receive(11, 5000).size() == 11;
            break;
        case 1:
            line.send(Bytes(request.begin(), request.begin() + 1 + rng() % (request.size() - 1)));
            break;
        case 2:
            line.send({0, 1, 0, 0, 0xFF, 0xFF});
            break;
        default: {
            Bytes noise(1 + rng() % 300);
            for (uint8_t &b : noise) {
                b = static_cast<uint8_t>(rng());
            }
            line.send(noise);
        }
        }
        sim.drain();
        if (i == 300) {
            rssWarm = procStatus(sim.pid(), "VmRSS");
        }
    }
    long rssEnd = procStatus(sim.pid(), "VmRSS");
    Client client(sim.device());
    ASSERT_TRUE(client.ok());
    EXPECT_EQ(client.transfer(1, kHowdy + "\r"), hex({100 - 15, 15}));  // 15 of the 100 bytes' room
    EXPECT_GT(answered, kConnections / 8);
    std::printf("%d connections, %d requests answered; simulator VmRSS %ld kB after 300, %ld kB at the end\n",
                kConnections, answered, rssWarm, rssEnd);
    // Built with AddressSanitizer, resident memory is mostly the
    // sanitizer's own (see storm_test.cpp).
    if (!kSanitized) {
        EXPECT_LT(rssEnd - rssWarm, 256) << "kB gained over " << kConnections - 300 << " connections";
    }
    EXPECT_EQ(sim.stop(), 0);
}

// ---- Faults -----------------------------------------------------------------------

struct TcpFaultCase {
    const char *name;
    std::vector<std::string> options;
    Bytes reply;         // all that comes back to the Howdy transfer (transaction id 5)
    bool ends = false;   // the simulator ends the connection instead
    bool logged = true;  // the request reached the device
};

// The status word's reply, unit and PDU.
const Bytes kStatusPdu = {1, 23, 2, 0xF0, 0x0F};

const TcpFaultCase kTcpFaults[] = {
    {"None", {}, mbap(5, kStatusPdu)},
    {"Silent", {"--fault", "silent"}, {}},
    {"Delay", {"--fault", "delay", "--delay", "200"}, mbap(5, kStatusPdu)},
    {"Trickle", {"--fault", "trickle", "--delay", "5"}, mbap(5, kStatusPdu)},
    {"Exception", {"--fault", "exception", "--code", "6"}, mbap(5, {1, 0x97, 6})},
    {"OtherSlave", {"--fault", "other-slave"}, mbap(5, {2, 23, 2, 0xF0, 0x0F})},
    {"WrongFunction", {"--fault", "wrong-function"}, mbap(5, {1, 3, 2, 0xF0, 0x0F})},
    // The MBAP length fits what the fault left.
    {"CountSmall", {"--fault", "count-small"}, mbap(5, {1, 23, 0})},
    {"CountLarge", {"--fault", "count-large"}, mbap(5, {1, 23, 4, 0xF0, 0x0F, 0, 0})},
    {"CountFF", {"--fault", "count-ff"}, mbap(5, {1, 23, 0xFF, 0xF0, 0x0F})},
    // The header, unit, function and count; the rest never comes.
    {"Truncate", {"--fault", "truncate"}, {0, 5, 0, 0, 0, 5, 1, 23, 2}},
    {"Accept", {"--accept", "3"}, mbap(5, {1, 23, 2, 0xF0, 3})},
    {"HangupDuring", {"--fault", "hangup-during"}, {}, true},
    {"HangupBefore", {"--fault", "hangup-before"}, {}, true, false},
};

using TcpFault = testing::TestWithParam<TcpFaultCase>;

TEST_P(TcpFault, StrikesTheReplyOrTheConnection)
{
    const TcpFaultCase &c = GetParam();
    SimProcess sim(SimProcess::tcp(c.options));
    TcpLine line(sim.device());
    ASSERT_TRUE(line.ok());
    Bytes request = transferRequest(0, kHowdy + "\r");
    line.send(mbap(5, withoutCrc(request)));
    if (c.ends) {
        EXPECT_TRUE(line.endedWithin(5000));
    } else {
        EXPECT_EQ(hex(line.receive(c.reply.size(), 5000)), hex(c.reply));
        EXPECT_EQ(hex(line.receive(1, 200)), "") << "more than the reply";
    }
    if (c.logged) {
        EXPECT_TRUE(sim.waitFor(" #1 slave 1 fc 23"));
        EXPECT_EQ(sim.frames(), std::vector<std::string>{hex(request)});
    } else {
        EXPECT_TRUE(sim.waitFor(" [fault hangup-before] connection closed once accepted\n"));
        EXPECT_EQ(sim.frames(), std::vector<std::string>{});
    }
    EXPECT_EQ(sim.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, TcpFault, testing::ValuesIn(kTcpFaults), CaseName());

// ---- What --tcp refuses -----------------------------------------------------------

struct TcpRefusalCase {
    const char *name;
    std::vector<std::string> args;
    std::string err;  // the first line of standard error; the usage follows
};

const std::string kLineOnly = " means something on a serial line only, not with --tcp\n";

const TcpRefusalCase kTcpRefusals[] = {
    {"Device", {"--tcp", "0", "/dev/null"}, "quelt-sim: a DEVICE" + kLineOnly},
    {"Link", {"--tcp", "0", "--link", "/tmp/x"}, "quelt-sim: --link" + kLineOnly},
    {"Pace", {"--pace", "--tcp", "0"}, "quelt-sim: --pace" + kLineOnly},
    {"FrameGap", {"--tcp", "0", "--frame-gap", "5"}, "quelt-sim: --frame-gap" + kLineOnly},
    // No CRC and no noise on a TCP stream.
    {"BadCrc", {"--tcp", "0", "--fault", "bad-crc"}, "quelt-sim: the fault bad-crc" + kLineOnly},
    {"Flip", {"--tcp", "0", "--fault", "flip"}, "quelt-sim: the fault flip" + kLineOnly},
    {"Garbage", {"--tcp", "0", "--fault", "garbage"}, "quelt-sim: the fault garbage" + kLineOnly},
    // Ports and hosts that are no endpoint.
    {"PortTooLarge", {"--tcp", "65536"}, "quelt-sim: bad option --tcp 65536\n"},
    {"PortNotANumber", {"--tcp", "localhost:http"}, "quelt-sim: bad option --tcp localhost:http\n"},
    {"NoPort", {"--tcp", "localhost:"}, "quelt-sim: bad option --tcp localhost:\n"},
    {"NoHost", {"--tcp", ":0"}, "quelt-sim: bad option --tcp :0\n"},
    {"Ipv6WithoutBrackets", {"--tcp", "::1:0"}, "quelt-sim: bad option --tcp ::1:0\n"},
    {"Ipv6WithoutPort", {"--tcp", "[::1]"}, "quelt-sim: bad option --tcp [::1]\n"},
};

using TcpRefusal = testing::TestWithParam<TcpRefusalCase>;

TEST_P(TcpRefusal, ExitsWithTheUsage)
{
    const TcpRefusalCase &c = GetParam();
    std::vector<std::string> argv{kQueltSimBin};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = runProgram(argv, 10);
    RunResult help = runProgram({kQueltSimBin, "--help"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err + help.out);
}

INSTANTIATE_TEST_SUITE_P(Options, TcpRefusal, testing::ValuesIn(kTcpRefusals), CaseName());

// A port another simulator listens on is not shared.
TEST(TcpListen, APortInUseFailsTheStart)
{
    SimProcess first(SimProcess::tcp());
    std::string port = hostPort(first.device()).port;
    RunResult r = runProgram({kQueltSimBin, "--tcp", "127.0.0.1:" + port}, 10);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "quelt-sim: cannot listen on 127.0.0.1:" + port + ": Address already in use\n");
    EXPECT_EQ(first.stop(), 0);
}

}  // namespace quelt_test
