// Host network helpers: the host's IPv4 address list and static ARP entries.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/args.h"
#include "core/state.h"
#include "ether/ether.h"
#include "ether/net.h"

namespace devcmd {

namespace {

constexpr int kIpSlots = 16;
constexpr int kIpSlotSize = 16;
constexpr size_t kMaxIpText = 15;

// Host-order value of a network-order address, for sorting.
uint32_t HostOrder(uint32_t netAddr) {
    uint8_t b[4];
    std::memcpy(b, &netAddr, sizeof b);
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

}  // namespace

HostAddresses ListHostAddresses(char* slots) {
    ether::HostNetwork host;
    ether::Table<uint32_t> table;
    int r = host.Open();
    if (r == 0) r = host.ListAddresses(table);
    if (r == ether::kTableNoMemory) {
        SetErr(kErrNoMemory, MSG_NO_MEMORY_ADDR);
        return {0, kErrNoMemory};
    }
    if (r != 0) {
        SetErr(r, MSG_ADDR_TABLE, r);
        return {0, r};
    }
    // Ascending by address, as a person reads them (127.0.0.1 before
    // 192.0.2.1, 192.0.2.9 before 192.0.2.10).
    std::sort(table.rows.get(), table.rows.get() + table.count,
              [](uint32_t a, uint32_t b) { return HostOrder(a) < HostOrder(b); });
    int written = 0;
    for (uint32_t addr : table.view()) {
        if (written == kIpSlots) break;
        const uint32_t h = HostOrder(addr);
        (void)std::snprintf(slots + static_cast<ptrdiff_t>(written) * kIpSlotSize, kIpSlotSize, "%u.%u.%u.%u",
                            h >> 24, (h >> 16) & 0xff, (h >> 8) & 0xff, h & 0xff);
        ++written;
    }
    return {written, 0};
}

int UpdateARP(const char* ip, const MacAddr* mac, int create) {
    ArpSteering once;
    return once.Update(ip, mac, create);
}

int ArpSteering::Open() {
    if (host_) return 0;
    host_.emplace();
    int r = host_->Open();
    if (r == 0) r = host_->ListAdapters(adapters_);
    if (r != 0) host_.reset();
    return r;
}

int ArpSteering::Update(const char* ip, const MacAddr* mac, int create) {
    if (ip == nullptr) ip = "";
    if (std::strlen(ip) > kMaxIpText) {
        SetErr(kErrRemoteIp, MSG_REMOTE_IP_ARP, ip);
        return 0;
    }
    // A text the dotted-quad parser refuses comes back as the all-ones
    // address; handing that on would put a static entry for the broadcast
    // address on every adapter. Refuse it like an over-long text.
    const uint32_t addr = ether::ParseAddress(ip);
    if (addr == ether::kBadAddress) {
        SetErr(kErrRemoteIp, MSG_REMOTE_IP_ARP, ip);
        return 0;
    }
    // From here the result is 1 exactly when no step recorded a failure.
    // The code is published as 0 (the message stays): after the engine's
    // parallel mode a host finds the code at 0 unless a later step failed.
    SetErrCode(0);
    uint8_t hw[6] = {};
    if (mac != nullptr) std::memcpy(hw, mac->addr, sizeof hw);

    const int opened = Open();
    if (opened == ether::kTableNoMemory) {
        SetErr(kErrNoMemory, MSG_NO_MEMORY_IF);
        return 0;
    }
    if (opened != 0) {
        SetErr(opened, MSG_IF_INFO, opened);
        return 0;
    }
    if (adapters_.count == 0) {
        SetErr(kErrNoAdapters, MSG_NO_ADAPTERS);
        return 0;
    }
    for (const ether::Adapter& a : adapters_.view()) {
        if (create != 1) {
            // There may be no entry to delete; that is not a failure.
            (void)host_->DeleteNeighbour(a.index, addr);
            continue;
        }
        // The old entry's deletion and the new one's creation, in one
        // request where the platform allows it.
        const int r = host_->SetPermanentNeighbour(a.index, addr, hw);
        if (r != 0) {
            SetErr(r, MSG_ARP_ENTRY, r);
            // A neighbour request that failed drops the session.
            host_.reset();
            return 0;
        }
    }
    return 1;
}

}  // namespace devcmd

extern "C" {

int ChkEther(void* ipList) {
    // Without a list there is nowhere to write; nothing is asked of the platform.
    if (devcmd::RefuseNull(ipList, "ipList")) return 0;
    return devcmd::ListHostAddresses(static_cast<char*>(ipList)).count;
}

int SetARP(const char* ip, const MacAddr* mac) {
    using namespace devcmd;
    // Without a hardware address there is nothing to point the address at:
    // an all-zero one would make it unreachable for the whole host.
    if (RefuseNull(ip, "ip") || RefuseNull(mac, "mac")) return 0;
    // Read as far as an address field reaches: 16 characters are already
    // one too many, and are shown as far.
    const AddressText text(ip);
    return UpdateARP(text.c_str(), mac, 1);
}

int ClrARP(const char* ip) {
    using namespace devcmd;
    if (RefuseNull(ip, "ip")) return 0;
    const AddressText text(ip);
    const MacAddr none{};
    return UpdateARP(text.c_str(), &none, 0);
}

}  // extern "C"
