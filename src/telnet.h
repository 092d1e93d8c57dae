// SPDX-License-Identifier: MIT
// The telnet side of an rfc2217:// line, without any I/O: bytes from the
// server split into the line's data and the answers the server is owed,
// its COM port replies kept; the line's data escaped for the server; the
// COM port commands built. Fixed-size state, no heap, the same on every
// system.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define TELNET_IAC 255
#define TELNET_DONT 254
#define TELNET_DO 253
#define TELNET_WONT 252
#define TELNET_WILL 251
#define TELNET_SB 250
#define TELNET_SE 240
#define TELNET_BINARY 0
#define TELNET_COM_PORT 44

// The COM port commands quelt sends; the server's reply to each is its
// code + 100.
#define COM_SET_BAUDRATE 1
#define COM_SET_DATASIZE 2
#define COM_SET_PARITY 3
#define COM_SET_STOPSIZE 4
#define COM_SET_CONTROL 5
#define COM_REPLY 100
// The parity and flow control values quelt sets.
#define COM_PARITY_NONE 1
#define COM_STOPSIZE_2 2
#define COM_CONTROL_NONE 1

// How far an option of ours, or of the server's, has got.
enum TelnetOption { optionOff, optionAsked, optionOn };

struct Telnet {
    int state;           // where in a command the last byte left the parser
    uint8_t verb;        // WILL, WONT, DO or DONT, awaiting its option
    uint8_t sb[8];       // a subnegotiation's bytes after its option
    size_t sbLength;     // how many came; more than sb holds are counted, not kept
    uint8_t sbOption;    // the option a subnegotiation is about
    int weBinary;        // BINARY, sending
    int theyBinary;      // BINARY, receiving
    int weComPort;       // COM-PORT-OPTION
    int comPortRefused;  // the server will not serve it
    unsigned replied;    // bit n: a reply to COM port command n came
    uint32_t value[6];   // the last value replied to command n
};

// Readies t and writes the opening requests to out (at least 9 bytes):
// WILL BINARY, DO BINARY, WILL COM-PORT-OPTION. Returns their length.
size_t telnetStart(struct Telnet *t, uint8_t *out);

// Takes n bytes from the server. The line's data goes to data (room for n
// bytes), the answers owed to the server to reply (room for 3 n bytes);
// their lengths are returned in *dataLength and *replyLength.
void telnetReceive(struct Telnet *t, const uint8_t *in, size_t n, uint8_t *data, size_t *dataLength,
                   uint8_t *reply, size_t *replyLength);

// The line's data for the server, each 0xFF doubled: out has room for 2 n
// bytes. Returns the length.
size_t telnetEscape(const uint8_t *in, size_t n, uint8_t *out);

// A COM port command with its value (four bytes for the baud rate, one for
// the others), 0 asking for the setting in use: out has room for 16 bytes.
// Returns the length.
size_t telnetComPort(uint8_t command, uint32_t value, uint8_t *out);
