#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "core/state.h"
#include "devcmd.h"
#include "protocol/frame.h"

using namespace devcmd;

// These run in their own process (one test executable), so the first test
// sees the library's load-time state.
TEST(State, StartsWithNoErrorAndKeepsLastFailureAfterSuccess) {
    EXPECT_STREQ(GetErr(), "No Error");
    EXPECT_EQ(ErrCode, 0);
    EXPECT_EQ(ContinueFlag.load(), 1);
    EXPECT_EQ(SockStarted, 0);

    SetErr(90017, MSG_NO_RESPONSE);
    EXPECT_EQ(ErrCode, 90017);
    EXPECT_STREQ(GetErr(), "No Response");

    // A successful frame build records nothing and clears nothing.
    uint8_t buf[64] = {};
    int32_t len = 4;
    ASSERT_EQ(MakeCmdFrame(buf, &len, 1), 1);
    EXPECT_EQ(ErrCode, 90017);
    EXPECT_STREQ(GetErr(), "No Response");
    EXPECT_EQ(GetErr(), GetErr()) << "the same pointer on every call";
}

TEST(State, MessagesAreFormattedAndBoundedTo127Characters) {
    SetErr(90012, MSG_FORMAT_INDICATION, 1u);
    EXPECT_STREQ(GetErr(), "Format Indication Code(aaaaaaaa_aaaaaaab), 1");
    SetErr(90015, MSG_CHECKSUM, 0xf019u);
    EXPECT_STREQ(GetErr(), "CheckSUM Error, f019n");
    SetErr(90024, MSG_COM_NO_TERMINATION, 162);
    EXPECT_STREQ(GetErr(), "No Termination Code 162 (COM)");
    SetErr(90024, MSG_COM_NO_TERMINATION, 7);
    EXPECT_STREQ(GetErr(), "No Termination Code 07 (COM)");
    SetErr(90072, MSG_REMOTE_STATUS, 0x12);
    EXPECT_STREQ(GetErr(), "RemoteCmd Error, 0x12");

    const std::string exact(127, 'x');
    SetErr(1, "%s", exact.c_str());
    EXPECT_EQ(std::string(GetErr()), exact);

    // A host-supplied text makes the message too long: it is cut, and the
    // byte after the buffer is never written.
    const std::string name(300, 'p');
    SetErr(90021, MSG_COM_NOT_AVAILABLE, name.c_str());
    EXPECT_EQ(std::string(GetErr()), name.substr(0, 127));
    EXPECT_EQ(ErrCode, 90021);

    // The message-only path leaves the code alone.
    SetErr(5, "five");
    SetErrMsg(MSG_ACCEPT, 9);
    EXPECT_EQ(ErrCode, 5);
    EXPECT_STREQ(GetErr(), "Ether Accept 9");
}

TEST(State, AccessIdSetupStoresReturnsAndFramesCarryIt) {
    const uint32_t id = 0xA1B2C3D4;
    EXPECT_EQ(AccessIdSetup(&id), id);
    uint8_t buf[64] = {};
    int32_t len = 4;
    ASSERT_EQ(MakeCmdFrame(buf, &len, 0x1234), 1);
    EXPECT_EQ(buf[22], 0xA1);
    EXPECT_EQ(buf[23], 0xB2);
    EXPECT_EQ(buf[24], 0xC3);
    EXPECT_EQ(buf[25], 0xD4);
}

TEST(State, CancelFromAnotherThreadClearsTheFlag) {
    ArmContinue();
    std::thread([] { OperationCancel(); }).join();
    EXPECT_FALSE(Continuing());
    EXPECT_EQ(ContinueFlag.load(), 0);
    ArmContinue();
    EXPECT_TRUE(Continuing());
}
