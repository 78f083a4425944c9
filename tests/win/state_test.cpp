// The library's state on Windows, where a thread's own storage is freed when
// the thread ends: what GetErr() handed a thread stays readable afterwards.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <memory>
#include <vector>

#include "devcmd.h"
#include "tests/support/library_state.h"

namespace {

struct Handed {
    const char* text = nullptr;
};

DWORD WINAPI FailAndRead(LPVOID arg) {
    // A failure of this thread's own, then the pointer that GetErr() gives it.
    ETHER_TX("x", 1, -1);
    static_cast<Handed*>(arg)->text = GetErr();
    return 0;
}

TEST(WinGetErr, APointerFromAThreadThatEndedStaysReadable) {
    testsupport::ResetLibraryState();
    Handed handed;
    const HANDLE t = CreateThread(nullptr, 0, FailAndRead, &handed, 0, nullptr);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
    CloseHandle(t);
    ASSERT_NE(handed.text, nullptr);

    // Whatever the ended thread's storage was, the heap hands it out again:
    // blocks of every size around the buffer's, filled with another text.
    std::vector<std::unique_ptr<char[]>> blocks;
    for (size_t size = 96; size <= 320; size += 8) {
        for (int i = 0; i < 16; ++i) {
            blocks.emplace_back(new char[size]);
            std::memset(blocks.back().get(), 'X', size);
        }
    }
    EXPECT_STREQ(handed.text, "Ether Socket is not opened yet");
    // The thread's buffer is the library's: this thread reads its own, and the
    // ended thread's text is still the one it was handed.
    EXPECT_STREQ(GetErr(), "Ether Socket is not opened yet");
    EXPECT_STREQ(handed.text, "Ether Socket is not opened yet");
}

}  // namespace
