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

TEST(State, EachThreadKeepsOnePointerAndSeesItsOwnNextFailure) {
    SetErr(90017, MSG_NO_RESPONSE);
    const char* mine = GetErr();
    const char* theirs = nullptr;
    std::string theirText;
    std::thread([&] {
        theirs = GetErr();
        theirText = theirs;
        // A failure on that thread is published for every thread.
        SetErr(90023, MSG_COM_NOT_SELECTED);
    }).join();
    EXPECT_NE(theirs, mine) << "every thread reads through a buffer of its own";
    EXPECT_EQ(theirText, "No Response") << "a new thread reads the published text";
    EXPECT_EQ(GetErr(), mine);
    EXPECT_STREQ(mine, "COM Port is not selected");

    // A host that keeps the pointer sees its own thread's next failure
    // without calling GetErr() again.
    SetErr(90045, MSG_SOCK_DATA_LEN, 0);
    EXPECT_STREQ(mine, "Invalid DataLen 0, (1~1472B)");
    // Code-only and message-only stores keep the other half.
    SetErrCode(91001);
    EXPECT_EQ(ErrCode, 91001);
    EXPECT_STREQ(mine, "Invalid DataLen 0, (1~1472B)");
    SetErrMsg(MSG_ACCEPT, 4);
    EXPECT_EQ(ErrCode, 91001);
    EXPECT_STREQ(GetErr(), "Ether Accept 4");
}

TEST(State, AnOperationsCodeIsItsOwnAndStartsFromItsThreadsLast) {
    SetErr(555, "earlier");
    {
        const OperationScope op;
        EXPECT_EQ(LastErrCode(), 555) << "nothing recorded yet: the thread's last code";
        // Another thread's failure is published, but is not this call's.
        std::thread([] { SetErr(90023, MSG_COM_NOT_SELECTED); }).join();
        EXPECT_EQ(ErrCode, 90023);
        EXPECT_EQ(LastErrCode(), 555);
        {
            const OperationScope inner;  // a layer of the same call
            SetErr(90017, MSG_NO_RESPONSE);
        }
        EXPECT_EQ(LastErrCode(), 90017) << "the layers of one call share one record";
    }
    EXPECT_EQ(LastErrCode(), 90017) << "the call leaves its code to its thread";
}

TEST(State, ACancelReachesEveryRunningOperationAndNoLaterOne) {
    ArmContinue();
    {
        const OperationScope running;
        EXPECT_TRUE(Continuing());
        std::thread([] { OperationCancel(); }).join();
        EXPECT_FALSE(Continuing());
        // Another call starting, or a re-arm before an exchange, stores 1
        // again: the cancel still stands for the operation it reached.
        bool laterRuns = false;
        std::thread([&] {
            const OperationScope later;
            ArmContinue();
            laterRuns = Continuing();
        }).join();
        EXPECT_TRUE(laterRuns) << "a call that starts after the cancel is not cancelled";
        ArmContinue();
        EXPECT_EQ(ContinueFlag.load(), 1);
        EXPECT_FALSE(Continuing());
    }
    // A cancel while nothing runs has no effect on the next operation.
    OperationCancel();
    {
        const OperationScope next;
        ArmContinue();
        EXPECT_TRUE(Continuing());
    }
}
