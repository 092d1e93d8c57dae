// SPDX-License-Identifier: MIT
// Between the POSIX system files: the line over the network is a stream,
// made in network-posix.cpp and put back and closed with the run's line in
// system-posix.cpp.
#pragma once

// Keeps fd as the run's line (-1: none) and pid as the relay that serves it
// (-1: none): whatever ends the run closes fd, then waits for the relay.
void posixKeepStream(int fd, int pid);

// Closes the stream kept and waits for its relay, with the endings held off.
void posixEndStream(void);
