// The Windows build against simulated devices that run natively beside Wine
// (`devcmd sim`, started by with-sim.sh): commands and firmware uploads over
// UDP on 127.0.0.1 and over a pseudo-terminal that the Wine prefix maps to a
// COM port, relayed commands on both carriers, and the serial primitives on
// an echo line.
#include <gtest/gtest.h>

#include <winsock2.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/state.h"
#include "devcmd.h"
#include "ether/win/iphelper.h"
#include "firmware/image.h"
#include "serial/uart.h"
#include "tests/support/hex.h"
#include "tests/support/library_state.h"
#include "tests/support/test_images.h"
#include "tests/win/control.h"
#include "tests/win/wine.h"

using namespace devcmd;
using devcmd::wintest::Control;
using devcmd::wintest::HarnessValue;
using devcmd::wintest::NoteWineDifference;
using devcmd::wintest::UnderWine;

namespace {

using testsupport::HexDigits;

// Every test starts from a reset simulator and a cleared library state. The tests call the library
// on one side and ask the simulator over control_ on the other, so they check both what the caller
// gets back and what the device received. The device figures, such as count, hold for one test
// only because of that reset.
class WinDevices : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(control_.Ready()) << "no simulator: run this program through tests/win/with-sim.sh";
        ASSERT_EQ(control_.Ask("reset"), "ok");
        testsupport::ResetLibraryState();
        const uint32_t id = 0x11223344;
        AccessIdSetup(&id);

        std::snprintf(ether_.remoteIp, sizeof ether_.remoteIp, "127.0.0.1");
        // A missing variable reads as an empty string, which atoi turns into 0, and the next check
        // stops the test.
        ether_.remotePort = static_cast<uint16_t>(std::atoi(HarnessValue("DEVCMD_WIN_UDP_PORT").c_str()));
        ASSERT_NE(ether_.remotePort, 0);
        std::snprintf(serial_.port, sizeof serial_.port, "%s", HarnessValue("DEVCMD_WIN_SERIAL").c_str());
        ASSERT_NE(serial_.port[0], '\0');
        serial_.baudRate = 115200;
        serial_.byteSize = 8;
        std::snprintf(serial_.parity, sizeof serial_.parity, "NO");
        std::snprintf(serial_.stopBits, sizeof serial_.stopBits, "ONE");
    }

    // The request points into body and resp_, so body has to outlive the call and a later request
    // overwrites the earlier response. respLen goes in as the capacity and comes back as the
    // length received, which is why a request is built anew before it is sent again. retry counts
    // the repeats: 2 means up to three sends.
    CmdReq Request(uint32_t vcid, std::vector<uint8_t>& body, int32_t retry = 1, int32_t timeout = 500) {
        CmdReq r{};
        r.vcid = vcid;
        r.cmd = body.data();
        r.cmdLen = static_cast<int32_t>(body.size());
        r.resp = resp_;
        r.respLen = sizeof resp_;
        r.retry = retry;
        r.timeout = timeout;
        return r;
    }

    std::vector<uint8_t> Response(const CmdReq& r) const {
        return std::vector<uint8_t>(resp_, resp_ + (r.respLen > 0 ? r.respLen : 0));
    }

    // What the sink on `dev` holds, as the simulator reports it, for `image`.
    static std::string ImageReport(const std::vector<uint8_t>& image, size_t segments) {
        // The size and checksum come from the image the test kept, so a match means the device put
        // together the same bytes in the expected number of segments.
        char want[160];
        std::snprintf(want, sizeof want, "size=%zu crc=%08x segments=%zu complete=1 violations=0",
                      image.size(), CalcCRC32(image.data(), static_cast<int32_t>(image.size())), segments);
        return want;
    }
    std::string Stored(const char* dev) {
        std::string r = control_.Ask(std::string("image ") + dev);
        // Cuts the report before its chunk figures, which ImageReport does not predict. An answer
        // without them comes back whole, so a failed comparison shows what the simulator said.
        const size_t chunks = r.find(" chunks=");
        return chunks == std::string::npos ? r : r.substr(0, chunks);
    }

    Control control_;
    EtherParam ether_{};
    SerialParam serial_{};
    uint8_t resp_[2048] = {};
};

TEST_F(WinDevices, CmdEtherExchangesACommandWithTheUdpDevice) {
    std::vector<uint8_t> body = {0x10, 0x20, 0x30, 0x40, 0x50};
    CmdReq req = Request(0x1234, body);
    ASSERT_EQ(CmdEther(&req, &ether_), 0) << GetErr();
    EXPECT_EQ(HexDigits(Response(req)), "001020304050") << "status 0, then the command body echoed";
    EXPECT_EQ(control_.Ask("last udp"), "vcid=1234 access=11223344 len=5 body=1020304050");
    EXPECT_EQ(control_.Ask("count udp"), "1");
}

TEST_F(WinDevices, CmdEtherSendsAgainToASilentDeviceAndEndsWithNoResponse) {
    // Three unanswered requests match the first send and two repeats, so the call runs out of
    // attempts.
    ASSERT_EQ(control_.Ask("silent udp 3"), "ok");
    std::vector<uint8_t> body = {1, 2, 3, 4};
    CmdReq req = Request(0x2222, body, 2, 100);
    const int64_t start = MonoNowNs();
    EXPECT_EQ(CmdEther(&req, &ether_), 90017);
    EXPECT_STREQ(GetErr(), "No Response");
    // Three waits of 100 ms make 300; the bound leaves 10 ms for timer rounding.
    EXPECT_GE(MonoElapsedMs(start), 290) << "three attempts of 100 ms";
    EXPECT_EQ(control_.Ask("count udp"), "3");

    // The device answers again once its script is used up.
    req = Request(0x2222, body);
    EXPECT_EQ(CmdEther(&req, &ether_), 0) << GetErr();
}

TEST_F(WinDevices, CmdEtherToAPortWithNoDeviceEndsWithTheConnectionError) {
    EtherParam nowhere = ether_;
    {
        WSADATA d{};
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &d), 0);
        // With port 0 in the address, bind lets the system pick a free port. Its number is read
        // before the socket is closed; afterwards this test has nothing listening there.
        SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        int len = sizeof sa;
        getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
        nowhere.remotePort = ntohs(sa.sin_port);
        closesocket(s);
        WSACleanup();
    }
    std::vector<uint8_t> body = {1, 2, 3, 4};
    CmdReq req = Request(0x1000, body, 2, 300);
    // A closed UDP port is answered by ICMP port unreachable, which reaches the caller as an error
    // of a later socket call; the code differs between the two systems.
    const int expected = UnderWine() ? WSAECONNREFUSED : WSAECONNRESET;
    EXPECT_EQ(CmdEther(&req, &nowhere), expected);
    EXPECT_EQ(std::string(GetErr()), "Ether RX Recv Error, " + std::to_string(expected));
    if (UnderWine())
        NoteWineDifference(
            "CmdEther to a closed UDP port ends with 10061 (WSAECONNREFUSED), in its second "
            "attempt; Windows ends it in the first with 10054 (WSAECONNRESET)");
}

TEST_F(WinDevices, FirmUpDeliversImagesToTheUdpDevice) {
    struct Case {
        const char* name;
        // Read as hex in two places, by the sink request as text and by strtoul for the command,
        // so both name the same number.
        const char* vcid;
        std::vector<uint8_t> image;
        size_t segments;
    };
    const Case cases[] = {
        {"one segment with its trailer", "cd45", RandomImage(65'792, 1), 1},
        {"two segments, two trailers", "6030", LargeImage(0xE0000, 512, 2), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(control_.Ask(std::string("sink udp ") + c.vcid), "ok");
        // FirmUp gets a pointer to this working copy, so the report is computed from c.image,
        // which the call cannot touch.
        std::vector<uint8_t> image = c.image;
        CmdReq req = Request(static_cast<uint32_t>(std::strtoul(c.vcid, nullptr, 16)), image, 2, 300);
        const int64_t start = MonoNowNs();
        ASSERT_EQ(FirmUp(&req, &ether_), 0) << GetErr();
        std::printf("%s: %zu bytes in %lld ms\n", c.name, c.image.size(),
                    static_cast<long long>(MonoElapsedMs(start)));
        EXPECT_EQ(Stored("udp"), ImageReport(c.image, c.segments));
        EXPECT_EQ(SockStarted, 0);
    }
}

TEST_F(WinDevices, RemoteEtherReachesTheDeviceBehindTheRelay) {
    std::vector<uint8_t> body = {0xAA, 0xBB, 0xCC, 0xDD};
    CmdReq req = Request(0x4321, body);
    RemoteAddr remote{};
    for (int i = 0; i < 8; ++i) remote.addr[i] = static_cast<unsigned char>(i + 1);
    // A value other than 0, so the 0 checked after the call must have been written by it.
    remote.status = 0xEE;
    ASSERT_EQ(RemoteEther(&req, &ether_, &remote), 0) << GetErr();
    EXPECT_EQ(remote.status, 0);
    EXPECT_EQ(HexDigits(Response(req)), "00aabbccdd");
    // Asks for the device behind the relay, so the command was passed on and not answered by the
    // relay itself.
    EXPECT_EQ(control_.Ask("last remote"), "vcid=4321 access=11223344 len=4 body=aabbccdd");
}

TEST_F(WinDevices, CmdSerialExchangesACommandOverTheComPort) {
    // The serial packet's special bytes, escaped on the line.
    std::vector<uint8_t> body = {0x01, 0xA2, 0xA3, 0x04};
    CmdReq req = Request(0x5678, body);
    ASSERT_EQ(CmdSerial(&req, &serial_), 0) << GetErr();
    // a2 and a3 come back as they went out, so the escapes were undone in both directions.
    EXPECT_EQ(HexDigits(Response(req)), "0001a2a304");
    EXPECT_EQ(resp_[req.respLen], 0) << "a zero after the body";
    EXPECT_EQ(control_.Ask("last serial"), "vcid=5678 access=11223344 len=4 body=01a2a304");
}

TEST_F(WinDevices, CmdSerialSendsAgainToASilentDeviceAndEndsWithNoResponse) {
    ASSERT_EQ(control_.Ask("silent serial 2"), "ok");
    std::vector<uint8_t> body = {9, 8, 7, 6};
    CmdReq req = Request(0x1111, body, 1, 100);
    EXPECT_EQ(CmdSerial(&req, &serial_), 90017);
    EXPECT_EQ(control_.Ask("count serial"), "2");
    req = Request(0x1111, body);
    EXPECT_EQ(CmdSerial(&req, &serial_), 0) << GetErr();
}

TEST_F(WinDevices, FirmUpSerialDeliversAnImageOverTheComPort) {
    ASSERT_EQ(control_.Ask("sink serial cd45"), "ok");
    const std::vector<uint8_t> original = RandomImage(65'792, 7);
    std::vector<uint8_t> image = original;
    CmdReq req = Request(0xCD45, image, 2, 300);
    const int64_t start = MonoNowNs();
    ASSERT_EQ(FirmUpSerial(&req, &serial_), 0) << GetErr();
    std::printf("serial upload: %zu bytes in %lld ms\n", original.size(),
                static_cast<long long>(MonoElapsedMs(start)));
    EXPECT_EQ(Stored("serial"), ImageReport(original, 1));
}

TEST_F(WinDevices, RemoteSerialReachesTheDeviceBehindTheRelay) {
    std::vector<uint8_t> body = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    CmdReq req = Request(0x0777, body);
    RemoteAddr remote{};
    for (int i = 0; i < 8; ++i) remote.addr[i] = static_cast<unsigned char>(i + 1);
    ASSERT_EQ(RemoteSerial(&req, &serial_, &remote), 0) << GetErr();
    EXPECT_EQ(HexDigits(Response(req)), "00112233445566");
    EXPECT_EQ(control_.Ask("last remote"), "vcid=0777 access=11223344 len=6 body=112233445566");
}

// ChkSerial lists exactly the ports that UART_Init opens: the harness's
// pseudo-terminals, and not a device that is no serial port (a COM name
// that the prefix maps to /dev/null, which opens but has no line settings).
TEST_F(WinDevices, ChkSerialListsWhatUartInitOpens) {
    char list[255 * 7] = {};
    const int n = ChkSerial(list);
    const struct {
        const char* harness;
        bool port;
    } cases[] = {
        {"DEVCMD_WIN_SERIAL", true},
        {"DEVCMD_WIN_ECHO", true},
        {"DEVCMD_WIN_STALLED", true},
        {"DEVCMD_WIN_NOT_A_PORT", false},
    };
    for (const auto& c : cases) {
        const std::string name = HarnessValue(c.harness);
        SCOPED_TRACE(std::string(c.harness) + " " + name);
        ASSERT_FALSE(name.empty());
        bool listed = false;
        for (int i = 0; i < n; ++i) listed = listed || name == (list + i * 7);
        EXPECT_EQ(listed, c.port);
        void* h = UART_Init(name.c_str());
        EXPECT_EQ(h != nullptr, c.port) << GetErr();
        if (h != nullptr) {
            EXPECT_EQ(UART_Close(h), 1);
        } else {
            EXPECT_EQ(std::string(GetErr()), name + " is not Available\n");
        }
    }
}

// A line that never drains (a pseudo-terminal that nobody reads): every write
// ends within twice the time its bytes need on the line and a little more,
// the one that finds the line full with fewer bytes written; and a command
// cancelled while its write waits ends as cancelled once the write ends.
TEST_F(WinDevices, WritesToALineThatDoesNotDrainEndWithinTheirBound) {
    const std::string stalled = HarnessValue("DEVCMD_WIN_STALLED");
    void* h = UART_Init(stalled.c_str());
    ASSERT_NE(h, nullptr) << GetErr();
    ASSERT_EQ(UART_InitDev(115200, 8, "NO", "ONE", h), 1) << GetErr();
    // UART_TX waits at most max(1 s, the line's time for the block, what is
    // queued and 1024 bytes more) + 0.1 s: 3000 bytes at 115200 bit/s and
    // 10 bits a byte are 260 ms on the line, so the second is the bound.
    constexpr int64_t kBoundMs = 1000 + 100;
    std::vector<uint8_t> block(3000, 0x55);
    int writes = 0;
    int64_t longest = 0;
    int ok = 1;
    while (ok == 1 && writes < 400) {
        const int64_t start = MonoNowNs();
        ok = UART_TX(block.data(), static_cast<int32_t>(block.size()), h);
        longest = std::max<int64_t>(longest, MonoElapsedMs(start));
        ++writes;
    }
    ASSERT_EQ(ok, 0) << writes << " writes of 3000 bytes all went out";
    EXPECT_EQ(ErrCode, 90024) << GetErr();
    EXPECT_EQ(std::string(GetErr()).rfind("Can't Send All Data, ", 0), 0u) << GetErr();
    EXPECT_LE(longest, kBoundMs + 300) << "the slowest of " << writes << " writes";
    EXPECT_EQ(UART_Close(h), 1);

    // The line is full now: a command's write waits, and a cancel from
    // another thread is seen when the bounded write ends.
    SerialParam line = serial_;
    std::snprintf(line.port, sizeof line.port, "%s", stalled.c_str());
    std::vector<uint8_t> body(1000, 0x11);
    CmdReq req = Request(0x1234, body, 0, 100);
    std::thread cancel([] {
        SleepMs(50);
        OperationCancel();
    });
    const int64_t start = MonoNowNs();
    const int rc = CmdSerial(&req, &line);
    const int64_t took = MonoElapsedMs(start);
    cancel.join();
    EXPECT_EQ(rc, 91001) << GetErr();
    EXPECT_LE(took, kBoundMs + 300);
}

// Winsock counts the uses of the sockets library per process, and its last
// end destroys every socket of the process. An upload on one thread holds a
// use for each segment and ends it when the segment is done; commands on
// another thread meanwhile must hold uses of their own. Nothing else in the
// process holds Winsock here (no control socket, no ETHER_Init): a host of
// the library need not call ETHER_Init for this to work.
TEST(WinThreads, AnUploadOnOneThreadLeavesTheCommandsOfAnotherAlone) {
    testsupport::ResetLibraryState();
    EtherParam ether{};
    std::snprintf(ether.remoteIp, sizeof ether.remoteIp, "127.0.0.1");
    ether.remotePort = static_cast<uint16_t>(std::atoi(HarnessValue("DEVCMD_WIN_UDP_PORT").c_str()));
    ASSERT_NE(ether.remotePort, 0);

    constexpr int kUploads = 12;
    std::atomic<bool> uploading{true};
    int uploadFailures = 0;
    std::string firstUploadFailure;
    std::thread uploader([&] {
        for (int i = 0; i < kUploads; ++i) {
            // 16 chunks: each upload starts and ends its own use of Winsock.
            std::vector<uint8_t> image = RandomImage(16 * 1024, static_cast<uint32_t>(i + 1));
            uint8_t resp[2048];
            CmdReq req{};
            req.vcid = 0x2345;
            req.cmd = image.data();
            req.cmdLen = static_cast<int32_t>(image.size());
            req.resp = resp;
            req.respLen = sizeof resp;
            req.retry = 2;
            req.timeout = 500;
            const int rc = FirmUp(&req, &ether);
            if (rc != 0 && uploadFailures++ == 0) firstUploadFailure = std::to_string(rc);
        }
        uploading = false;
    });

    int commands = 0;
    int failures = 0;
    int firstFailure = 0;
    std::vector<uint8_t> body = {0x10, 0x20, 0x30, 0x40};
    while (uploading || commands < 50) {
        uint8_t resp[64];
        CmdReq req{};
        req.vcid = 0x1234;
        req.cmd = body.data();
        req.cmdLen = static_cast<int32_t>(body.size());
        req.resp = resp;
        req.respLen = sizeof resp;
        req.retry = 2;
        req.timeout = 500;
        const int rc = CmdEther(&req, &ether);
        ++commands;
        if (rc != 0 && failures++ == 0) firstFailure = rc;
    }
    uploader.join();
    std::printf("%d commands beside %d uploads\n", commands, kUploads);
    EXPECT_EQ(uploadFailures, 0) << "first failure: " << firstUploadFailure;
    EXPECT_EQ(failures, 0) << "of " << commands << " commands; the first failed with " << firstFailure;
    EXPECT_EQ(SockStarted, 0);
}

// The parallel operations steer every send with a static ARP entry. Wine's
// ARP entry calls change nothing (and on Windows they would change the
// host's table), so they go to stand-ins here that record which hardware
// address each send was steered to; the datagrams themselves are real, and
// all "devices" are the one simulated device on 127.0.0.1.
std::vector<std::string> steering;

// Follows the two-step protocol of GetInterfaceInfo: a null or short table yields
// ERROR_INSUFFICIENT_BUFFER with the size needed, and a call with enough room is filled in. The
// index 7 is expected back in the steering records, such as delete 7.
DWORD WINAPI OneAdapter(PIP_INTERFACE_INFO table, PULONG size) {
    const ULONG needed = sizeof(IP_INTERFACE_INFO);
    if (table == nullptr || *size < needed) {
        *size = needed;
        return ERROR_INSUFFICIENT_BUFFER;
    }
    std::memset(table, 0, needed);
    table->NumAdapters = 1;
    table->Adapter[0].Index = 7;
    return NO_ERROR;
}

DWORD WINAPI NoteDeletion(PMIB_IPNETROW row) {
    steering.push_back("delete " + std::to_string(row->dwIndex));
    return NO_ERROR;
}

// dwPhysAddrLen says how many bytes of bPhysAddr are valid; six of them give a record like create
// 7 0200000000a1.
DWORD WINAPI NoteCreation(PMIB_IPNETROW row) {
    steering.push_back("create " + std::to_string(row->dwIndex) + " " +
                       HexDigits(std::vector<uint8_t>(row->bPhysAddr, row->bPhysAddr + row->dwPhysAddrLen)));
    return NO_ERROR;
}

class WinParallel : public WinDevices {
  protected:
    void SetUp() override {
        WinDevices::SetUp();
        steering.clear();
        ether::win::IpHelperCalls calls = ether::win::RealIpHelperCalls();
        calls.getInterfaceInfo = &OneAdapter;
        calls.deleteIpNetEntry = &NoteDeletion;
        calls.createIpNetEntry = &NoteCreation;
        ether::win::ActiveIpHelperCalls() = calls;
    }
    void TearDown() override { ether::win::ActiveIpHelperCalls() = ether::win::RealIpHelperCalls(); }

    // Two devices at the simulated device's address.
    ParaCmdReq Request(uint32_t vcid, std::vector<uint8_t>& body, int32_t retry, int32_t timeout) {
        ParaCmdReq r{};
        r.vcid = vcid;
        r.cmd = body.data();
        r.cmdLen = static_cast<int32_t>(body.size());
        r.respList = resps_;
        r.respLenList = lens_;
        r.retry = retry;
        r.timeout = timeout;
        r.count = 2;
        r.macList = macs_;
        r.resultList = results_;
        for (int i = 0; i < 2; ++i) {
            resps_[i] = bufs_[i];
            lens_[i] = sizeof bufs_[i];
            macs_[i] = &mac_[i];
            results_[i] = 0;
        }
        return r;
    }

    // The addresses differ in their last byte, which tells the two sends apart in steering.
    MacAddr mac_[2] = {{{0x02, 0, 0, 0, 0, 0xA1}}, {{0x02, 0, 0, 0, 0, 0xB2}}};
    MacAddr* macs_[2] = {};
    uint8_t bufs_[2][1600] = {};
    unsigned char* resps_[2] = {};
    int32_t lens_[2] = {};
    int32_t results_[2] = {};
};

TEST_F(WinParallel, ParaCmdEtherSteersEachSendAndEveryDeviceAnswers) {
    std::vector<uint8_t> body = {5, 6, 7, 8};
    ParaCmdReq req = Request(0x0abc, body, 1, 500);
    ASSERT_EQ(ParaCmdEther(&req, &ether_), 0) << GetErr();
    EXPECT_EQ(results_[0], 0);
    EXPECT_EQ(results_[1], 0);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(lens_[i], 5);
        EXPECT_EQ(HexDigits(std::vector<uint8_t>(bufs_[i], bufs_[i] + 5)), "0005060708");
    }
    // Before each send the entry is pointed at that device; at the end it
    // is cleared.
    const std::vector<std::string> want = {"delete 7", "create 7 0200000000a1", "delete 7",
                                           "create 7 0200000000b2", "delete 7"};
    EXPECT_EQ(steering, want);
    EXPECT_EQ(control_.Ask("count udp"), "2");
}

TEST_F(WinParallel, ParaFirmUpDeliversTheImageToEveryDevice) {
    ASSERT_EQ(control_.Ask("sink udp cd45"), "ok");
    const std::vector<uint8_t> original = RandomImage(65'792, 11);
    std::vector<uint8_t> image = original;
    ParaCmdReq req = Request(0xCD45, image, 2, 300);
    ASSERT_EQ(ParaFirmUp(&req, &ether_), 0) << GetErr();
    EXPECT_EQ(results_[0], 0);
    EXPECT_EQ(results_[1], 0);
    // Both devices are one simulated device: it takes each chunk twice, the
    // second time as a resend, and stores it once.
    EXPECT_EQ(Stored("udp"), ImageReport(original, 1));
    size_t creations = 0;
    for (const std::string& s : steering) creations += s.rfind("create", 0) == 0 ? 1 : 0;
    // 65'792 bytes are 64 chunks of 1024 and one of 256, 65 in all, so two devices need at least
    // 130 creations; resends can add more.
    EXPECT_GE(creations, 2u * 65u) << "every chunk to every device is steered";
}

// The serial primitives on the echo line, which sends back every byte. The
// fixture uses them below the table of the library's own port handles, so
// that the port's Win32 handle is at hand for looking at its input queue.
class WinEchoLine : public testing::Test {
  protected:
    void SetUp() override {
        name_ = HarnessValue("DEVCMD_WIN_ECHO");
        ASSERT_FALSE(name_.empty()) << "no echo line: run this program through tests/win/with-sim.sh";
        h_ = UartInit(name_.c_str());
        ASSERT_NE(h_, nullptr) << GetErr();
        ASSERT_EQ(UartInitDev(115200, 8, "NO", "ONE", h_), 1) << GetErr();
        // Opening the port may leave state behind; from here on ErrCode and GetErr tell only of
        // the test's own calls.
        testsupport::ResetLibraryState();
    }
    void TearDown() override {
        // TearDown also runs when SetUp stopped early, and then there may be no port to close.
        if (h_ != nullptr) {
            EXPECT_EQ(UartClose(h_), 1);
        }
    }
    // Sends `bytes` and waits until the echo of all of them is queued.
    void Echo(const std::vector<uint8_t>& bytes) {
        ASSERT_EQ(UartTx(bytes.data(), static_cast<int32_t>(bytes.size()), h_), 1) << GetErr();
        const int64_t start = MonoNowNs();
        // Looks at the queue length without reading, so the bytes stay for the test. Rx then meets
        // a known queue and its result does not depend on timing.
        for (;;) {
            COMSTAT st{};
            DWORD errors = 0;
            ASSERT_TRUE(ClearCommError(h_, &errors, &st));
            if (st.cbInQue >= bytes.size()) return;
            ASSERT_LT(MonoElapsedMs(start), 3000) << "the echo did not come back";
            SleepMs(2);
        }
    }
    int Rx(uint8_t* buf, uint32_t* size, uint32_t term, uint32_t mode) {
        return UartRx(buf, size, term, mode, h_);
    }
    std::string name_;
    void* h_ = nullptr;
};

TEST_F(WinEchoLine, TerminationModeStopsAtTheTerminatorAndLeavesTheRestQueued) {
    Echo({0xA1, 0xA2, 0xA3});
    uint8_t buf[16] = {};
    uint32_t size = sizeof buf;
    ASSERT_EQ(Rx(buf, &size, 0xA2, 1), 1) << GetErr();
    ASSERT_EQ(size, 2u);
    EXPECT_EQ(buf[0], 0xA1);
    EXPECT_EQ(buf[1], 0xA2);
    size = sizeof buf;
    // Mode 0 takes whatever is queued, here the a3 that the first read left behind; the next read
    // finds an empty queue.
    ASSERT_EQ(Rx(buf, &size, 0, 0), 1);
    ASSERT_EQ(size, 1u);
    EXPECT_EQ(buf[0], 0xA3);
    size = sizeof buf;
    EXPECT_EQ(Rx(buf, &size, 0xA2, 1), 0);
    EXPECT_EQ(ErrCode, 90027);
    EXPECT_STREQ(GetErr(), "No Data Recieved from COM Port");
    EXPECT_EQ(size, 0u);
}

TEST_F(WinEchoLine, CapacityAndTerminatorCases) {
    uint8_t buf[16] = {};
    // The terminator may be the last byte that fits: one byte into a capacity of one succeeds.
    uint32_t size = 1;
    Echo({0xA2});
    EXPECT_EQ(Rx(buf, &size, 0xA2, 1), 1);
    EXPECT_EQ(size, 1u);

    Echo({0xA1, 0xA2});
    // a1 fills the buffer before the terminator is reached, so the read fails; the message names
    // the capacity.
    size = 1;
    EXPECT_EQ(Rx(buf, &size, 0xA2, 1), 0);
    EXPECT_EQ(ErrCode, 90028);
    EXPECT_STREQ(GetErr(), "COM Read Buffer is too short, 1");
    size = sizeof buf;
    EXPECT_EQ(Rx(buf, &size, 0, 0), 1);  // the a2 left behind

    Echo({1, 2, 3, 4});
    size = 4;
    EXPECT_EQ(Rx(buf, &size, 0, 0), 0) << "as many bytes as the capacity is no success in drain mode";
    EXPECT_EQ(ErrCode, 90028);

    // Needs an empty queue: the size of 2 at the end shows that the failed read before it took its
    // four bytes.
    Echo({0x01, 0x02});
    size = sizeof buf;
    EXPECT_EQ(Rx(buf, &size, 0xA2, 1), 0);
    // 0xA2 is 162 in the message. The bytes read so far are still handed over, as size shows.
    EXPECT_EQ(ErrCode, 90024);
    EXPECT_STREQ(GetErr(), "No Termination Code 162 (COM)");
    EXPECT_EQ(size, 2u);
}

TEST_F(WinEchoLine, TheLongestWriteGoesOutWholeAndComesBack) {
    std::vector<uint8_t> block(3000);
    // Modulo 256 the pattern repeats only after 256 bytes, because 7 is odd; i = 37 gives 259,
    // stored as 3. A lost or shifted byte would show in the comparison.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7);
    // One over the limit is refused whole; the comparison at the end would fail if any of it had
    // gone out.
    EXPECT_EQ(UartTx(block.data(), 3001, h_), 0);
    EXPECT_EQ(ErrCode, 90025);
    EXPECT_STREQ(GetErr(), "Invalid DataLen 3001, (1~3000byte)");
    Echo(block);
    // Larger than the block, since a drain that fills its buffer exactly counts as a failure.
    std::vector<uint8_t> back(4000);
    uint32_t size = static_cast<uint32_t>(back.size());
    ASSERT_EQ(Rx(back.data(), &size, 0, 0), 1) << GetErr();
    back.resize(size);
    EXPECT_EQ(back, block);
}

TEST_F(WinEchoLine, WhereWineDiffersOnAPseudoTerminal) {
    DCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    dcb.BaudRate = 115200;
    dcb.fBinary = TRUE;
    dcb.ByteSize = 8;
    dcb.fRtsControl = RTS_CONTROL_TOGGLE;
    const BOOL toggled = SetCommState(h_, &dcb);
    const DWORD toggleError = toggled ? 0 : GetLastError();
    const BOOL dtr = EscapeCommFunction(h_, CLRDTR);
    const DWORD dtrError = dtr ? 0 : GetLastError();
    // h_ is still open here, so this is a second open of the same port; if it succeeds it is
    // closed again and only the result counts.
    void* second = UartInit(name_.c_str());
    if (second != nullptr) UartClose(second);
    if (UnderWine()) {
        // UART_InitDev succeeded in SetUp all the same: the back-end applies
        // the settings without the toggle mode when the port has none.
        EXPECT_FALSE(toggled);
        EXPECT_EQ(toggleError, static_cast<DWORD>(ERROR_NOT_SUPPORTED));
        NoteWineDifference(
            "RTS toggle mode on a pseudo-terminal: SetCommState fails with 50 "
            "(ERROR_NOT_SUPPORTED); UART_InitDev then sets the line without it");
        // A failure here is noted but not required, unlike the toggle mode above.
        if (!dtr) {
            EXPECT_EQ(dtrError, static_cast<DWORD>(ERROR_NOT_SUPPORTED));
            NoteWineDifference("modem lines on a pseudo-terminal: EscapeCommFunction fails with 50");
        }
        EXPECT_NE(second, nullptr);
        NoteWineDifference("a second open of a COM port succeeds; Windows refuses it");
    } else {
        EXPECT_TRUE(toggled) << toggleError;
        EXPECT_EQ(second, nullptr) << "a COM port is not shared";
        // Still the code of the refused second open, the last library call made.
        EXPECT_EQ(ErrCode, 90021);
    }
}

}  // namespace
