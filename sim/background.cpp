// SPDX-License-Identifier: MIT
// Serving in the background: fork, leave the session, and tell the caller
// through a pipe once the child serves, so that a script can use the line
// as soon as the command returns.

#include "background.h"

#include "fd.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace
{

// The caller's side: wait for the child's word, or for its end.
[[noreturn]] void awaitChild(pid_t pid, Fd ready, const std::string &device)
{
    char c = 0;
    ssize_t n;
    while ((n = ::read(ready.get(), &c, 1)) < 0 && errno == EINTR) {
    }
    if (n == 1) {
        std::printf("%s %ld\n", device.c_str(), static_cast<long>(pid));
        std::fflush(stdout);
        _exit(0);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    _exit(WIFEXITED(status) && WEXITSTATUS(status) != 0 ? WEXITSTATUS(status) : 1);
}

}  // namespace

bool detach(const std::string &device, const std::string &output)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "quelt-sim: out of resources\n");
        return false;
    }
    Fd readEnd(fds[0]);
    Fd ready(fds[1]);
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        std::fprintf(stderr, "quelt-sim: cannot fork: %s\n", std::strerror(errno));
        return false;
    }
    if (pid > 0) {
        ready.reset();
        awaitChild(pid, std::move(readEnd), device);
    }
    readEnd.reset();
    setsid();
    // Until they are redirected, errors still reach the caller.
    Fd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const char *out = output.empty() ? "/dev/null" : output.c_str();
    Fd console(::open(out, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
    if (!in || !console) {
        std::fprintf(stderr, "quelt-sim: cannot open output %s: %s\n", out, std::strerror(errno));
        return false;
    }
    if (dup2(in.get(), 0) < 0 || dup2(console.get(), 1) < 0 || dup2(console.get(), 2) < 0) {
        std::fprintf(stderr, "quelt-sim: cannot redirect output: %s\n", std::strerror(errno));
        return false;
    }
    return ::write(ready.get(), "", 1) == 1;
}
