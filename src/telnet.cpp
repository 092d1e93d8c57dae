// SPDX-License-Identifier: MIT
// Telnet (RFC 854, 855) as far as a COM port client needs it: BINARY both
// ways (RFC 856) and the COM port control option (RFC 2217); every other
// option the server offers or asks for is refused.

#include "telnet.h"

#include <string.h>

// Where the parser stands.
enum {
    inData,          // the line's data
    afterIac,        // IAC: a command follows
    awaitOption,     // WILL, WONT, DO or DONT: its option follows
    awaitSubOption,  // SB: the option it is about follows
    inSub,           // a subnegotiation's bytes
    inSubAfterIac    // IAC inside a subnegotiation: IAC (a data byte) or SE
};

size_t telnetStart(struct Telnet *t, uint8_t *out)
{
    static const uint8_t opening[] = {TELNET_IAC,    TELNET_WILL, TELNET_BINARY, TELNET_IAC,     TELNET_DO,
                                      TELNET_BINARY, TELNET_IAC,  TELNET_WILL,   TELNET_COM_PORT};

    memset(t, 0, sizeof *t);
    t->state = inData;
    t->weBinary = optionAsked;
    t->theyBinary = optionAsked;
    t->weComPort = optionAsked;
    memcpy(out, opening, sizeof opening);
    return sizeof opening;
}

static size_t answer(uint8_t verb, uint8_t option, uint8_t *reply)
{
    reply[0] = TELNET_IAC;
    reply[1] = verb;
    reply[2] = option;
    return 3;
}

// An option of ours (the server says DO or DONT): what was asked for is
// agreed without an answer, an agreement undone is acknowledged; every
// other option is refused.
static size_t ourOption(struct Telnet *t, uint8_t verb, uint8_t option, uint8_t *reply)
{
    int *state = option == TELNET_BINARY ? &t->weBinary : option == TELNET_COM_PORT ? &t->weComPort : NULL;
    int was;

    if (state == NULL) {
        return verb == TELNET_DO ? answer(TELNET_WONT, option, reply) : 0;
    }
    was = *state;
    if (verb == TELNET_DO) {
        *state = optionOn;
        return was == optionOff ? answer(TELNET_WILL, option, reply) : 0;
    }
    *state = optionOff;
    if (option == TELNET_COM_PORT) {
        t->comPortRefused = 1;
    }
    return was == optionOn ? answer(TELNET_WONT, option, reply) : 0;
}

// An option of the server's (it says WILL or WONT): only BINARY is taken.
static size_t theirOption(struct Telnet *t, uint8_t verb, uint8_t option, uint8_t *reply)
{
    int was = t->theyBinary;

    if (option != TELNET_BINARY) {
        return verb == TELNET_WILL ? answer(TELNET_DONT, option, reply) : 0;
    }
    if (verb == TELNET_WILL) {
        t->theyBinary = optionOn;
        return was == optionOff ? answer(TELNET_DO, option, reply) : 0;
    }
    t->theyBinary = optionOff;
    return was == optionOn ? answer(TELNET_DONT, option, reply) : 0;
}

// A COM port reply: its code, then the value, four bytes (high first) for
// the baud rate, one for the others. Anything else the server tells (line
// and modem state, flow control) is not needed.
static void subnegotiation(struct Telnet *t)
{
    int command;

    if (t->sbOption != TELNET_COM_PORT || t->sbLength < 2 || t->sb[0] <= COM_REPLY ||
        t->sb[0] > COM_REPLY + COM_SET_CONTROL) {
        return;
    }
    command = t->sb[0] - COM_REPLY;
    if (command == COM_SET_BAUDRATE) {
        if (t->sbLength != 5) {
            return;
        }
        t->value[command] =
            (uint32_t)t->sb[1] << 24 | (uint32_t)t->sb[2] << 16 | (uint32_t)t->sb[3] << 8 | t->sb[4];
    } else {
        if (t->sbLength != 2) {
            return;
        }
        t->value[command] = t->sb[1];
    }
    t->replied |= 1u << command;
}

static void subByte(struct Telnet *t, uint8_t b)
{
    if (t->sbLength < sizeof t->sb) {
        t->sb[t->sbLength] = b;
    }
    if (t->sbLength <= sizeof t->sb) {
        t->sbLength++;
    }
}

void telnetReceive(struct Telnet *t, const uint8_t *in, size_t n, uint8_t *data, size_t *dataLength,
                   uint8_t *reply, size_t *replyLength)
{
    size_t d = 0;
    size_t r = 0;
    size_t i;

    for (i = 0; i < n; i++) {
        uint8_t b = in[i];

        switch (t->state) {
        case inData:
            if (b == TELNET_IAC) {
                t->state = afterIac;
            } else {
                data[d++] = b;
            }
            break;
        case afterIac:
            t->state = inData;
            if (b == TELNET_IAC) {
                data[d++] = b;
            } else if (b >= TELNET_WILL) {
                t->verb = b;
                t->state = awaitOption;
            } else if (b == TELNET_SB) {
                t->state = awaitSubOption;
            }
            // Other commands (NOP, GA, AYT, a stray SE) carry nothing for the line.
            break;
        case awaitOption:
            t->state = inData;
            if (t->verb == TELNET_DO || t->verb == TELNET_DONT) {
                r += ourOption(t, t->verb, b, reply + r);
            } else {
                r += theirOption(t, t->verb, b, reply + r);
            }
            break;
        case awaitSubOption:
            t->sbOption = b;
            t->sbLength = 0;
            t->state = inSub;
            break;
        case inSub:
            if (b == TELNET_IAC) {
                t->state = inSubAfterIac;
            } else {
                subByte(t, b);
            }
            break;
        case inSubAfterIac:
            if (b == TELNET_SE) {
                subnegotiation(t);
                t->state = inData;
            } else if (b == TELNET_IAC) {
                subByte(t, b);
                t->state = inSub;
            } else {
                // A command inside a subnegotiation ends it unread.
                t->state = inData;
            }
            break;
        }
    }
    *dataLength = d;
    *replyLength = r;
}

size_t telnetEscape(const uint8_t *in, size_t n, uint8_t *out)
{
    size_t o = 0;
    size_t i;

    for (i = 0; i < n; i++) {
        out[o++] = in[i];
        if (in[i] == TELNET_IAC) {
            out[o++] = TELNET_IAC;
        }
    }
    return o;
}

size_t telnetComPort(uint8_t command, uint32_t value, uint8_t *out)
{
    uint8_t bytes[4];
    size_t count = 0;
    size_t o = 0;

    if (command == COM_SET_BAUDRATE) {
        bytes[count++] = (uint8_t)(value >> 24);
        bytes[count++] = (uint8_t)(value >> 16);
        bytes[count++] = (uint8_t)(value >> 8);
    }
    bytes[count++] = (uint8_t)value;
    out[o++] = TELNET_IAC;
    out[o++] = TELNET_SB;
    out[o++] = TELNET_COM_PORT;
    out[o++] = command;
    o += telnetEscape(bytes, count, out + o);
    out[o++] = TELNET_IAC;
    out[o++] = TELNET_SE;
    return o;
}
