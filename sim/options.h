// SPDX-License-Identifier: MIT
// The command line: what the simulator is asked to do, and the kinds of
// fault it can be told to commit.
#pragma once

#include <modbus/modbus.h>

#include <string>

// Adding a kind: a name here, a row in kFaultKinds (options.cpp), and its
// effect in faults.cpp, wire.cpp or line.cpp.
enum class Fault {
    None,
    Silent,
    Delay,
    BadCrc,
    Flip,
    Exception,
    OtherSlave,
    WrongFunction,
    CountSmall,
    CountLarge,
    CountFF,
    Truncate,
    Garbage,
    Trickle,
    HangupBefore,
    HangupDuring,
};

const char *faultName(Fault fault);

struct Options {
    std::string device;  // empty: serve on a pseudo-terminal of our own
    bool tcp = false;    // --tcp: serve Modbus TCP instead of a line
    std::string tcpHost = "127.0.0.1";
    std::string tcpPort;  // 0: any free port
    std::string link;
    std::string log;
    std::string output;  // with --background: where the console lines go
    int queue = 255;
    double drainRate = -1;  // bytes per second; negative: empty between requests
    Fault fault = Fault::None;
    int faultOn = 0;  // 0: every request
    int delayMs = 100;
    int code = MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE;
    int accept = -1;        // forced accepted count, -1: the real one
    double frameGapMs = 0;  // silence that ends a frame; 0: the line's default
    bool pace = false;
    bool background = false;
};

// The help text, built from the option list and the fault kinds.
std::string usage();

// False on a bad command line (the caller prints the usage); -h and --help
// print the usage and exit 0.
bool parseOptions(int argc, char **argv, Options &opt);
