// SPDX-License-Identifier: MIT
// rfc2217://'s telnet side in process (src/telnet.cpp): what a server's
// bytes leave as the line's data, the answers quelt owes the server, the
// COM port replies it keeps; and the bytes quelt sends.

#include "telnet.h"

#include "cases.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <string>

namespace quelt_test
{

constexpr uint8_t IAC = TELNET_IAC, WILL = TELNET_WILL, WONT = TELNET_WONT, DO = TELNET_DO,
                  DONT = TELNET_DONT, SB = TELNET_SB, SE = TELNET_SE, COM = TELNET_COM_PORT,
                  BIN = TELNET_BINARY;

struct ReceiveCase {
    const char *name;
    Bytes prelude;  // bytes taken first, their output dropped
    Bytes in;
    Bytes data;
    Bytes reply;
};

using Receive = testing::TestWithParam<ReceiveCase>;

const ReceiveCase kReceives[] = {
    // Plain bytes are the line's; a doubled 0xFF is one 0xFF.
    {"Data", {}, {0x01, 0x17, IAC, IAC, 0x02}, {0x01, 0x17, 0xFF, 0x02}, {}},
    // ser2net's opening: ECHO and SUPPRESS-GO-AHEAD refused both ways,
    // BINARY and COM-PORT-OPTION agreed without a word, as quelt asked
    // for them first.
    {"Ser2netOpening",
     {},
     {IAC, WILL, 3, IAC, DO, 3, IAC, WILL, 1, IAC, DONT, 1, IAC, DO, BIN, IAC, WILL, BIN, IAC, DO, COM},
     {},
     {IAC, DONT, 3, IAC, WONT, 3, IAC, DONT, 1}},
    // An agreement asked for twice is not answered twice.
    {"AgreedOnce", {IAC, DO, COM}, {IAC, DO, COM, IAC, WILL, BIN, IAC, WILL, BIN}, {}, {}},
    // An agreement undone is acknowledged once; a refusal of what is off
    // is not answered.
    {"UndoneAcknowledged",
     {IAC, DO, BIN, IAC, WILL, BIN},
     {IAC, DONT, BIN, IAC, WONT, BIN, IAC, WONT, 5},
     {},
     {IAC, WONT, BIN, IAC, DONT, BIN}},
    // Commands without an option carry nothing for the line.
    {"OtherCommands", {}, {'a', IAC, 241, 'b', IAC, 249, IAC, SE}, {'a', 'b'}, {}},
    // A subnegotiation split anywhere, and one too long to keep, leave the
    // data around them whole.
    {"LongSubnegotiation",
     {},
     {'x', IAC, SB, 24, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, IAC, SE, 'y'},
     {'x', 'y'},
     {}},
    {"SplitSubnegotiation", {IAC, SB, COM, 101, 0}, {0, 0x4B, 0, IAC, SE, 'z'}, {'z'}, {}},
};

TEST_P(Receive, SplitsDataFromAnswers)
{
    const ReceiveCase &c = GetParam();
    Telnet t;
    uint8_t opening[16];
    telnetStart(&t, opening);
    Bytes data(c.prelude.size() + c.in.size() + 1);
    Bytes reply(3 * data.size());
    size_t dataLength = 0;
    size_t replyLength = 0;
    telnetReceive(&t, c.prelude.data(), c.prelude.size(), data.data(), &dataLength, reply.data(),
                  &replyLength);
    telnetReceive(&t, c.in.data(), c.in.size(), data.data(), &dataLength, reply.data(), &replyLength);
    EXPECT_EQ(hex(Bytes(data.begin(), data.begin() + static_cast<long>(dataLength))), hex(c.data));
    EXPECT_EQ(hex(Bytes(reply.begin(), reply.begin() + static_cast<long>(replyLength))), hex(c.reply));
}

INSTANTIATE_TEST_SUITE_P(Servers, Receive, testing::ValuesIn(kReceives), CaseName());

// The five replies are kept with their values, 0xFF bytes among them
// doubled by the server; a malformed one is not taken.
TEST(ComPort, RepliesAreKeptWithTheirValues)
{
    Telnet t;
    uint8_t opening[16];
    telnetStart(&t, opening);
    const Bytes in{IAC, SB, COM, 101, 0, 0x01, IAC, IAC, 0x00, IAC, SE,  // 130816 baud
                   IAC, SB, COM, 102, 7, IAC,  SE,                       // 7 data bits
                   IAC, SB, COM, 103, 3, IAC,  SE,                       // even parity
                   IAC, SB, COM, 104, 1, 2,    IAC, SE,                  // too long: not taken
                   IAC, SB, COM, 105, 1, IAC,  SE};                      // no flow control
    Bytes data(in.size());
    Bytes reply(3 * in.size());
    size_t dataLength = 0;
    size_t replyLength = 0;
    telnetReceive(&t, in.data(), in.size(), data.data(), &dataLength, reply.data(), &replyLength);
    EXPECT_EQ(dataLength, 0u);
    EXPECT_EQ(t.replied, (1u << COM_SET_BAUDRATE) | (1u << COM_SET_DATASIZE) | (1u << COM_SET_PARITY) |
                             (1u << COM_SET_CONTROL));
    EXPECT_EQ(t.value[COM_SET_BAUDRATE], 0x0001FF00u);
    EXPECT_EQ(t.value[COM_SET_DATASIZE], 7u);
    EXPECT_EQ(t.value[COM_SET_PARITY], 3u);
    EXPECT_EQ(t.value[COM_SET_CONTROL], 1u);
}

TEST(ComPort, RefusalIsKept)
{
    Telnet t;
    uint8_t opening[16];
    EXPECT_EQ(hex(Bytes(opening, opening + telnetStart(&t, opening))),
              hex({IAC, WILL, BIN, IAC, DO, BIN, IAC, WILL, COM}));
    const Bytes in{IAC, DONT, COM};
    uint8_t data[4];
    uint8_t reply[12];
    size_t dataLength = 0;
    size_t replyLength = 0;
    telnetReceive(&t, in.data(), in.size(), data, &dataLength, reply, &replyLength);
    EXPECT_TRUE(t.comPortRefused);
    EXPECT_EQ(replyLength, 0u);
}

// Commands carry their values high byte first, 0xFF doubled inside.
TEST(ComPort, CommandsAreEscaped)
{
    uint8_t out[16];
    EXPECT_EQ(hex(Bytes(out, out + telnetComPort(COM_SET_BAUDRATE, 19200, out))),
              hex({IAC, SB, COM, 1, 0, 0, 0x4B, 0x00, IAC, SE}));
    EXPECT_EQ(hex(Bytes(out, out + telnetComPort(COM_SET_BAUDRATE, 0xFF00FFFF, out))),
              hex({IAC, SB, COM, 1, IAC, IAC, 0, IAC, IAC, IAC, IAC, IAC, SE}));
    EXPECT_EQ(hex(Bytes(out, out + telnetComPort(COM_SET_STOPSIZE, COM_STOPSIZE_2, out))),
              hex({IAC, SB, COM, 4, 2, IAC, SE}));
}

TEST(Escape, DoublesEvery0xFF)
{
    const Bytes in{0xFF, 0x01, 0xFF, 0xFF};
    uint8_t out[8];
    EXPECT_EQ(hex(Bytes(out, out + telnetEscape(in.data(), in.size(), out))),
              hex({0xFF, 0xFF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}));
}

}  // namespace quelt_test
