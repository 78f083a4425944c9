// The library's failure codes and their messages.
//
// Messages are kept as string-literal macros rather than constants so that
// the compiler checks every SetErr() call's arguments against its format.
// The texts are what hosts and their users already match on: keep every
// character, including the misspellings, doubled blanks and line feeds.
#pragma once

#include <cstdint>

namespace devcmd {

enum ErrorCode : int32_t {
    kErrSendVcid = 90001,
    kErrSendCmdLength = 90002,
    kErrSendDataLength = 90003,
    kErrNullArgument = 90004,  // a pointer the call needs is null
    kErrRecvDataLength = 90011,
    kErrFormatIndication = 90012,
    kErrDataBodyLength = 90013,
    kErrRecvSerialLength = 90014,
    kErrCheckSum = 90015,
    kErrTimeoutNotEnough = 90016,
    kErrNoResponse = 90017,
    kErrComNotAvailable = 90021,
    kErrComClose = 90022,
    kErrComNotSelected = 90023,
    kErrComPartial = 90024,  // short write, or bytes without a terminator
    kErrComDataLen = 90025,
    kErrComNoData = 90027,
    kErrComReadShort = 90028,
    kErrBaudRate = 90031,
    kErrByteSize = 90032,
    kErrParity = 90033,
    kErrStopBits = 90034,
    kErrSetCommState = 90035,
    kErrSockOpen = 90041,
    kErrSockClose = 90042,
    kErrSockNotOpen = 90043,
    kErrSockShortSend = 90044,
    kErrSockDataLen = 90045,
    kErrSockTxFull = 90046,
    kErrSockNoData = 90047,
    kErrSockReadShort = 90048,
    kErrLocalIp = 90051,
    kErrSetsockopt = 90052,
    kErrBind = 90053,
    kErrRemoteIp = 90054,
    kErrConnect = 90055,
    kErrNoAdapters = 90056,
    kErrNoMemory = 90057,
    kErrListen = 90059,
    kErrFirmSize = 90061,
    kErrFirmChunk = 90062,
    kErrRemoteLength = 90071,
    kErrRemoteStatus = 90072,
    kErrCancelled = 91001,
};

}  // namespace devcmd

// clang-format off
#define MSG_SEND_VCID            "Send VCID (0~65535), %d"
#define MSG_SEND_CMD_LENGTH      "Send Cmd Length (4~1440 byte), %d"
#define MSG_SEND_DATA_LENGTH     "Send Data Length (34~1472 byte), %d"
#define MSG_NULL_ARGUMENT        "Invalid Argument, %s is NULL"
#define MSG_RECV_DATA_LENGTH     "Invalid Recv Data Length (34~1472B), %d"
#define MSG_FORMAT_INDICATION    "Format Indication Code(aaaaaaaa_aaaaaaab), %x"
#define MSG_DATA_BODY_LENGTH     "Data Body Length (20~1456B), %d"
#define MSG_RECV_SERIAL_LENGTH   "Recv Data Length(Serial) (34~2945Byte), %d"
#define MSG_CHECKSUM             "CheckSUM Error, %02xn"
#define MSG_TIMEOUT_NOT_ENOUGH   "Timeout Period is not Enough"
#define MSG_NO_RESPONSE          "No Response"
#define MSG_COM_NOT_AVAILABLE    "%s is not Available\n"
#define MSG_COM_CLOSE            "COM port can not be closed"
#define MSG_COM_NOT_SELECTED     "COM Port is not selected"
#define MSG_COM_SHORT_WRITE      "Can't Send All Data, %d/%dB"
#define MSG_COM_NO_TERMINATION   "No Termination Code %02d (COM)"
#define MSG_COM_DATA_LEN         "Invalid DataLen %d, (1~3000byte)"
#define MSG_COM_NO_DATA          "No Data Recieved from COM Port"
#define MSG_COM_READ_SHORT       "COM Read Buffer is too short, %d"
#define MSG_BAUD_RATE            "Invalid BaudRate  %d"
#define MSG_BYTE_SIZE            "Invalid ByteSize  %d \n"
#define MSG_PARITY               "Invalid Parity  %s \n"
#define MSG_STOP_BITS            "Invalid StopBits  %s \n"
#define MSG_SET_COMM_STATE       "UART InitDev SetCommState Error"
#define MSG_UART_WRITE           "UART TX WriteFile Error, %d"
#define MSG_UART_READ            "UART RX ReadFile Error, %d"
#define MSG_SOCK_OPEN            "Ether Socket can't be opened, %d"
#define MSG_SOCK_CLOSE           "Close Ether Socket opened yet, %d"
#define MSG_SOCK_NOT_OPEN        "Ether Socket is not opened yet"
#define MSG_SOCK_SHORT_SEND      "Can't Sned All Data %d/%dB"
#define MSG_SOCK_DATA_LEN        "Invalid DataLen %d, (1~1472B)"
#define MSG_SOCK_TX_FULL         "Ether Tx Buffer Full"
#define MSG_SOCK_NO_DATA         "No data in Ether Buffer"
#define MSG_SOCK_READ_SHORT      "Ether Read Buffer is too short, %d"
#define MSG_SOCK_SEND            "Ether Send Error, %d"
#define MSG_SOCK_RECV            "Ether RX Recv Error, %d"
#define MSG_WINSOCK_INIT         "Winsock Init, %d"
#define MSG_ACCEPT               "Ether Accept %d"
#define MSG_OPT_NODELAY          "Ether setsockopt TCP_NODELAY, %d"
#define MSG_OPT_RCVBUF           "Ether setsockopt SO_RCVBUF, %d"
#define MSG_OPT_SNDBUF           "Ether setsockopt SO_SNDBUF, %d"
#define MSG_LOCAL_IP             "Irregal Local IP %s"
#define MSG_SETSOCKOPT           "Setsockopt Error"
#define MSG_BIND                 "Ether Bind %d"
#define MSG_REMOTE_IP            "Irregal Remote IP %s"
#define MSG_REMOTE_IP_ARP        "Irregal Remote IP, %s"
#define MSG_CONNECT              "Ether Connect %d"
#define MSG_LISTEN               "Ether Listen %d"
#define MSG_NO_ADAPTERS          "There are no network adapters with IPv4"
#define MSG_NO_MEMORY_ADDR       "Memory allocation failed for GetIpAddrTable"
#define MSG_NO_MEMORY_IF         "Unable to allocate memory for GetInterfaceInfo"
#define MSG_NO_MEMORY_TARGETS    "Unable to allocate memory for %d targets"
#define MSG_ADDR_TABLE           "GetIpAddrTable failed: %d"
#define MSG_IF_INFO              "GetInterfaceInfo failed with error: %d"
#define MSG_ARP_ENTRY            "ARP Entry Error : %d"
#define MSG_FIRM_SIZE            "Invalid Firmware Size, %d"
#define MSG_FIRM_CHUNK           "Firm Size or SeqNum is Invalid"
#define MSG_FIRM_LAST_CHUNK      "Firm Size or SeqNum is invalid"
#define MSG_REMOTE_LENGTH        "Send RemoteCmd Length (4~1392 byte), %d"
#define MSG_REMOTE_STATUS        "RemoteCmd Error, 0x%02x"
// clang-format on
