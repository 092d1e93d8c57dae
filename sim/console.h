// SPDX-License-Identifier: MIT
// What the simulator tells: a timestamped line per request and per text an
// instrument port receives, notes on faults, the summary, and the log of
// request frames.
#pragma once

#include "device.h"
#include "options.h"

#include <cstdint>
#include <cstdio>
#include <string>

struct Counts {
    long requests = 0;
    long faulted = 0;
    long rejected = 0;     // frames that could not be taken in
    long otherSlaves = 0;  // frames for other slaves
};

// Wall-clock time of day with milliseconds.
std::string stamp();

// The bytes as a C string literal's inside: printable ASCII as it is,
// \r \n \t \" \\ and \xHH for the rest.
std::string escaped(const uint8_t *bytes, int n);

// Request number `request`, q its frame; fault: the fault committed on it,
// Fault::None if none was.
void printRequest(long request, const uint8_t *q, int len, const Transfer &t, Fault fault);
void printRejected(const std::string &why);
void printOtherSlave(int slave, int fc);
// Over Modbus TCP: the gateway answers for the missing slave.
void printNoSuchUnit(int slave, int fc);
void printDelayedReply(int delayMs);
void printHangupBefore();
void printConnectionClosedBefore();
// A connection accepted and closed at once: all `most` are in use.
void printConnectionRefused(const std::string &peer, int most);
void printSummary(const Counts &counts, const Device &device);

// Appends the frame in hex, one line a frame; nothing without a log.
void logFrame(FILE *log, const uint8_t *q, int len);
