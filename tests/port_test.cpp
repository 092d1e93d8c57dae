// SPDX-License-Identifier: MIT
// The port argument read in process: which form it names, the endpoint it
// gives, and the one line that refuses it.

#include "quelt.h"

#include "cases.h"

#include <gtest/gtest.h>

#include <string>

namespace quelt_test
{

struct FormCase {
    const char *name;
    std::string arg;
    int kind;
    std::string host;  // as looked up
    std::string port;
};

using Form = testing::TestWithParam<FormCase>;

const FormCase kForms[] = {
    // Device names pass on unchanged, whatever they hold.
    {"DevicePath", "/dev/ttyUSB0", portDevice, "", ""},
    {"ComPort", "COM3", portDevice, "", ""},
    // A scheme must begin with a letter and end in "://".
    {"DigitFirst", "2217://host:1", portDevice, "", ""},
    {"OneSlash", "socket:/host:1", portDevice, "", ""},
    {"PathFirst", "./tcp://host", portDevice, "", ""},
    // Modbus TCP's own port unless one is given.
    {"TcpDefaultPort", "tcp://gateway", portTcp, "gateway", "502"},
    {"TcpEmptyPort", "tcp://gateway:", portTcp, "gateway", "502"},
    {"TcpPort", "tcp://127.0.0.7:1502", portTcp, "127.0.0.7", "1502"},
    // Schemes are read in any case, as in a URL; the host is kept as given.
    {"SchemeCase", "TCP://Gateway", portTcp, "Gateway", "502"},
    // IPv6 in brackets, which are not part of what is looked up.
    {"Ipv6", "tcp://[::1]", portTcp, "::1", "502"},
    {"Ipv6Port", "socket://[fe80::1%eth0]:4001", portSocket, "fe80::1%eth0", "4001"},
    {"Socket", "socket://127.0.0.1:4001", portSocket, "127.0.0.1", "4001"},
    // The highest port, and leading zeros read as decimal.
    {"Rfc2217", "rfc2217://server:65535", portRfc2217, "server", "65535"},
    {"LeadingZeros", "rfc2217://server:00080", portRfc2217, "server", "80"},
};

TEST_P(Form, NamesItsEndpoint)
{
    const FormCase &c = GetParam();
    PortForm form;
    testing::internal::CaptureStderr();
    EXPECT_EQ(queltPortForm(c.arg.c_str(), &form), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(form.kind, c.kind);
    if (c.kind != portDevice) {
        EXPECT_EQ(form.host, c.host);
        EXPECT_EQ(form.port, c.port);
    }
}

INSTANTIATE_TEST_SUITE_P(Arguments, Form, testing::ValuesIn(kForms), CaseName());

struct RefusalCase {
    const char *name;
    std::string arg;
    std::string line;  // after "ERROR Connection failed: "
};

using Refusal = testing::TestWithParam<RefusalCase>;

const RefusalCase kRefusals[] = {
    // The scheme as given is named, with the forms there are.
    {"UnknownScheme", "ftp://host", "unknown port form 'ftp://' (tcp://, socket:// or rfc2217://)"},
    {"SchemeWithDigits", "rfc2218://host:1",
     "unknown port form 'rfc2218://' (tcp://, socket:// or rfc2217://)"},
    // The whole argument is quoted.
    {"NoHost", "tcp://", "no host in 'tcp://'"},
    {"NoHostBeforePort", "socket://:4001", "no host in 'socket://:4001'"},
    {"EmptyBrackets", "tcp://[]:502", "no host in 'tcp://[]:502'"},
    {"UnclosedBracket", "tcp://[::1", "no host in 'tcp://[::1'"},
    // A bare IPv6 address ends its host at the first colon.
    {"BareIpv6", "tcp://::1", "no host in 'tcp://::1'"},
    // socket:// and rfc2217:// have no default port.
    {"SocketNoPort", "socket://host", "no port in 'socket://host'"},
    {"Rfc2217NoPort", "rfc2217://[::1]", "no port in 'rfc2217://[::1]'"},
    {"Rfc2217EmptyPort", "rfc2217://host:", "no port in 'rfc2217://host:'"},
    // Ports outside 1 to 65535, or not a number.
    {"PortZero", "tcp://host:0", "bad port in 'tcp://host:0' (1 to 65535)"},
    {"PortTooHigh", "socket://host:65536", "bad port in 'socket://host:65536' (1 to 65535)"},
    {"PortLong", "tcp://host:0000502", "bad port in 'tcp://host:0000502' (1 to 65535)"},
    {"PortNotNumber", "tcp://host:modbus", "bad port in 'tcp://host:modbus' (1 to 65535)"},
    {"PortSigned", "tcp://host:+502", "bad port in 'tcp://host:+502' (1 to 65535)"},
    {"PortPath", "tcp://host:502/", "bad port in 'tcp://host:502/' (1 to 65535)"},
    {"AfterBracket", "tcp://[::1]502", "bad port in 'tcp://[::1]502' (1 to 65535)"},
    // Longer than any name.
    {"HostTooLong", "tcp://" + std::string(300, 'h'),
     "cannot resolve '" + std::string(300, 'h') + "': name too long"},
};

TEST_P(Refusal, SaysWhyInOneLine)
{
    const RefusalCase &c = GetParam();
    PortForm form;
    testing::internal::CaptureStderr();
    EXPECT_EQ(queltPortForm(c.arg.c_str(), &form), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR Connection failed: " + c.line + "\n");
}

INSTANTIATE_TEST_SUITE_P(Arguments, Refusal, testing::ValuesIn(kRefusals), CaseName());

}  // namespace quelt_test
