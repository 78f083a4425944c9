// Null arguments at the C edge: one row per pointer of every exported
// function that takes one, with the result, code and message it must give.
// Functions that take no pointer (GetErr, OperationCancel, ETHER_Init,
// ETHER_Close, ETHER_OpenSock, ETHER_OptNoDelay, ETHER_Accept,
// ETHER_CloseSock) have no row.
//
// The rows run against working records: every other argument is sound and
// names a real target, so that a row whose null slipped through would send
// something (which the tests watch for). Rows that steer (`steers`) could
// touch the neighbour table and run only in a namespace of the rig.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/state.h"
#include "devcmd.h"

namespace robust {

// "Before": what a row whose function records nothing leaves.
inline constexpr int32_t kBeforeCode = 4242;
inline constexpr const char kBeforeMsg[] = "before";

struct NullCase {
    std::string name;
    bool steers = false;
    std::function<int()> call;
    int result = 0;
    int32_t code = 0;
    std::string msg;
    // For the parallel operations: every result entry must hold the code.
    std::vector<int32_t>* results = nullptr;
};

// Sound records for the rows: an Ethernet target, a serial target, an open
// port of the test's own and a UDP socket connected to the Ethernet target.
struct NullTargets {
    EtherParam ether{};
    SerialParam serial{};
    void* port = nullptr;
    int sock = -1;

    uint8_t body[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t image[2048] = {};
    uint8_t resp[3000] = {};
    MacAddr macs[2] = {{{0x02, 0xdc, 0, 0, 0, 1}}, {{0x02, 0xdc, 0, 0, 0, 2}}};
    RemoteAddr remote{};

    // Per-row working state, made afresh by Req() and Para().
    CmdReq req{};
    ParaCmdReq para{};
    uint8_t paraBufs[2][1600] = {};
    unsigned char* respPtrs[2] = {};
    int32_t lens[2] = {};
    MacAddr* macPtrs[2] = {};
    std::vector<int32_t> results;

    CmdReq* Req(bool firmware = false) {
        req = CmdReq{};
        req.vcid = 0x1234;
        req.cmd = firmware ? image : body;
        req.cmdLen = firmware ? static_cast<int32_t>(sizeof image) : static_cast<int32_t>(sizeof body);
        req.resp = resp;
        req.respLen = sizeof resp;
        req.retry = 0;
        req.timeout = 100;
        return &req;
    }
    ParaCmdReq* Para(bool firmware = false) {
        for (int i = 0; i < 2; ++i) {
            respPtrs[i] = paraBufs[i];
            lens[i] = 1472;
            macPtrs[i] = &macs[i];
        }
        results.assign(2, 0);
        para = ParaCmdReq{};
        para.vcid = 0x1234;
        para.cmd = firmware ? image : body;
        para.cmdLen = firmware ? static_cast<int32_t>(sizeof image) : static_cast<int32_t>(sizeof body);
        para.respList = respPtrs;
        para.respLenList = lens;
        para.retry = 0;
        para.timeout = 100;
        para.count = 2;
        para.macList = macPtrs;
        para.resultList = results.data();
        return &para;
    }
};

inline std::string NullMsg(const std::string& what) {
    return "Invalid Argument, " + what + " is NULL";
}

inline std::vector<NullCase> NullCases(NullTargets& t) {
    std::vector<NullCase> c;
    const auto refuse = [&](std::string name, std::function<int()> call, int result, const std::string& what,
                            bool steers = false, std::vector<int32_t>* results = nullptr) {
        c.push_back({std::move(name), steers, std::move(call), result, 90004, NullMsg(what), results});
    };
    // Library state: a null id has no value to store; the current one stays.
    c.push_back({"AccessIdSetup(NULL)", false,
                 [] {
                     const uint32_t was = devcmd::AccessId;
                     return AccessIdSetup(nullptr) == was && devcmd::AccessId == was ? 1 : 0;
                 },
                 1, kBeforeCode, kBeforeMsg});

    // Socket primitives.
    static const uint16_t kZero = 0;
    refuse(
        "ETHER_InitDev localIp",
        [&t] { return ETHER_InitDev(nullptr, &kZero, t.ether.remoteIp, &t.ether.remotePort, t.sock); }, 0,
        "localIp");
    refuse(
        "ETHER_InitDev localPort",
        [&t] { return ETHER_InitDev("127.0.0.1", nullptr, t.ether.remoteIp, &t.ether.remotePort, t.sock); },
        0, "localPort");
    refuse(
        "ETHER_InitDev remoteIp",
        [&t] { return ETHER_InitDev("", &kZero, nullptr, &t.ether.remotePort, t.sock); }, 0, "remoteIp");
    refuse(
        "ETHER_InitDev remotePort",
        [&t] { return ETHER_InitDev("", &kZero, t.ether.remoteIp, nullptr, t.sock); }, 0, "remotePort");
    refuse(
        "ETHER_TX data", [&t] { return ETHER_TX(nullptr, 34, t.sock); }, 0, "data");
    c.push_back({"ETHER_TX data, no length", false, [&t] { return ETHER_TX(nullptr, 0, t.sock); }, 0, 90045,
                 "Invalid DataLen 0, (1~1472B)"});
    refuse(
        "ETHER_RX buf",
        [&t] {
            int n = 100;
            return ETHER_RX(nullptr, &n, t.sock);
        },
        0, "buf");
    refuse(
        "ETHER_RX size", [&t] { return ETHER_RX(t.resp, nullptr, t.sock); }, 0, "size");

    // Host network helpers.
    refuse(
        "ChkEther", [] { return ChkEther(nullptr); }, 0, "ipList");
    refuse(
        "SetARP ip", [&t] { return SetARP(nullptr, &t.macs[0]); }, 0, "ip", true);
    refuse(
        "SetARP mac", [&t] { return SetARP(t.ether.remoteIp, nullptr); }, 0, "mac", true);
    refuse(
        "ClrARP ip", [] { return ClrARP(nullptr); }, 0, "ip", true);

    // Serial primitives: the codes of a missing port and of bad words stand
    // for their nulls; ChkSerial records nothing whatever happens.
    c.push_back({"ChkSerial", false, [] { return ChkSerial(nullptr); }, 0, kBeforeCode, kBeforeMsg});
    c.push_back({"UART_Init", false, [] { return UART_Init(nullptr) == nullptr ? 0 : 1; }, 0, 90021,
                 "(null) is not Available\n"});
    c.push_back({"UART_InitDev handle", false, [] { return UART_InitDev(9600, 8, "NO", "ONE", nullptr); }, 0,
                 90023, "COM Port is not selected"});
    c.push_back({"UART_InitDev parity", false, [&t] { return UART_InitDev(9600, 8, nullptr, "ONE", t.port); },
                 0, 90033, "Invalid Parity  (null) \n"});
    c.push_back({"UART_InitDev stopBits", false,
                 [&t] { return UART_InitDev(9600, 8, "NO", nullptr, t.port); }, 0, 90034,
                 "Invalid StopBits  (null) \n"});
    c.push_back(
        {"UART_Close", false, [] { return UART_Close(nullptr); }, 0, 90022, "COM port can not be closed"});
    c.push_back({"UART_TX handle", false, [] { return UART_TX("x", 1, nullptr); }, 0, 90023,
                 "COM Port is not selected"});
    refuse(
        "UART_TX data", [&t] { return UART_TX(nullptr, 1, t.port); }, 0, "data");
    c.push_back({"UART_TX data, no length", false, [&t] { return UART_TX(nullptr, 0, t.port); }, 0, 90025,
                 "Invalid DataLen 0, (1~3000byte)"});
    c.push_back({"UART_RX handle", false,
                 [&t] {
                     uint32_t n = 16;
                     return UART_RX(t.resp, &n, 0xa2, 1, nullptr);
                 },
                 0, 90023, "COM Port is not selected"});
    refuse(
        "UART_RX buf",
        [&t] {
            uint32_t n = 16;
            return UART_RX(nullptr, &n, 0xa2, 1, t.port);
        },
        0, "buf");
    refuse(
        "UART_RX size", [&t] { return UART_RX(t.resp, nullptr, 0xa2, 1, t.port); }, 0, "size");

    // Operations on one device: the request, its body, each record.
    struct One {
        const char* fn;
        bool serial;
        bool remote;
        bool firmware;
        std::function<int(CmdReq*, const EtherParam*, const SerialParam*, RemoteAddr*)> call;
    };
    const One ones[] = {
        {"CmdSerial", true, false, false,
         [](CmdReq* r, const EtherParam*, const SerialParam* s, RemoteAddr*) { return CmdSerial(r, s); }},
        {"CmdEther", false, false, false,
         [](CmdReq* r, const EtherParam* e, const SerialParam*, RemoteAddr*) { return CmdEther(r, e); }},
        {"RemoteEther", false, true, false,
         [](CmdReq* r, const EtherParam* e, const SerialParam*, RemoteAddr* a) {
             return RemoteEther(r, e, a);
         }},
        {"RemoteSerial", true, true, false,
         [](CmdReq* r, const EtherParam*, const SerialParam* s, RemoteAddr* a) {
             return RemoteSerial(r, s, a);
         }},
        {"FirmUp", false, false, true,
         [](CmdReq* r, const EtherParam* e, const SerialParam*, RemoteAddr*) { return FirmUp(r, e); }},
        {"RemoteFirmUp", false, true, true,
         [](CmdReq* r, const EtherParam* e, const SerialParam*, RemoteAddr* a) {
             return RemoteFirmUp(r, e, a);
         }},
        {"FirmUpSerial", true, false, true,
         [](CmdReq* r, const EtherParam*, const SerialParam* s, RemoteAddr*) { return FirmUpSerial(r, s); }},
        {"RemoteFirmUpSerial", true, true, true,
         [](CmdReq* r, const EtherParam*, const SerialParam* s, RemoteAddr* a) {
             return RemoteFirmUpSerial(r, s, a);
         }},
    };
    for (const One& o : ones) {
        const std::string fn = o.fn;
        const auto call = o.call;
        const bool fw = o.firmware;
        refuse(
            fn + " req", [&t, call] { return call(nullptr, &t.ether, &t.serial, &t.remote); }, 90004, "req");
        if (o.serial) {
            refuse(
                fn + " serial", [&t, call, fw] { return call(t.Req(fw), &t.ether, nullptr, &t.remote); },
                90004, "serial");
        } else {
            refuse(
                fn + " ether", [&t, call, fw] { return call(t.Req(fw), nullptr, &t.serial, &t.remote); },
                90004, "ether");
        }
        if (o.remote)
            refuse(
                fn + " remote", [&t, call, fw] { return call(t.Req(fw), &t.ether, &t.serial, nullptr); },
                90004, "remote");
        refuse(
            fn + " cmd",
            [&t, call, fw] {
                CmdReq* r = t.Req(fw);
                r->cmd = nullptr;
                return call(r, &t.ether, &t.serial, &t.remote);
            },
            90004, "cmd");
        // A length out of range is refused by its own check, which never
        // reads the body: a null cmd there keeps that code.
        const int32_t lengthCode = fw ? 90061 : o.remote ? 90071 : 90002;
        const std::string lengthMsg = fw         ? "Invalid Firmware Size, 0"
                                      : o.remote ? "Send RemoteCmd Length (4~1392 byte), 0"
                                                 : "Send Cmd Length (4~1440 byte), 0";
        c.push_back({fn + " cmd, no body", false,
                     [&t, call, fw] {
                         CmdReq* r = t.Req(fw);
                         r->cmd = nullptr;
                         r->cmdLen = 0;
                         return call(r, &t.ether, &t.serial, &t.remote);
                     },
                     lengthCode, lengthCode, lengthMsg});
    }

    // The parallel operations: every array, and the entries of the devices
    // that take part, before anything is steered.
    struct Para {
        const char* fn;
        bool firmware;
        int (*call)(ParaCmdReq*, const EtherParam*);
    };
    const Para paras[] = {{"ParaCmdEther", false, ParaCmdEther}, {"ParaFirmUp", true, ParaFirmUp}};
    for (const Para& p : paras) {
        const std::string fn = p.fn;
        const auto call = p.call;
        const bool fw = p.firmware;
        refuse(
            fn + " req", [&t, call] { return call(nullptr, &t.ether); }, 90004, "req", true);
        refuse(
            fn + " ether", [&t, call, fw] { return call(t.Para(fw), nullptr); }, 90004, "ether", true);
        refuse(
            fn + " resultList",
            [&t, call, fw] {
                ParaCmdReq* r = t.Para(fw);
                r->resultList = nullptr;
                return call(r, &t.ether);
            },
            90004, "resultList", true);
        const auto field = [&](const std::string& what, std::function<void(ParaCmdReq*)> spoil) {
            refuse(
                fn + " " + what,
                [&t, call, fw, spoil] {
                    ParaCmdReq* r = t.Para(fw);
                    spoil(r);
                    return call(r, &t.ether);
                },
                90004, what, true, &t.results);
        };
        field("cmd", [](ParaCmdReq* r) { r->cmd = nullptr; });
        field("respList", [](ParaCmdReq* r) { r->respList = nullptr; });
        field("respLenList", [](ParaCmdReq* r) { r->respLenList = nullptr; });
        field("macList", [](ParaCmdReq* r) { r->macList = nullptr; });
        field("respList[1]", [](ParaCmdReq* r) { r->respList[1] = nullptr; });
        field("macList[1]", [](ParaCmdReq* r) { r->macList[1] = nullptr; });
    }
    return c;
}

}  // namespace robust
