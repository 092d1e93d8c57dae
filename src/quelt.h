// SPDX-License-Identifier: MIT
// quelt's functions below main, declared for the tests that call them
// directly; the program itself stays one source file.
#pragma once

#include <modbus/modbus.h>
#include <stdint.h>

// The selected instrument port's write block and status register.
extern uint16_t regWR;
extern uint16_t regRD;

void byteSwap16(unsigned char *p);
int queltBlock(const char *message, uint16_t *block);
int queltData(modbus_t *ctx, const char *message);

// What the port argument names: a device, or the line reached over the
// network in one of three forms.
enum PortKind { portDevice, portTcp, portSocket, portRfc2217 };

// A DNS name is at most 253 bytes; an IPv6 address with a zone fits too.
#define PORT_HOST_MAX 256

struct PortForm {
    int kind;
    char host[PORT_HOST_MAX];  // as it is looked up: an IPv6 address without its brackets
    int bracketed;             // the host was written in brackets
    char port[6];              // decimal, 1 to 65535
};

// Reads the port argument. Returns 0, or -1 after printing why the argument
// names no endpoint.
int queltPortForm(const char *arg, struct PortForm *form);
