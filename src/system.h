// SPDX-License-Identifier: MIT
// What the run needs from the operating system, and what differs between
// systems: one file per system behind these functions (system-posix.cpp,
// system-win32.cpp), so that quelt.cpp reads the same on each.
#pragma once

// The exit status of a failed run. A POSIX shell sees -1 as 255; Windows
// hands -1 on as it is, which a batch file's "if errorlevel 1" misses.
extern const int runFailed;

// Readies the process before anything is opened or written: a closed
// standard descriptor is covered so that the device cannot take its number,
// standard output is buffered so that no whole line of the trace is lost
// when the run is cut short, the signals are set, and the arguments become
// the bytes to send. Returns 0, or -1 with errno set.
int systemStart(int *argc, char ***argv);

// The name the library is to open for the device the user named.
const char *systemDeviceName(const char *device);

// Takes the line for this run alone, waiting at most waitSeconds for
// another user to let it go, and keeps its settings as found. Returns 0
// (also for a device that takes no lock), -1 when the device cannot be
// opened (the library's own open then fails and reports), -2 when the line
// stayed busy. A signal that ends the run meanwhile ends it at once.
int systemHoldLine(const char *device, int waitSeconds);

// From now on the run ends within seconds: then the deadline's line goes
// to standard error, the line is put back as it was found, and the run
// fails. A signal that ends the run puts the line back too.
void systemArmDeadline(int seconds);

// The request is about to go out. Until then the deadline's line says that
// nothing was sent, so that a script knows the device was never asked;
// from then on it says that no answer came, as the device may have it.
void systemSending(void);

// Puts the line back as it was found and lets the next run have it.
void systemReleaseLine(void);

// Why modbus_connect failed, as an errno value.
int systemConnectError(void);

// The text for an errno or libmodbus error number, worded the same on every
// system.
const char *systemErrorText(int err);

// Why a write to standard output failed, from the errno it left; EPIPE for
// a reader that went away.
int systemWriteError(int err);

// Asks standard output why it failed when no write of ours could tell
// (the library's trace failed, and its errno is long gone); 0 if unknown.
int systemOutputCause(void);

// ---- The line over the network --------------------------------------------

// Whether socket:// and rfc2217:// are served on this system.
extern const int systemStreamForms;

// Looks host up for a TCP connection to port. Returns 0, or -1 with the
// resolver's reason in systemLookUpText().
int systemLookUp(const char *host, const char *port);
const char *systemLookUpText(void);

// Why the library's TCP connect failed, as an errno value.
int systemStreamError(void);

// Takes the turn at host:port among the runs on this host, waiting at most
// waitSeconds, as systemHoldLine does for a device: 0, or -2 when another
// run kept it. A turn that cannot be taken (no place for its lock) is no
// turn: 0.
int systemHoldEndpoint(const char *host, const char *port, int waitSeconds);

// Connects a TCP stream to host:port, trying each address of the name in
// turn, and keeps it as the run's line, closed by systemReleaseLine.
// Returns its descriptor, -1 with errno set, or -3 when the name does not
// resolve (systemLookUpText).
int systemConnectStream(const char *host, const char *port);

// Connects to an RFC 2217 server at host:port, keeps the line settings it
// finds and sets the line to 19200 8N2 without flow control; the found
// settings go back when the run ends, however it ends. A server that
// refuses the connection as busy is tried again for up to waitSeconds;
// each attempt connects and negotiates within a deadline of
// deadlineSeconds. Returns the descriptor the library is to use, -1 with
// errno set, -2 when the server stayed busy, -3 when the name does not
// resolve.
int systemConnectRfc2217(const char *host, const char *port, int waitSeconds, int deadlineSeconds);

// Discards the input waiting on the stream; returns how many bytes.
int systemDrainStream(int fd);
