// The library's failure codes and their messages, listed once.
//
// DEVCMD_ERRORS is the one table: a CODE row per library code (its enum
// name, its number, and the short text the command-line tool prints for it),
// each followed by the MSG rows of the messages recorded with that code.
// The enum, the message formats and the tool's code table are all expanded
// from it, so a code or a text is never written down twice.
//
// The formats become constexpr character arrays, not pointers: the compiler
// then checks every SetErr() call's arguments against its format, as it did
// for string literals. The texts are what hosts and their users already
// match on: keep every character, including the misspellings, doubled blanks
// and line feeds.
#pragma once

#include <cstdint>

// clang-format off
#define DEVCMD_ERRORS(CODE, MSG) \
    CODE(kErrSendVcid, 90001, "Send VCID (0~65535)")                               \
    MSG(MSG_SEND_VCID, "Send VCID (0~65535), %d")                                  \
    CODE(kErrSendCmdLength, 90002, "Send Cmd Length (4~1440 byte)")                \
    MSG(MSG_SEND_CMD_LENGTH, "Send Cmd Length (4~1440 byte), %d")                  \
    CODE(kErrSendDataLength, 90003, "Send Data Length (34~1472 byte)")             \
    MSG(MSG_SEND_DATA_LENGTH, "Send Data Length (34~1472 byte), %d")               \
    CODE(kErrNullArgument, 90004, "Invalid Argument")                              \
    MSG(MSG_NULL_ARGUMENT, "Invalid Argument, %s is NULL")                         \
    CODE(kErrRecvDataLength, 90011, "Invalid Recv Data Length (34~1472B)")         \
    MSG(MSG_RECV_DATA_LENGTH, "Invalid Recv Data Length (34~1472B), %d")           \
    CODE(kErrFormatIndication, 90012, "Format Indication Code(aaaaaaaa_aaaaaaab)") \
    MSG(MSG_FORMAT_INDICATION, "Format Indication Code(aaaaaaaa_aaaaaaab), %x")    \
    CODE(kErrDataBodyLength, 90013, "Data Body Length (20~1456B)")                 \
    MSG(MSG_DATA_BODY_LENGTH, "Data Body Length (20~1456B), %d")                   \
    CODE(kErrRecvSerialLength, 90014, "Recv Data Length(Serial) (34~2945Byte)")    \
    MSG(MSG_RECV_SERIAL_LENGTH, "Recv Data Length(Serial) (34~2945Byte), %d")      \
    CODE(kErrCheckSum, 90015, "CheckSUM Error")                                    \
    MSG(MSG_CHECKSUM, "CheckSUM Error, %02xn")                                     \
    CODE(kErrTimeoutNotEnough, 90016, "Timeout Period is not Enough")              \
    MSG(MSG_TIMEOUT_NOT_ENOUGH, "Timeout Period is not Enough")                    \
    CODE(kErrNoResponse, 90017, "No Response")                                     \
    MSG(MSG_NO_RESPONSE, "No Response")                                            \
    CODE(kErrComNotAvailable, 90021, "port is not Available")                      \
    MSG(MSG_COM_NOT_AVAILABLE, "%s is not Available\n")                            \
    CODE(kErrComClose, 90022, "COM port can not be closed")                        \
    MSG(MSG_COM_CLOSE, "COM port can not be closed")                               \
    CODE(kErrComNotSelected, 90023, "COM Port is not selected")                    \
    MSG(MSG_COM_NOT_SELECTED, "COM Port is not selected")                          \
    CODE(kErrComPartial, 90024, "Can't Send All Data")                             \
    MSG(MSG_COM_SHORT_WRITE, "Can't Send All Data, %d/%dB")                        \
    MSG(MSG_COM_NO_TERMINATION, "No Termination Code %02d (COM)")                  \
    CODE(kErrComDataLen, 90025, "Invalid DataLen")                                 \
    MSG(MSG_COM_DATA_LEN, "Invalid DataLen %d, (1~3000byte)")                      \
    CODE(kErrComNoData, 90027, "No Data Recieved from COM Port")                   \
    MSG(MSG_COM_NO_DATA, "No Data Recieved from COM Port")                         \
    CODE(kErrComReadShort, 90028, "COM Read Buffer is too short")                  \
    MSG(MSG_COM_READ_SHORT, "COM Read Buffer is too short, %d")                    \
    CODE(kErrBaudRate, 90031, "Invalid BaudRate")                                  \
    MSG(MSG_BAUD_RATE, "Invalid BaudRate  %d")                                     \
    CODE(kErrByteSize, 90032, "Invalid ByteSize")                                  \
    MSG(MSG_BYTE_SIZE, "Invalid ByteSize  %d \n")                                  \
    CODE(kErrParity, 90033, "Invalid Parity")                                      \
    MSG(MSG_PARITY, "Invalid Parity  %s \n")                                       \
    CODE(kErrStopBits, 90034, "Invalid StopBits")                                  \
    MSG(MSG_STOP_BITS, "Invalid StopBits  %s \n")                                  \
    CODE(kErrSetCommState, 90035, "UART InitDev SetCommState Error")               \
    MSG(MSG_SET_COMM_STATE, "UART InitDev SetCommState Error")                     \
    CODE(kErrSockOpen, 90041, "Ether Socket can't be opened")                      \
    MSG(MSG_SOCK_OPEN, "Ether Socket can't be opened, %d")                         \
    CODE(kErrSockClose, 90042, "Close Ether Socket opened yet")                    \
    MSG(MSG_SOCK_CLOSE, "Close Ether Socket opened yet, %d")                       \
    CODE(kErrSockNotOpen, 90043, "Ether Socket is not opened yet")                 \
    MSG(MSG_SOCK_NOT_OPEN, "Ether Socket is not opened yet")                       \
    CODE(kErrSockShortSend, 90044, "Can't Sned All Data")                          \
    MSG(MSG_SOCK_SHORT_SEND, "Can't Sned All Data %d/%dB")                         \
    CODE(kErrSockDataLen, 90045, "Invalid DataLen")                                \
    MSG(MSG_SOCK_DATA_LEN, "Invalid DataLen %d, (1~1472B)")                        \
    CODE(kErrSockTxFull, 90046, "Ether Tx Buffer Full")                            \
    MSG(MSG_SOCK_TX_FULL, "Ether Tx Buffer Full")                                  \
    CODE(kErrSockNoData, 90047, "No data in Ether Buffer")                         \
    MSG(MSG_SOCK_NO_DATA, "No data in Ether Buffer")                               \
    CODE(kErrSockReadShort, 90048, "Ether Read Buffer is too short")               \
    MSG(MSG_SOCK_READ_SHORT, "Ether Read Buffer is too short, %d")                 \
    CODE(kErrLocalIp, 90051, "Irregal Local IP")                                   \
    MSG(MSG_LOCAL_IP, "Irregal Local IP %s")                                       \
    CODE(kErrSetsockopt, 90052, "Setsockopt Error")                                \
    MSG(MSG_SETSOCKOPT, "Setsockopt Error")                                        \
    CODE(kErrBind, 90053, "Ether Bind")                                            \
    MSG(MSG_BIND, "Ether Bind %d")                                                 \
    CODE(kErrRemoteIp, 90054, "Irregal Remote IP")                                 \
    MSG(MSG_REMOTE_IP, "Irregal Remote IP %s")                                     \
    MSG(MSG_REMOTE_IP_ARP, "Irregal Remote IP, %s")                                \
    CODE(kErrConnect, 90055, "Ether Connect")                                      \
    MSG(MSG_CONNECT, "Ether Connect %d")                                           \
    CODE(kErrNoAdapters, 90056, "There are no network adapters with IPv4")         \
    MSG(MSG_NO_ADAPTERS, "There are no network adapters with IPv4")                \
    CODE(kErrNoMemory, 90057, "Memory allocation failed")                          \
    MSG(MSG_NO_MEMORY_ADDR, "Memory allocation failed for GetIpAddrTable")         \
    MSG(MSG_NO_MEMORY_IF, "Unable to allocate memory for GetInterfaceInfo")        \
    MSG(MSG_NO_MEMORY_TARGETS, "Unable to allocate memory for %d targets")         \
    CODE(kErrSteering, 90058, "ARP Steering Error")                                \
    MSG(MSG_STEERING, "ARP Steering Error, %d")                                    \
    CODE(kErrListen, 90059, "Ether Listen")                                        \
    MSG(MSG_LISTEN, "Ether Listen %d")                                             \
    CODE(kErrFirmSize, 90061, "Invalid Firmware Size")                             \
    MSG(MSG_FIRM_SIZE, "Invalid Firmware Size, %d")                                \
    CODE(kErrFirmChunk, 90062, "Firm Size or SeqNum is Invalid")                   \
    MSG(MSG_FIRM_CHUNK, "Firm Size or SeqNum is Invalid")                          \
    MSG(MSG_FIRM_LAST_CHUNK, "Firm Size or SeqNum is invalid")                     \
    CODE(kErrRemoteLength, 90071, "Send RemoteCmd Length (4~1392 byte)")           \
    MSG(MSG_REMOTE_LENGTH, "Send RemoteCmd Length (4~1392 byte), %d")              \
    CODE(kErrRemoteStatus, 90072, "RemoteCmd Error, 0x")                           \
    MSG(MSG_REMOTE_STATUS, "RemoteCmd Error, 0x%02x")                              \
    CODE(kErrCancelled, 91001, "Operation cancelled")                              \
    /* Messages whose code is the platform's error number, or that leave */        \
    /* the code as it was. */                                                      \
    MSG(MSG_UART_WRITE, "UART TX WriteFile Error, %d")                             \
    MSG(MSG_UART_READ, "UART RX ReadFile Error, %d")                               \
    MSG(MSG_SOCK_SEND, "Ether Send Error, %d")                                     \
    MSG(MSG_SOCK_RECV, "Ether RX Recv Error, %d")                                  \
    MSG(MSG_WINSOCK_INIT, "Winsock Init, %d")                                      \
    MSG(MSG_ACCEPT, "Ether Accept %d")                                             \
    MSG(MSG_OPT_NODELAY, "Ether setsockopt TCP_NODELAY, %d")                       \
    MSG(MSG_OPT_RCVBUF, "Ether setsockopt SO_RCVBUF, %d")                          \
    MSG(MSG_OPT_SNDBUF, "Ether setsockopt SO_SNDBUF, %d")                          \
    MSG(MSG_ADDR_TABLE, "GetIpAddrTable failed: %d")                               \
    MSG(MSG_IF_INFO, "GetInterfaceInfo failed with error: %d")                     \
    MSG(MSG_ARP_ENTRY, "ARP Entry Error : %d")
// clang-format on

namespace devcmd {

#define DEVCMD_ERRORS_NONE_(...)
#define DEVCMD_ERRORS_ENUM_(name, value, text) name = (value),
// The enumeration is unscoped with a fixed 32-bit type, so its names are used without a prefix and
// convert to int32_t by themselves. Each value is written out in the table, so gaps such as the
// one between 90004 and 90011 are kept and inserting a row renumbers nothing. The compiler rejects
// a repeated name but accepts a repeated number, so a new row needs a number that no other row
// has.
enum ErrorCode : int32_t { DEVCMD_ERRORS(DEVCMD_ERRORS_ENUM_, DEVCMD_ERRORS_NONE_) };
#undef DEVCMD_ERRORS_ENUM_

// Makes one array per MSG row, sized by its literal with the closing zero: MSG_NO_RESPONSE holds
// 11 characters and the zero, 12 bytes. Being inline, the array is a single object however many
// source files include this header. The semicolon is part of the row, since each row is a
// declaration of its own here and not an item in a list.
#define DEVCMD_ERRORS_FORMAT_(name, text) inline constexpr char name[] = text;
// The helpers change places compared with the enum: CODE rows vanish and MSG rows stay. Nothing in
// the result ties a message to the code above it in the table; the pair is made where SetErr() is
// called, as RefuseNull does with kErrNullArgument and MSG_NULL_ARGUMENT. A code may therefore
// have several messages, as 90057 has three. Changing a conversion in a format means changing the
// arguments of each call that uses it.
DEVCMD_ERRORS(DEVCMD_ERRORS_NONE_, DEVCMD_ERRORS_FORMAT_)
#undef DEVCMD_ERRORS_FORMAT_

// One row per library code, in the table's order.
struct ErrorCodeInfo {
    // The same number as the enumerator's. A recorded error may instead carry the platform's own
    // error number, which has no row here, so a search by code must cope with finding nothing.
    int32_t code;
    // Points to a string literal, which lives as long as the program and is never freed. Renaming
    // the enumerator in the table changes this text with it.
    const char* name;  // the enum name, e.g. "kErrNoResponse"
    // Plain text, not a format: it has no conversions, so it can be printed without arguments.
    // Where a message inserts a value, this text leaves it out or uses a general word: 90021 says
    // "port" where its message has %s.
    const char* text;  // what the code means, in a few words
};

// Builds one initializer from a CODE row. The # operator turns the name into a string exactly as
// it is spelled in the table, so the row for 90015 becomes ErrorCodeInfo{90015, "kErrCheckSum",
// "CheckSUM Error"}, with the comma that separates it from the next.
#define DEVCMD_ERRORS_INFO_(name, value, text) ErrorCodeInfo{value, #name, text},
// The length comes from the number of CODE rows, so a new row in the table appears here with no
// other edit. A code is not an index: because of the gaps, 90004 is at index 3 and 90011 at index
// 4, and a lookup has to compare the code fields. The rows happen to ascend by number, but nothing
// here enforces that. The array is constant data, ready before any code runs, and shared by all
// the files that include this header.
inline constexpr ErrorCodeInfo kErrorCodes[] = {DEVCMD_ERRORS(DEVCMD_ERRORS_INFO_, DEVCMD_ERRORS_NONE_)};
#undef DEVCMD_ERRORS_INFO_
#undef DEVCMD_ERRORS_NONE_

}  // namespace devcmd
