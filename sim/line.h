// SPDX-License-Identifier: MIT
// The line the simulator serves on: a pseudo-terminal of its own (kept up
// between clients by a slave end it holds open) or a given serial device,
// the link that names it, and the hang-ups faults call for.
#pragma once

#include "fd.h"

#include <modbus/modbus.h>

#include <memory>
#include <string>

class Line
{
  public:
    Line() = default;
    ~Line();
    Line(const Line &) = delete;
    Line &operator=(const Line &) = delete;

    // Opens the serial device, or with an empty name a pseudo-terminal of
    // our own; prints why not on failure.
    bool open(const std::string &device);
    // Puts a symbolic link to the line at path; unlink() or the end of the
    // line removes it.
    bool link(const std::string &path);
    void unlink();

    const std::string &path() const { return path_; }
    modbus_t *modbus() const { return ctx_.get(); }
    int fd() const { return modbus_get_socket(ctx_.get()); }
    // Readable when a client opens the pseudo-terminal; -1 on a serial port.
    int openEvents() const { return inotify_.get(); }

    // Why a device at 19200 8N2 would not hear what the client now sends,
    // or empty if it would. On our own pseudo-terminal the master sees the
    // settings the client gave its end; on a serial port the UART garbles
    // such frames itself, and nothing is checked.
    std::string unheard() const;

    // Hangs the line up under the client that has it open now.
    void hangUp();

    // hangup-before: the nth client to open the line (0: every client)
    // finds it hung up before its request gets out.
    void hangUpBefore(int client);
    // A client's request was served: the next client is the one to watch.
    void requestServed();
    // Takes in the clients' opens, at time t.
    void watchOpens(double t);
    // Milliseconds until a hang-up is due, -1 when none is.
    int msToHangup(double t) const;
    bool hangupDue(double t) const { return hangupAt_ != 0 && t >= hangupAt_; }
    // The due hang-up.
    void hangUpHeld();

  private:
    struct ModbusFree {
        void operator()(modbus_t *ctx) const { modbus_free(ctx); }
    };

    bool openPty();
    bool reopenHeldSlave();
    int takeOpens();
    void holdForNextClient();

    std::unique_ptr<modbus_t, ModbusFree> ctx_;
    bool serial_ = false;
    Fd lock_;       // holds a serial device's flock while we serve it
    Fd master_;     // pseudo-terminal master; a serial port belongs to ctx_
    Fd heldSlave_;  // keeps the pseudo-terminal up between clients
    Fd inotify_;
    std::string path_;  // device served on
    std::string link_;

    int strikeClient_ = -1;    // hangup-before's client, 0: every one, -1: none
    bool holdOutput_ = false;  // output to the slave is stopped until an open
    double hangupAt_ = 0;      // when the held line is hung up, 0: not due
    long opens_ = 0;           // clients that opened the pseudo-terminal
    bool closed_ = true;       // the last open or close event was a close
};
