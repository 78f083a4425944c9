// Parsing of the values people type on the command line and put in files:
// VCIDs, hex bodies, hardware and remote addresses, endpoints. Every parser
// returns nullopt (with a reason in *why when given) instead of throwing, and
// never accepts a value that would not fit the record field it is meant for.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace devcmd::tool {

// A VCID: "0x" followed by 1..4 hex digits, or a decimal number, 0..65535.
std::optional<uint32_t> ParseVcid(std::string_view text, std::string* why = nullptr);

// A 32-bit unsigned number, hex with "0x" or decimal (the Access ID).
std::optional<uint32_t> ParseU32(std::string_view text, std::string* why = nullptr);

// Hex text to bytes. Blanks, tabs, line ends, ':' '-' ',' and '_' between
// bytes are ignored, as is a "0x" in front of a group; every byte needs both
// of its digits ("1 2" is refused: that is two half bytes).
std::optional<std::vector<uint8_t>> ParseHexBytes(std::string_view text, std::string* why = nullptr);

// A hardware address: six bytes as hex pairs separated by ':' or '-', or
// twelve hex digits in a row.
std::optional<std::array<uint8_t, 6>> ParseMac(std::string_view text, std::string* why = nullptr);
std::string FormatMac(const std::array<uint8_t, 6>& mac);

// A file of hardware addresses: one a line; blank lines and text after '#'
// are ignored. *why names the line of the first bad entry.
std::optional<std::vector<std::array<uint8_t, 6>>> ParseMacList(std::string_view text,
                                                                std::string* why = nullptr);

// The 8-byte address of a remote device: exactly 16 hex digits (optional
// "0x" and separators as in ParseHexBytes), in the order they are sent.
std::optional<std::array<uint8_t, 8>> ParseRemoteAddr(std::string_view text, std::string* why = nullptr);

// A dotted IPv4 address (four decimal parts 0..255, no leading zeros beyond
// "0"), as it fits the 16-character fields of EtherParam.
bool IsDottedIpv4(std::string_view text);

struct Endpoint {
    std::string ip;
    uint16_t port = 0;
};

// "IP:PORT". With portRequired false, a bare "IP" gives port 0.
std::optional<Endpoint> ParseEndpoint(std::string_view text, bool portRequired, std::string* why = nullptr);

// A whole file into memory; nullopt with the system's reason in *why. Never
// throws. *namedWrong (when given) tells a path that names no file (missing,
// a directory) from a file that is there but cannot be read.
std::optional<std::vector<uint8_t>> ReadFileBytes(const std::string& path, std::string* why = nullptr,
                                                  bool* namedWrong = nullptr);

// A firmware image into memory, bounded before anything is read: the path
// must name a regular file (a device such as /dev/zero, a FIFO or a socket
// is refused, *local set: a local resource that cannot be an image) of at
// most `limit` bytes (a larger one, or one that grows past it while it is
// read, is refused with *tooLarge set); never more than limit + 1 bytes are
// read. Otherwise as ReadFileBytes. Opening never waits for a FIFO's writer.
std::optional<std::vector<uint8_t>> ReadImageFile(const std::string& path, size_t limit, std::string* why,
                                                  bool* namedWrong, bool* tooLarge);

// The text between single quotes, for messages about a value.
std::string Quoted(std::string_view text);

// Lower-case hex of bytes, no separators ("0a1b"), as --json carries bodies.
std::string HexString(const uint8_t* data, size_t len);

}  // namespace devcmd::tool
