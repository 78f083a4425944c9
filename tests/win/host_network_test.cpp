// The IP Helper back-end: ChkEther, SetARP and ClrARP with stand-ins for
// the IP Helper calls (the seam of ether/win/iphelper.h), which show the
// exact rows and buffers handed to the platform and let it fail; and the
// real read paths.
//
// Under Wine, CreateIpNetEntry and DeleteIpNetEntry report success and
// change nothing, so ARP writes can only be checked below the platform call;
// the real writes are not made there.
#include <gtest/gtest.h>

#include <winsock2.h>

#include <windows.h>

#include <iphlpapi.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/state.h"
#include "devcmd.h"
#include "ether/net.h"
#include "ether/win/iphelper.h"
#include "tests/support/library_state.h"
#include "tests/win/wine.h"

using namespace devcmd;
using devcmd::wintest::UnderWine;

namespace {

// One recorded request. The row is held by value, so the tests can still compare every byte of it
// after the caller has reused or released its own.
struct Call {
    enum Kind { kDelete, kCreate } kind;
    MIB_IPNETROW row;
};

// What the stand-ins answer and what they were asked.
struct Fake {
    std::vector<uint32_t> adapterIndexes;
    DWORD interfaceResult = NO_ERROR;  // answered to every GetInterfaceInfo when not NO_ERROR
    std::vector<uint32_t> addresses;   // network order
    DWORD addressResult = NO_ERROR;
    DWORD deleteResult = NO_ERROR;
    // A list of two results sets the first two creations and leaves later ones to succeed, so a
    // test can let one adapter pass and the next fail.
    std::vector<DWORD> createResults;  // by creation; missing: NO_ERROR

    std::vector<Call> calls;
    int interfaceCalls = 0;
    int addressCalls = 0;
    std::vector<SIZE_T> blockSizes;  // heap size of every buffer handed over
    std::vector<ULONG> neededSizes;  // the size each buffer should have had
    std::vector<BOOL> orders;
};
Fake* fake = nullptr;

// HeapSize is defined only for the start of a block from the heap it is given, so this measurement
// relies on the library allocating its buffers from the process heap. The sizes are only stored
// here; ExpectExactBlocks compares them pairwise.
void NoteBlock(void* block, ULONG needed) {
    fake->blockSizes.push_back(block != nullptr ? HeapSize(GetProcessHeap(), 0, block) : 0);
    fake->neededSizes.push_back(needed);
}

DWORD WINAPI FakeGetInterfaceInfo(PIP_INTERFACE_INFO table, PULONG size) {
    ++fake->interfaceCalls;
    // A scripted failure comes before the size protocol, so even the size query gets it and the
    // caller never reaches a fetch.
    if (fake->interfaceResult != NO_ERROR) return fake->interfaceResult;
    // The structure already declares one array element, so counting from the offset of the array
    // avoids adding one too many: two adapters need the offset plus two maps, and none need the
    // offset alone.
    const ULONG needed = static_cast<ULONG>(offsetof(IP_INTERFACE_INFO, Adapter) +
                                            fake->adapterIndexes.size() * sizeof(IP_ADAPTER_INDEX_MAP));
    // The usual two-step protocol: a null or short buffer gets the needed size and an error, and
    // the caller comes back with a larger one. Only a buffer that is really filled is noted.
    if (table == nullptr || *size < needed) {
        *size = needed;
        return ERROR_INSUFFICIENT_BUFFER;
    }
    NoteBlock(table, needed);
    table->NumAdapters = static_cast<LONG>(fake->adapterIndexes.size());
    for (size_t i = 0; i < fake->adapterIndexes.size(); ++i) {
        table->Adapter[i].Index = fake->adapterIndexes[i];
        const std::wstring name = L"\\DEVICE\\TCPIP_{" + std::to_wstring(i) + L"}";
        wcsncpy(table->Adapter[i].Name, name.c_str(), MAX_ADAPTER_NAME - 1);
    }
    return NO_ERROR;
}

// The order flag is recorded but not obeyed: the rows go out just as the test listed them. A
// sorted result seen by a test was therefore sorted above this call.
DWORD WINAPI FakeGetIpAddrTable(PMIB_IPADDRTABLE table, PULONG size, BOOL order) {
    ++fake->addressCalls;
    fake->orders.push_back(order);
    if (fake->addressResult != NO_ERROR) return fake->addressResult;
    const ULONG needed =
        static_cast<ULONG>(offsetof(MIB_IPADDRTABLE, table) + fake->addresses.size() * sizeof(MIB_IPADDRROW));
    if (table == nullptr || *size < needed) {
        *size = needed;
        return ERROR_INSUFFICIENT_BUFFER;
    }
    NoteBlock(table, needed);
    table->dwNumEntries = static_cast<DWORD>(fake->addresses.size());
    for (size_t i = 0; i < fake->addresses.size(); ++i) {
        // The caller's buffer may hold anything, so the row is cleared before its two meaningful
        // fields are set.
        std::memset(&table->table[i], 0, sizeof table->table[i]);
        table->table[i].dwAddr = fake->addresses[i];
        table->table[i].dwIndex = static_cast<DWORD>(i + 1);
    }
    return NO_ERROR;
}

DWORD WINAPI FakeDeleteIpNetEntry(PMIB_IPNETROW row) {
    fake->calls.push_back({Call::kDelete, *row});
    return fake->deleteResult;
}

// The call is recorded before it is counted, so n is at least 1 and n - 1 is a valid index. With
// results {NO_ERROR, ERROR_ACCESS_DENIED}, the second creation has n = 2 and is denied, and a
// third has n = 3 and succeeds. Deletions in between do not count.
DWORD WINAPI FakeCreateIpNetEntry(PMIB_IPNETROW row) {
    fake->calls.push_back({Call::kCreate, *row});
    size_t n = 0;
    for (const Call& c : fake->calls) n += c.kind == Call::kCreate ? 1 : 0;
    return n <= fake->createResults.size() ? fake->createResults[n - 1] : NO_ERROR;
}

class WinIpHelperSeam : public testing::Test {
  protected:
    void SetUp() override {
        fake = &fake_;
        ether::win::ActiveIpHelperCalls() = ether::win::IpHelperCalls{
            &FakeGetIpAddrTable, &FakeGetInterfaceInfo, &FakeDeleteIpNetEntry, &FakeCreateIpNetEntry};
        testsupport::ResetLibraryState();
        // A known message, set after the reset, lets a test tell a call that left the message
        // alone from one that cleared or replaced it.
        SetErrMsg("before");
    }
    void TearDown() override {
        ether::win::ActiveIpHelperCalls() = ether::win::RealIpHelperCalls();
        fake = nullptr;
    }
    // Every buffer handed to the platform was one process-heap block of
    // exactly the size the platform had asked for.
    void ExpectExactBlocks() {
        ASSERT_EQ(fake_.blockSizes.size(), fake_.neededSizes.size());
        for (size_t i = 0; i < fake_.blockSizes.size(); ++i)
            EXPECT_EQ(fake_.blockSizes[i], fake_.neededSizes[i]) << "buffer " << i;
    }
    Fake fake_;
};

const MacAddr kMac = {{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}};

// Expected rows start from zero bytes because they are compared whole with memcmp, so a field left
// unset by the library shows up as a difference.
MIB_IPNETROW ZeroRow() {
    MIB_IPNETROW r;
    std::memset(&r, 0, sizeof r);
    return r;
}

void ExpectDeleteRow(const Call& c, uint32_t index, uint32_t addr) {
    EXPECT_EQ(c.kind, Call::kDelete);
    MIB_IPNETROW want = ZeroRow();
    want.dwIndex = index;
    want.dwAddr = addr;
    EXPECT_EQ(std::memcmp(&c.row, &want, sizeof want), 0)
        << "a deletion row holds the index and the address, every other byte zero";
}

// The address field has room for eight bytes and a MAC fills six. The whole-row comparison covers
// the two spare bytes already; the separate checks make a failure there easy to read.
void ExpectCreateRow(const Call& c, uint32_t index, uint32_t addr) {
    EXPECT_EQ(c.kind, Call::kCreate);
    MIB_IPNETROW want = ZeroRow();
    want.dwIndex = index;
    want.dwPhysAddrLen = 6;
    std::memcpy(want.bPhysAddr, kMac.addr, 6);
    want.dwAddr = addr;
    want.dwType = 4;  // static
    EXPECT_EQ(std::memcmp(&c.row, &want, sizeof want), 0);
    EXPECT_EQ(c.row.bPhysAddr[6], 0);
    EXPECT_EQ(c.row.bPhysAddr[7], 0);
}

TEST_F(WinIpHelperSeam, SetArpDeletesThenCreatesOnEveryAdapterInTheListsOrder) {
    // Descending indexes, so that a library which sorted the adapters would fail the order checks
    // below.
    fake_.adapterIndexes = {12, 3};
    ASSERT_EQ(SetARP("192.0.2.7", &kMac), 1) << GetErr();
    const uint32_t addr = inet_addr("192.0.2.7");
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&addr);
    ASSERT_EQ(b[0], 192);  // network order, as the dotted-quad parser gives it
    ASSERT_EQ(fake_.calls.size(), 4u);
    ExpectDeleteRow(fake_.calls[0], 12, addr);
    ExpectCreateRow(fake_.calls[1], 12, addr);
    ExpectDeleteRow(fake_.calls[2], 3, addr);
    ExpectCreateRow(fake_.calls[3], 3, addr);
    EXPECT_EQ(ErrCode, 0);
    EXPECT_STREQ(GetErr(), "before") << "success leaves the message";
    EXPECT_EQ(fake_.interfaceCalls, 2) << "a size query, then the fetch";
    ExpectExactBlocks();
}

TEST_F(WinIpHelperSeam, ACreationThatFailsStopsAtThatAdapter) {
    // Deletion and creation on 5, deletion on 6, then the refused creation on 6 make the four
    // calls expected. The 5 in the error code and message is ERROR_ACCESS_DENIED, not the first
    // adapter's index.
    fake_.adapterIndexes = {5, 6, 7};
    fake_.createResults = {NO_ERROR, ERROR_ACCESS_DENIED};
    EXPECT_EQ(SetARP("192.0.2.8", &kMac), 0);
    EXPECT_EQ(ErrCode, 5);
    EXPECT_STREQ(GetErr(), "ARP Entry Error : 5");
    ASSERT_EQ(fake_.calls.size(), 4u) << "the third adapter is not touched";
    EXPECT_EQ(fake_.calls[3].kind, Call::kCreate);
    EXPECT_EQ(fake_.calls[3].row.dwIndex, 6u);
}

TEST_F(WinIpHelperSeam, ClrArpOnlyDeletesAndIgnoresWhatTheDeletionsSay) {
    fake_.adapterIndexes = {9, 4};
    fake_.deleteResult = ERROR_NOT_FOUND;
    // A stale nonzero code, so that the zero checked afterwards must have been written by ClrARP
    // itself, although every deletion reports an error.
    ErrCode = 777;
    ASSERT_EQ(ClrARP("192.0.2.9"), 1);
    EXPECT_EQ(ErrCode, 0);
    ASSERT_EQ(fake_.calls.size(), 2u);
    ExpectDeleteRow(fake_.calls[0], 9, inet_addr("192.0.2.9"));
    ExpectDeleteRow(fake_.calls[1], 4, inet_addr("192.0.2.9"));
}

TEST_F(WinIpHelperSeam, AdapterListFailures) {
    struct Case {
        DWORD result;
        int32_t code;
        const char* message;
    };
    // Having no data is the one result here given a library code and its own wording; the other
    // two pass the platform's number through to both ErrCode and the message.
    const Case cases[] = {
        {ERROR_NO_DATA, 90056, "There are no network adapters with IPv4"},
        {ERROR_INVALID_PARAMETER, 87, "GetInterfaceInfo failed with error: 87"},
        {ERROR_NOT_SUPPORTED, 50, "GetInterfaceInfo failed with error: 50"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        fake_.interfaceResult = c.result;
        fake_.calls.clear();
        EXPECT_EQ(SetARP("192.0.2.10", &kMac), 0);
        EXPECT_EQ(ErrCode, c.code);
        EXPECT_STREQ(GetErr(), c.message);
        EXPECT_TRUE(fake_.calls.empty());
    }
}

TEST_F(WinIpHelperSeam, AnAddressTextTooLongIsRefusedBeforeAnyPlatformCall) {
    // Sixteen characters, one more than the longest dotted quad such as 255.255.255.255.
    EXPECT_EQ(SetARP("192.168.100.1000", &kMac), 0);
    EXPECT_EQ(ErrCode, 90054);
    EXPECT_STREQ(GetErr(), "Irregal Remote IP, 192.168.100.1000");
    EXPECT_EQ(fake_.interfaceCalls, 0);
    EXPECT_TRUE(fake_.calls.empty());
}

TEST_F(WinIpHelperSeam, ChkEtherAsksForTheSortedTableAndFillsAtMostSixteenSlots) {
    // Twenty addresses, not in order.
    for (int i = 20; i >= 1; --i) fake_.addresses.push_back(htonl(0xC0000200u + static_cast<uint32_t>(i)));
    char slots[16][16];
    // The filler is neither zero nor a character of an address, so any byte the library did not
    // write stays recognisable.
    std::memset(slots, 0x7E, sizeof slots);
    ASSERT_EQ(ChkEther(slots), 16);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(std::string(slots[i]), "192.0.2." + std::to_string(i + 1));
    ASSERT_EQ(fake_.orders.size(), 2u);
    EXPECT_TRUE(fake_.orders[0] && fake_.orders[1]) << "the sorted form of the table";
    ExpectExactBlocks();
    EXPECT_EQ(ErrCode, 0);
    EXPECT_STREQ(GetErr(), "before");

    fake_.addresses = {htonl(0x7F000001u), htonl(0x0A000001u), htonl(0xC0A80001u)};
    std::memset(slots, 0x7E, sizeof slots);
    ASSERT_EQ(ChkEther(slots), 3);
    EXPECT_STREQ(slots[0], "10.0.0.1");
    EXPECT_STREQ(slots[1], "127.0.0.1");
    EXPECT_STREQ(slots[2], "192.168.0.1");
    EXPECT_EQ(slots[0][9], 0x7E) << "nothing after the terminator is written";
    for (int i = 3; i < 16; ++i) EXPECT_EQ(static_cast<unsigned char>(slots[i][0]), 0x7E) << i;
}

TEST_F(WinIpHelperSeam, ChkEtherFailures) {
    fake_.addressResult = ERROR_INVALID_PARAMETER;
    char slots[16][16];
    std::memset(slots, 0x7E, sizeof slots);
    EXPECT_EQ(ChkEther(slots), 0);
    EXPECT_EQ(ErrCode, 87);
    EXPECT_STREQ(GetErr(), "GetIpAddrTable failed: 87");
    EXPECT_EQ(static_cast<unsigned char>(slots[0][0]), 0x7E);

    fake_.addressResult = NO_ERROR;
    fake_.addresses.clear();
    testsupport::ResetLibraryState();
    // The return value is 0 here as in the failure above, so a caller can tell an empty table from
    // an error only by ErrCode.
    EXPECT_EQ(ChkEther(slots), 0) << "an empty table is no failure";
    EXPECT_EQ(ErrCode, 0);
}

// The real IP Helper read paths: the address table and the adapter list.
TEST(WinIpHelper, TheRealAddressTableAndAdapterList) {
    char slots[16][16] = {};
    const int n = ChkEther(slots);
    ASSERT_GT(n, 0) << GetErr();
    bool loopback = false;
    for (int i = 0; i < n; ++i) {
        std::printf("address %d: %s\n", i, slots[i]);
        // inet_addr answers INADDR_NONE for text it cannot parse, so this checks that each slot
        // holds a well-formed address.
        EXPECT_NE(inet_addr(slots[i]), INADDR_NONE) << slots[i];
        loopback = loopback || std::strcmp(slots[i], "127.0.0.1") == 0;
    }
    EXPECT_TRUE(loopback) << "the loopback address is in the table";
    for (int i = 1; i < n; ++i)
        EXPECT_LE(ntohl(inet_addr(slots[i - 1])), ntohl(inet_addr(slots[i]))) << "ascending";

    ether::HostNetwork host;
    ASSERT_EQ(host.Open(), 0);
    ether::Table<ether::Adapter> adapters;
    ASSERT_EQ(host.ListAdapters(adapters), 0);
    for (const ether::Adapter& a : adapters.view()) std::printf("adapter %u: %s\n", a.index, a.name);
}

TEST(WinIpHelper, RealArpWrites) {
    if (UnderWine())
        GTEST_SKIP() << "SKIPPED under Wine: its CreateIpNetEntry and DeleteIpNetEntry report success and "
                        "change nothing, so the ARP rows are checked through the seam (WinIpHelperSeam.*)";
    // Only the variable's presence counts; its value is not read.
    if (std::getenv("DEVCMD_WIN_ARP_TESTS") == nullptr)
        GTEST_SKIP()
            << "SKIPPED: changes the host's ARP table; set DEVCMD_WIN_ARP_TESTS=1 (as administrator) "
               "to run it";
    const char* ip = "192.0.2.201";
    // SetARP does its work inside this condition. Lack of rights skips the test, while any other
    // error falls through to the assertion below.
    if (SetARP(ip, &kMac) == 0 && ErrCode == ERROR_ACCESS_DENIED)
        GTEST_SKIP() << "SKIPPED: not administrator";
    ASSERT_EQ(ErrCode, 0) << GetErr();
    ULONG size = 0;
    // Called only for the size, so its result is not looked at; the fetch below is the call that
    // must succeed.
    GetIpNetTable(nullptr, &size, FALSE);
    std::vector<uint8_t> block(size);
    auto* table = reinterpret_cast<MIB_IPNETTABLE*>(block.data());
    ASSERT_EQ(GetIpNetTable(table, &size, FALSE), static_cast<DWORD>(NO_ERROR));
    int found = 0;
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_IPNETROW& r = table->table[i];
        if (r.dwAddr != inet_addr(ip)) continue;
        ++found;
        EXPECT_EQ(r.dwType, 4u);
        EXPECT_EQ(std::memcmp(r.bPhysAddr, kMac.addr, 6), 0);
    }
    // SetARP writes one entry per adapter, so a host with several may show the address more than
    // once.
    EXPECT_GT(found, 0);
    // Comes last, so the entries are still there to be read above and are then removed from the
    // host's table.
    EXPECT_EQ(ClrARP(ip), 1) << GetErr();
}

}  // namespace
