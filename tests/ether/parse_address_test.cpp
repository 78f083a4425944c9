// The dotted-quad parser reads the plain form itself and leaves every other
// text to the platform's parser: both give the platform's answer.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "ether/net.h"

namespace devcmd::ether {
namespace {

TEST(ParseAddress, GivesThePlatformParsersAnswerForEveryForm) {
    const char* const texts[] = {
        "127.0.0.1", "0.0.0.0",    "255.255.255.255", "192.0.2.100",   "10.9.0.50", "1.2.3.4",
        "256.1.1.1", "1.2.3.256",  "1.2.3",           "1.2",           "1",         "",
        ".1.2.3",    "1..2.3",     "1.2.3.",          "1.2.3.4.",      "1.2.3.4.5", "01.2.3.4",
        "1.2.3.04",  "0x7f.0.0.1", "0X7F000001",      "017700000001",  "1.2.3.4 ",  "1.2.3.4\tjunk",
        "1.2.3.4x",  "1000.1.1.1", "a.b.c.d",         "-1.2.3.4",      "+1.2.3.4",  "1.2.3.4444",
        "00.0.0.0",  "0.0.0.00",   "99.99.99.99",     "199.249.255.0",
    };
    for (const char* t : texts) EXPECT_EQ(ParseAddress(t), inet_addr(t)) << '"' << t << '"';
}

}  // namespace
}  // namespace devcmd::ether
