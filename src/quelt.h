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
