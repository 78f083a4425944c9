#include "tools/report.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "core/errors.h"
#include "core/state.h"
#include "devcmd.h"

namespace devcmd::tool {

namespace {

struct CodeText {
    int32_t code;
    const char* format;
};

// Every code the library records, with its message format.
constexpr CodeText kCodes[] = {
    {kErrSendVcid, MSG_SEND_VCID},
    {kErrSendCmdLength, MSG_SEND_CMD_LENGTH},
    {kErrSendDataLength, MSG_SEND_DATA_LENGTH},
    {kErrRecvDataLength, MSG_RECV_DATA_LENGTH},
    {kErrFormatIndication, MSG_FORMAT_INDICATION},
    {kErrDataBodyLength, MSG_DATA_BODY_LENGTH},
    {kErrRecvSerialLength, MSG_RECV_SERIAL_LENGTH},
    {kErrCheckSum, MSG_CHECKSUM},
    {kErrTimeoutNotEnough, MSG_TIMEOUT_NOT_ENOUGH},
    {kErrNoResponse, MSG_NO_RESPONSE},
    {kErrComNotAvailable, "port is not Available"},
    {kErrComClose, MSG_COM_CLOSE},
    {kErrComNotSelected, MSG_COM_NOT_SELECTED},
    {kErrComPartial, MSG_COM_SHORT_WRITE},
    {kErrComDataLen, MSG_COM_DATA_LEN},
    {kErrComNoData, MSG_COM_NO_DATA},
    {kErrComReadShort, MSG_COM_READ_SHORT},
    {kErrBaudRate, MSG_BAUD_RATE},
    {kErrByteSize, MSG_BYTE_SIZE},
    {kErrParity, MSG_PARITY},
    {kErrStopBits, MSG_STOP_BITS},
    {kErrSetCommState, MSG_SET_COMM_STATE},
    {kErrSockOpen, MSG_SOCK_OPEN},
    {kErrSockClose, MSG_SOCK_CLOSE},
    {kErrSockNotOpen, MSG_SOCK_NOT_OPEN},
    {kErrSockShortSend, MSG_SOCK_SHORT_SEND},
    {kErrSockDataLen, MSG_SOCK_DATA_LEN},
    {kErrSockTxFull, MSG_SOCK_TX_FULL},
    {kErrSockNoData, MSG_SOCK_NO_DATA},
    {kErrSockReadShort, MSG_SOCK_READ_SHORT},
    {kErrLocalIp, MSG_LOCAL_IP},
    {kErrSetsockopt, MSG_SETSOCKOPT},
    {kErrBind, MSG_BIND},
    {kErrRemoteIp, MSG_REMOTE_IP},
    {kErrConnect, MSG_CONNECT},
    {kErrNoAdapters, MSG_NO_ADAPTERS},
    {kErrNoMemory, "Memory allocation failed"},
    {kErrListen, MSG_LISTEN},
    {kErrFirmSize, MSG_FIRM_SIZE},
    {kErrFirmChunk, MSG_FIRM_CHUNK},
    {kErrRemoteLength, MSG_REMOTE_LENGTH},
    {kErrRemoteStatus, MSG_REMOTE_STATUS},
};

}  // namespace

std::string OneLine(const std::string& message) {
    std::string s = message;
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
    for (char& c : s) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return s;
}

std::string DescribeCode(int32_t code) {
    if (code == 0) return "OK";
    if (code == kCancelCode) return "Operation cancelled";
    for (const CodeText& t : kCodes) {
        if (t.code != code) continue;
        std::string_view f = t.format;
        const size_t pct = f.find('%');
        if (pct != std::string_view::npos) f = f.substr(0, pct);
        while (!f.empty() && (f.back() == ' ' || f.back() == ',' || f.back() == '(' || f.back() == '\n'))
            f.remove_suffix(1);
        return std::string(f);
    }
    if (code > 0 && code < 4096) return std::strerror(code);
    return "error " + std::to_string(code);
}

ErrorInfo ErrorFor(int32_t result) {
    ErrorInfo e;
    e.code = result;
    if (result == 0) {
        e.message = "OK";
    } else if (result == kCancelCode) {
        e.message = "Operation cancelled";
    } else if (devcmd::ErrCode == result) {
        e.message = GetErr();
    } else {
        e.message = DescribeCode(result);
    }
    return e;
}

Json ErrorJson(const ErrorInfo& e) {
    Json j = Json::MakeObject();
    j.Set("code", e.code);
    j.Set("message", e.message);
    if (!e.hint.empty()) j.Set("hint", e.hint);
    return j;
}

void PrintError(const std::string& what, const ErrorInfo& e, const std::string& tail) {
    if (e.hint.empty()) {
        std::fprintf(stderr, "devcmd: %s: %s (code %d)%s\n", what.c_str(), OneLine(e.message).c_str(), e.code,
                     tail.c_str());
    } else {
        std::fprintf(stderr, "devcmd: %s: %s; library: %s (code %d)%s\n", what.c_str(), e.hint.c_str(),
                     OneLine(e.message).c_str(), e.code, tail.c_str());
    }
}

void PrintJson(const Json& doc) {
    const std::string text = doc.Dump(true);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace devcmd::tool
