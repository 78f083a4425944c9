// Windows back-end of the host network configuration: the IP Helper address
// table, the list of adapters that carry IPv4, and static ARP entries.
//
// The platform's tables are fetched the way IP Helper asks for: a first call
// that reports the size needed, one block of exactly that size from the
// process heap, the second call into it; the block is freed on every path.
#include "ether/win/iphelper.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "ether/net.h"

namespace devcmd::ether {

namespace win {

IpHelperCalls RealIpHelperCalls() {
    return IpHelperCalls{&GetIpAddrTable, &GetInterfaceInfo, &DeleteIpNetEntry, &CreateIpNetEntry};
}

IpHelperCalls& ActiveIpHelperCalls() {
    static IpHelperCalls calls = RealIpHelperCalls();
    return calls;
}

MIB_IPNETROW MakeCreateRow(uint32_t ifIndex, uint32_t addr, const uint8_t (&mac)[6]) {
    MIB_IPNETROW row;
    std::memset(&row, 0, sizeof row);
    row.dwIndex = ifIndex;
    row.dwPhysAddrLen = sizeof mac;
    std::memcpy(row.bPhysAddr, mac, sizeof mac);
    row.dwAddr = addr;
    row.dwType = MIB_IPNET_TYPE_STATIC;
    return row;
}

MIB_IPNETROW MakeDeleteRow(uint32_t ifIndex, uint32_t addr) {
    MIB_IPNETROW row;
    std::memset(&row, 0, sizeof row);
    row.dwIndex = ifIndex;
    row.dwAddr = addr;
    return row;
}

}  // namespace win

namespace {

// One block from the process heap, freed when the owner goes.
class HeapBlock {
  public:
    HeapBlock() = default;
    ~HeapBlock() {
        if (p_ != nullptr) HeapFree(GetProcessHeap(), 0, p_);
    }
    HeapBlock(const HeapBlock&) = delete;
    HeapBlock& operator=(const HeapBlock&) = delete;

    // False when the heap has no block of that size.
    bool Allocate(ULONG size) {
        p_ = HeapAlloc(GetProcessHeap(), 0, size);
        return p_ != nullptr;
    }
    template <typename T>
    T* as() const {
        return static_cast<T*>(p_);
    }

  private:
    void* p_ = nullptr;
};

}  // namespace

HostNetwork::~HostNetwork() = default;

// IP Helper needs no session: every call stands alone.
int HostNetwork::Open() {
    return 0;
}

int HostNetwork::ListAddresses(Table<uint32_t>& out) {
    const win::IpHelperCalls& ip = win::ActiveIpHelperCalls();
    out.rows.reset();
    out.count = 0;
    ULONG size = 0;
    DWORD r = ip.getIpAddrTable(nullptr, &size, TRUE);
    // With no buffer the only answer that tells a size is "insufficient
    // buffer"; any other failure without a size is the fetch's failure.
    if (r != ERROR_INSUFFICIENT_BUFFER && r != NO_ERROR && size == 0) return static_cast<int>(r);
    HeapBlock block;
    if (!block.Allocate(size)) return kTableNoMemory;
    // Sorted: ascending by address.
    r = ip.getIpAddrTable(block.as<MIB_IPADDRTABLE>(), &size, TRUE);
    if (r != NO_ERROR) return static_cast<int>(r);
    const MIB_IPADDRTABLE* table = block.as<MIB_IPADDRTABLE>();
    // Never read past the block, whatever count the table claims.
    const size_t fits = size < offsetof(MIB_IPADDRTABLE, table)
                            ? 0
                            : (size - offsetof(MIB_IPADDRTABLE, table)) / sizeof(MIB_IPADDRROW);
    const size_t n = std::min<size_t>(table->dwNumEntries, fits);
    out.rows.reset(new (std::nothrow) uint32_t[n == 0 ? 1 : n]);
    if (!out.rows) return kTableNoMemory;
    for (size_t i = 0; i < n; ++i) out.rows[i] = table->table[i].dwAddr;
    out.count = n;
    return 0;
}

int HostNetwork::ListAdapters(Table<Adapter>& out) {
    const win::IpHelperCalls& ip = win::ActiveIpHelperCalls();
    out.rows.reset();
    out.count = 0;
    ULONG size = 0;
    DWORD r = ip.getInterfaceInfo(nullptr, &size);
    HeapBlock block;
    if (r == ERROR_INSUFFICIENT_BUFFER && !block.Allocate(size)) return kTableNoMemory;
    r = ip.getInterfaceInfo(block.as<IP_INTERFACE_INFO>(), &size);
    // No adapter carries IPv4: an empty list (the caller reports it).
    if (r == ERROR_NO_DATA) return 0;
    if (r != NO_ERROR) return static_cast<int>(r);
    const IP_INTERFACE_INFO* info = block.as<IP_INTERFACE_INFO>();
    if (info == nullptr) return 0;
    const size_t fits = size < offsetof(IP_INTERFACE_INFO, Adapter)
                            ? 0
                            : (size - offsetof(IP_INTERFACE_INFO, Adapter)) / sizeof(IP_ADAPTER_INDEX_MAP);
    const size_t n =
        std::min<size_t>(info->NumAdapters < 0 ? 0 : static_cast<size_t>(info->NumAdapters), fits);
    out.rows.reset(new (std::nothrow) Adapter[n == 0 ? 1 : n]);
    if (!out.rows) return kTableNoMemory;
    // In the platform's order.
    for (size_t i = 0; i < n; ++i) {
        Adapter& a = out.rows[i];
        a.index = info->Adapter[i].Index;
        // The name is a wide string; only its plain ASCII part is kept.
        size_t k = 0;
        for (const WCHAR* c = info->Adapter[i].Name; *c != 0 && k < sizeof a.name - 1; ++c)
            a.name[k++] = *c < 0x80 ? static_cast<char>(*c) : '?';
        a.name[k] = '\0';
    }
    out.count = n;
    return 0;
}

int HostNetwork::DeleteNeighbour(uint32_t ifIndex, uint32_t addr) {
    MIB_IPNETROW row = win::MakeDeleteRow(ifIndex, addr);
    return static_cast<int>(win::ActiveIpHelperCalls().deleteIpNetEntry(&row));
}

int HostNetwork::AddPermanentNeighbour(uint32_t ifIndex, uint32_t addr, const uint8_t (&mac)[6]) {
    MIB_IPNETROW row = win::MakeCreateRow(ifIndex, addr, mac);
    return static_cast<int>(win::ActiveIpHelperCalls().createIpNetEntry(&row));
}

int HostNetwork::SetPermanentNeighbour(uint32_t ifIndex, uint32_t addr, const uint8_t (&mac)[6]) {
    // The IP Helper creates no entry over an existing one: delete first
    // (there may be nothing to delete), then create.
    (void)DeleteNeighbour(ifIndex, addr);
    return AddPermanentNeighbour(ifIndex, addr, mac);
}

}  // namespace devcmd::ether
