// SPDX-License-Identifier: MIT
// Serving in the background (--background), for scripts: the command
// returns once the simulator serves, telling where and under which process.
#pragma once

#include <string>

// Forks. The calling process waits until the child is detached, prints
// "DEVICE PID" and exits 0; if the child fails first, it exits with the
// child's status. Returns in the child alone: true once it has left the
// session, with standard input from /dev/null and its console lines
// appended to output (discarded if empty); false, having said why, if not.
bool detach(const std::string &device, const std::string &output);
