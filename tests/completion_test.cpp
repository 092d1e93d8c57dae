// SPDX-License-Identifier: MIT
// The bash completion of quelt and quelt-sim, run as bash-completion runs it
// on Tab, against a device tree of the test's own.

#include "cases.h"
#include "harness.h"

#include "options.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quelt_test
{

// Completes the words typed so far, the last one at the cursor; "@" in them
// stands for the device tree. Bash splits the line at blanks and at colons.
std::vector<std::string> complete(const std::string &tree, std::vector<std::string> typed)
{
    static const char script[] = R"(
source "$0" && source "$1" || exit 1
_quelt_dev=$2
shift 2
COMP_LINE="$*" COMP_POINT=${#COMP_LINE} COMP_WORDS=()
for w in "$@"; do
    while [[ $w == *:* ]]; do COMP_WORDS+=("${w%%:*}" :) w=${w#*:}; done
    COMP_WORDS+=("$w")
done
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
func=$(complete -p "${1##*/}" | sed 's/.* -F \([^ ]*\) .*/\1/')
"$func" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
printf '%s\n' "${COMPREPLY[@]}"
)";
    for (std::string &w : typed) {
        for (size_t at = w.find('@'); at != std::string::npos; at = w.find('@', at)) {
            w.replace(at, 1, tree);
        }
    }
    if (typed[0] == "quelt-sim") {
        typed[0] = kQueltSimBin;
    }
    std::vector<std::string> argv{"/bin/bash", "--norc",        "--noprofile",    "-c",
                                  script,      BASH_COMPLETION, QUELT_COMPLETION, tree};
    argv.insert(argv.end(), typed.begin(), typed.end());
    RunResult r = runProgram(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> offered;
    size_t start = 0;
    for (size_t nl = r.out.find('\n'); nl != std::string::npos;
         start = nl + 1, nl = r.out.find('\n', start)) {
        if (nl > start) {
            offered.push_back(r.out.substr(start, nl - start));
        }
    }
    return offered;
}

class Completion : public testing::Test
{
  protected:
    Completion()
    {
        mkdir((dir_.path() + "/serial").c_str(), 0700);
        mkdir((dir_.path() + "/serial/by-id").c_str(), 0700);
        for (const char *name :
             {"serial/by-id/usb-FTDI_FT232R_A1-if00-port0", "serial/by-id/usb-Acme:Bus_7-if00-port0",
              "ttyUSB0", "ttyACM0", "ttyS0", "ttyS1", "other"}) {
            close(open((dir_.path() + "/" + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
        }
    }
    std::vector<std::string> offered(const std::vector<std::string> &typed)
    {
        return complete(dir_.path(), typed);
    }
    // Names in the tree.
    std::vector<std::string> at(std::vector<std::string> names)
    {
        for (std::string &n : names) {
            n = dir_.path() + "/" + n;
        }
        return names;
    }

    TempDir dir_;
};

TEST_F(Completion, OffersTheStableDeviceNamesFirst)
{
    EXPECT_EQ(offered({"quelt", ""}),
              at({"serial/by-id/usb-Acme:Bus_7-if00-port0", "serial/by-id/usb-FTDI_FT232R_A1-if00-port0",
                  "ttyUSB0", "ttyACM0", "ttyS0", "ttyS1"}));
    EXPECT_EQ(offered({"quelt", "@/tty"}), at({"ttyUSB0", "ttyACM0", "ttyS0", "ttyS1"}));
    // Past a colon bash replaces only what follows it.
    EXPECT_EQ(offered({"quelt", "@/serial/by-id/usb-Acme:B"}), std::vector<std::string>{"Bus_7-if00-port0"});
    // Any file, when no device matches.
    EXPECT_EQ(offered({"quelt", "@/ot"}), at({"other"}));
    EXPECT_EQ(offered({"quelt-sim", "@/ttyA"}), at({"ttyACM0"}));
}

TEST_F(Completion, OffersThePortsAndNothingForTheText)
{
    EXPECT_EQ(offered({"quelt", "@/ttyUSB0", ""}), (std::vector<std::string>{"0", "1"}));
    EXPECT_EQ(offered({"quelt", "@/ttyUSB0", "0", ""}), std::vector<std::string>{});
    EXPECT_EQ(offered({"quelt", "@/ttyUSB0", "0", "Howdy", ""}), std::vector<std::string>{});
}

TEST_F(Completion, OffersTheSimulatorsOptionsAndTheirValues)
{
    EXPECT_EQ(offered({"quelt-sim", "--fa"}), (std::vector<std::string>{"--fault", "--fault-on"}));
    EXPECT_EQ(offered({"quelt-sim", "--fault", "hang"}),
              (std::vector<std::string>{"hangup-before", "hangup-during"}));
    EXPECT_EQ(offered({"quelt-sim", "--log", "@/ot"}), at({"other"}));
    // A number: nothing to offer.
    EXPECT_EQ(offered({"quelt-sim", "--queue", ""}), std::vector<std::string>{});
    // An endpoint to listen on, not a device.
    EXPECT_EQ(offered({"quelt-sim", "--tc"}), std::vector<std::string>{"--tcp"});
    EXPECT_EQ(offered({"quelt-sim", "--tcp", ""}), std::vector<std::string>{});
}

// The kinds come from the simulator's help, so they are all of its own.
TEST_F(Completion, OffersEveryFaultKindOfTheSimulator)
{
    std::vector<std::string> kinds;
    for (int f = 0; std::strcmp(faultName(static_cast<Fault>(f)), "?") != 0; ++f) {
        kinds.push_back(faultName(static_cast<Fault>(f)));
    }
    EXPECT_EQ(kinds.size(), static_cast<size_t>(Fault::HangupDuring) + 1);
    EXPECT_EQ(offered({"quelt-sim", "--fault", ""}), kinds);
}

// The devices stay in their order.
TEST(CompletionRegistered, UnsortedForBothPrograms)
{
    RunResult r = runProgram({"/bin/bash", "--norc", "--noprofile", "-c",
                              "source \"$0\" && source \"$1\" && complete -p quelt quelt-sim",
                              BASH_COMPLETION, QUELT_COMPLETION});
    EXPECT_EQ(r.out, "complete -o nosort -F _quelt quelt\ncomplete -o nosort -F _quelt_sim quelt-sim\n");
}

}  // namespace quelt_test
