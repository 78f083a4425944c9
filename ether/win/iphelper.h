// The IP Helper calls of the Windows host network back-end, reached through
// one table of function pointers. The library always uses the real ones;
// tests put stand-ins in their place to see exactly which rows and buffers
// the back-end hands to the platform and to make the platform fail, which
// the real calls cannot show (Wine's ARP entry calls report success and
// change nothing).
#pragma once

// winsock2.h must come before windows.h, and both before iphlpapi.h.
#include <winsock2.h>

#include <windows.h>

#include <iphlpapi.h>

#include <cstdint>

namespace devcmd::ether::win {

struct IpHelperCalls {
    DWORD(WINAPI* getIpAddrTable)(PMIB_IPADDRTABLE table, PULONG size, BOOL order);
    DWORD(WINAPI* getInterfaceInfo)(PIP_INTERFACE_INFO table, PULONG size);
    DWORD(WINAPI* deleteIpNetEntry)(PMIB_IPNETROW row);
    DWORD(WINAPI* createIpNetEntry)(PMIB_IPNETROW row);
};

// The platform's own functions.
IpHelperCalls RealIpHelperCalls();

// The calls in use. Only tests change them, and they put the real ones back.
IpHelperCalls& ActiveIpHelperCalls();

// The neighbour rows as they are handed to the platform. addr in network
// byte order.
//  - to create: the adapter's index, length 6, the hardware address and two
//    zero bytes, the address, type 4 (static);
//  - to delete: the adapter's index and the address, everything else zero.
MIB_IPNETROW MakeCreateRow(uint32_t ifIndex, uint32_t addr, const uint8_t (&mac)[6]);
MIB_IPNETROW MakeDeleteRow(uint32_t ifIndex, uint32_t addr);

}  // namespace devcmd::ether::win
