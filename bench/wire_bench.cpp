// SPDX-License-Identifier: MIT
// How long one line takes to reach an instrument port: quelt's single
// function-23 exchange, dynamically linked and (given with --static) the
// static release build, against the least libmodbus client that makes the
// same exchange (least_client.cpp), the two requests a general Modbus master
// needs (mbpoll: write the transfer block with function 16, read the status
// with function 3), and the wire's own limit at 19200 baud 8N2 plus a process
// start. Runs on the simulator's emulated line timing (--pace) and on a bare
// pseudo-terminal, interleaved, and prints medians and spreads. Then the
// peak memory of each client and the cost of one quelt run: instructions and
// heap allocations. Given another quelt binary as its argument (an earlier
// build), it times that one too, interleaved, so that a change's cost is
// measured in one run.

#include "../tests/harness.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace
{

constexpr double kChar = 11.0 / 19200.0;  // seconds a character takes on the wire
const char *const kMbpoll = "/usr/bin/mbpoll";

struct Text {
    const char *name;
    std::string text;
};

struct Stats {
    double median, q1, q3;
};

Stats stats(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    auto at = [&](double f) { return v[static_cast<size_t>(f * static_cast<double>(v.size() - 1) + 0.5)]; };
    return {at(0.5), at(0.25), at(0.75)};
}

int writeCount(const std::string &text)
{
    int n = static_cast<int>(text.size()) + 1;
    return (n + 1) / 2 + 1;
}

// quelt: the function-23 request, the silence that ends it, the reply.
double quelt_limit(const std::string &text)
{
    return (13 + 2 * writeCount(text) + 3.5 + 7) * kChar;
}

// Two requests: function 16 and its reply, function 3 and its reply.
double twoRequestLimit(const std::string &text)
{
    return (9 + 2 * writeCount(text) + 3.5 + 8 + 3.5 + 8 + 3.5 + 7) * kChar;
}

std::vector<std::string> registerValues(const std::string &text)
{
    std::string m = text + "\r";
    std::vector<std::string> values{std::to_string(m.size())};
    for (size_t i = 0; i < m.size(); i += 2) {
        unsigned hi = static_cast<unsigned char>(m[i]);
        unsigned lo = i + 1 < m.size() ? static_cast<unsigned char>(m[i + 1]) : 0;
        values.push_back(std::to_string((hi << 8) | lo));
    }
    return values;
}

std::vector<std::string> mbpoll(const std::string &device, const char *reference,
                                std::vector<std::string> tail)
{
    std::vector<std::string> argv{kMbpoll, "-m", "rtu", "-a", "1",  "-b", "19200", "-P",      "none", "-s",
                                  "2",     "-t", "4",   "-0", "-1", "-q", "-r",    reference, device};
    argv.insert(argv.end(), tail.begin(), tail.end());
    return argv;
}

void require(const RunResult &r, const char *what)
{
    if (r.status != 0) {
        std::fprintf(stderr, "%s failed (%d): %s%s\n", what, r.status, r.out.c_str(), r.err.c_str());
        std::exit(1);
    }
}

std::string firstMatch(const std::string &text, const std::string &key)
{
    size_t at = text.find(key);
    if (at == std::string::npos) {
        return "?";
    }
    size_t end = text.find('\n', at);
    return text.substr(at, end - at);
}

// One way of delivering a line: a program run once per delivery, or
// mbpoll's two requests (no program).
struct Way {
    const char *label;
    std::string program;
};

void printRow(const char *label, const Stats &paced, const Stats &bare)
{
    std::printf("    %-38s %7.2f [%.2f %.2f]  %7.2f [%.2f %.2f]\n", label, paced.median * 1e3, paced.q1 * 1e3,
                paced.q3 * 1e3, bare.median * 1e3, bare.q1 * 1e3, bare.q3 * 1e3);
}

void printRatio(const char *label, double paced, double bare)
{
    std::printf("    %-38s %7.3f                  %7.3f\n", label, paced, bare);
}

}  // namespace

// wire-bench [--static QUELT] [BASELINE]: --static names the static build.
int main(int argc, char **argv)
{
    std::string staticBin;
    if (argc > 2 && std::string(argv[1]) == "--static") {
        staticBin = argv[2];
        argc -= 2;
        argv += 2;
    }
    const char *baseline = argc > 1 ? argv[1] : nullptr;
    int runs = std::getenv("BENCH_RUNS") ? std::atoi(std::getenv("BENCH_RUNS")) : 25;
    const std::vector<Text> texts{{"sample line (14 bytes)", "Howdy, modbus!"},
                                  {"100-byte text", std::string(50, 'x') + std::string(50, 'Y')}};
    SimProcess paced({"--pace"});
    SimProcess bare;
    SimProcess *sims[2] = {&paced, &bare};

    // The ways, in the order of the table; the first three are always there.
    enum { kLeast, kQuelt, kMbpoll, kStatic };
    std::vector<Way> ways{{"least libmodbus client", LEAST_CLIENT_BIN},
                          {"quelt (dynamic)", kQueltBin},
                          {"mbpoll, two requests", ""}};
    if (!staticBin.empty()) {
        ways.push_back({"quelt (static)", staticBin});
    }
    size_t baselineWay = ways.size();
    if (baseline != nullptr) {
        ways.push_back({"baseline quelt", baseline});
    }
    auto has = [&](size_t w) { return w < ways.size() && (w != kStatic || !staticBin.empty()); };

    // [text][line][way]; each round starts with another way, so that none
    // always follows the same one.
    std::vector<std::vector<std::vector<std::vector<double>>>> times(
        texts.size(),
        std::vector<std::vector<std::vector<double>>>(2, std::vector<std::vector<double>>(ways.size())));
    std::vector<std::vector<double>> start(ways.size());  // started and ended, no device opened
    for (int i = 0; i < runs; ++i) {
        for (size_t k = 0; k < ways.size(); ++k) {
            size_t w = (i + k) % ways.size();
            if (!ways[w].program.empty()) {
                start[w].push_back(runProgram({ways[w].program}).seconds);
            }
        }
        for (size_t t = 0; t < texts.size(); ++t) {
            for (int line = 0; line < 2; ++line) {
                const std::string &dev = sims[line]->device();
                for (size_t k = 0; k < ways.size(); ++k) {
                    size_t w = (i + k) % ways.size();
                    if (ways[w].program.empty()) {
                        RunResult wr = runProgram(mbpoll(dev, "902", registerValues(texts[t].text)));
                        require(wr, "mbpoll write");
                        RunResult r = runProgram(mbpoll(dev, "898", {"-c", "1"}));
                        require(r, "mbpoll read");
                        times[t][line][w].push_back(wr.seconds + r.seconds);
                    } else {
                        RunResult q = runProgram({ways[w].program, dev, "0", texts[t].text});
                        require(q, ways[w].label);
                        times[t][line][w].push_back(q.seconds);
                    }
                    paced.drain();
                    bare.drain();
                }
            }
        }
    }

    std::printf("%d runs of each, interleaved; times in ms, median [quartiles]; a ratio of two clients is\n"
                "the median of the rounds' ratios\n\n",
                runs);
    std::printf("process start and exit alone (no device opened: usage, or the least client's refusal)\n");
    for (size_t w = 0; w < ways.size(); ++w) {
        if (!ways[w].program.empty()) {
            Stats s = stats(start[w]);
            std::printf("    %-38s %7.2f [%.2f %.2f]\n", ways[w].label, s.median * 1e3, s.q1 * 1e3,
                        s.q3 * 1e3);
        }
    }
    // A process start: the least client's, a program that loads libmodbus.
    double processStart = stats(start[kLeast]).median;
    std::printf("\n");
    // The worst ratio to the least client of each quelt build, over texts and lines.
    double worst[2] = {0, 0};
    for (size_t t = 0; t < texts.size(); ++t) {
        const std::string &text = texts[t].text;
        double limit = quelt_limit(text);
        auto med = [&](int line, size_t w) { return stats(times[t][line][w]).median; };
        // The median of the rounds' ratios: each round ran both within
        // milliseconds, so the machine's drifting load cancels out.
        auto ratio = [&](int line, size_t w, size_t to) {
            std::vector<double> r;
            for (size_t i = 0; i < times[t][line][w].size(); ++i) {
                r.push_back(times[t][line][w][i] / times[t][line][to][i]);
            }
            return stats(r).median;
        };
        std::printf("%s: %d registers written\n", texts[t].name, writeCount(text));
        std::printf("    %-38s %-24s %s\n", "", "emulated 19200 8N2 line", "bare pseudo-terminal");
        std::printf("    %-38s %7.2f                  %7s\n", "wire limit, one function-23 exchange",
                    limit * 1e3, "-");
        std::printf("    %-38s %7.2f                  %7s\n", "wire limit, function 16 + function 3",
                    twoRequestLimit(text) * 1e3, "-");
        std::printf("    %-38s %7.2f                  %7.2f\n", "wire limit + a process start",
                    (limit + processStart) * 1e3, processStart * 1e3);
        for (size_t w = 0; w < ways.size(); ++w) {
            printRow(ways[w].label, stats(times[t][0][w]), stats(times[t][1][w]));
        }
        for (size_t w : {size_t(kQuelt), size_t(kStatic)}) {
            if (!has(w)) {
                continue;
            }
            std::string label = std::string(ways[w].label).substr(6);  // "(dynamic)", "(static)"
            printRatio(("quelt " + label + " / least client").c_str(), ratio(0, w, kLeast),
                       ratio(1, w, kLeast));
            printRatio(("quelt " + label + " / (wire + start)").c_str(), med(0, w) / (limit + processStart),
                       med(1, w) / processStart);
            for (int line = 0; line < 2; ++line) {
                double &worstOf = worst[w == kQuelt ? 0 : 1];
                worstOf = std::max(worstOf, ratio(line, w, kLeast));
            }
        }
        if (has(kStatic)) {
            printRatio("quelt (static) / quelt (dynamic)", ratio(0, kStatic, kQuelt),
                       ratio(1, kStatic, kQuelt));
        }
        printRatio("mbpoll / quelt (dynamic)", ratio(0, kMbpoll, kQuelt), ratio(1, kMbpoll, kQuelt));
        if (baseline != nullptr) {
            printRatio("quelt (dynamic) / baseline", ratio(0, kQuelt, baselineWay),
                       ratio(1, kQuelt, baselineWay));
        }
        std::printf("\n");
    }
    for (size_t w : {size_t(kQuelt), size_t(kStatic)}) {
        if (has(w)) {
            double r = worst[w == kQuelt ? 0 : 1];
            if (r > 1) {
                std::printf("%s: at most %.1f %% slower than the least client (%s the 3 %% allowed)\n",
                            ways[w].label, (r - 1) * 100, r <= 1.03 ? "within" : "OVER");
            } else {
                std::printf("%s: not slower than the least client anywhere (at worst %.1f %% faster)\n",
                            ways[w].label, (1 - r) * 100);
            }
        }
    }
    std::printf("\n");
    // Measured by time(1): a child that shares this process's memory until
    // it execs (posix_spawn's vfork) would report our peak as its own.
    for (size_t w : {size_t(kLeast), size_t(kQuelt), size_t(kStatic)}) {
        if (!has(w)) {
            continue;
        }
        std::vector<double> rss;
        for (int i = 0; i < 11; ++i) {
            RunResult m =
                runProgram({"/usr/bin/time", "-f", "%M", ways[w].program, bare.device(), "0", texts[0].text});
            require(m, "time");
            rss.push_back(std::atof(m.err.substr(m.err.rfind('\n', m.err.size() - 2) + 1).c_str()));
        }
        std::printf("%s peak resident memory: %.0f KiB (median of 11)\n", ways[w].label, stats(rss).median);
    }

    const std::string &dev = bare.device();
    RunResult cg = runProgram({"/usr/bin/valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
                               kQueltBin, dev, "0", texts[0].text},
                              60);
    std::printf("quelt instructions executed (callgrind, whole process): %s\n",
                firstMatch(cg.err, "Collected").c_str());

    RunResult mc = runProgram({"/usr/bin/valgrind", kQueltBin, dev, "0", texts[0].text}, 60);
    std::printf("quelt heap use (memcheck): %s\n", firstMatch(mc.err, "total heap usage").c_str());

    // heaptrack names the sites. Its own preloaded library brings in
    // libstdc++, whose start-up allocation shows up too; quelt does not link it.
    std::string profile = "/tmp/quelt-bench-heaptrack";
    runProgram({"/usr/bin/heaptrack", "-o", profile, kQueltBin, dev, "0", texts[0].text}, 60);
    RunResult heap = runProgram({"/usr/bin/heaptrack_print", "-f", profile + ".zst"}, 60);
    std::remove((profile + ".zst").c_str());
    std::printf("quelt heap allocations (heaptrack): %s\n",
                firstMatch(heap.out, "calls to allocation functions:").c_str());
    // The sites: each 'N calls to allocation functions ... from' and the
    // function under it.
    std::istringstream in(heap.out);
    bool section = false;
    for (std::string line, next; std::getline(in, line);) {
        if (line == "MOST CALLS TO ALLOCATION FUNCTIONS") {
            section = true;
        } else if (section && line.empty() && next.empty()) {
            break;
        } else if (section && !line.empty() && line[0] != ' ' &&
                   line.find(" calls to allocation") != std::string::npos) {
            std::getline(in, next);
            std::printf("  %s %s\n", line.substr(0, line.find(" with")).c_str(), next.c_str());
            continue;
        }
        next = line;
    }
    return 0;
}
