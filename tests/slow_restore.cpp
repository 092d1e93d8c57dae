// SPDX-License-Identifier: MIT
// Preloaded into quelt by line_test: each tcsetattr after a process's first
// (its set-up of the line), so each one that puts the line back, takes half
// a second; and each call is marked in the file that QUELT_MARKS names, as
// "PID begin" and "PID end" lines written at once, so that the test sees
// what a run did to the line while another waited for it.

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace
{

void mark(const char *what)
{
    const char *path = getenv("QUELT_MARKS");
    if (path == nullptr) {
        return;
    }
    char line[64];
    int n = snprintf(line, sizeof line, "%d %s\n", static_cast<int>(getpid()), what);
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        if (write(fd, line, static_cast<size_t>(n)) != n) {
            perror("slow_restore");
        }
        close(fd);
    }
}

}  // namespace

extern "C" int tcsetattr(int fd, int action, const struct termios *t)
{
    using Real = int (*)(int, int, const struct termios *);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "tcsetattr"));
    static int calls = 0;
    mark("begin");
    if (calls++ > 0) {
        timespec half{0, 500000000};
        nanosleep(&half, nullptr);
    }
    int rc = real(fd, action, t);
    mark("end");
    return rc;
}
