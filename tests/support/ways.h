// The four ways a command or an upload reaches a device: over UDP or over a
// serial line, to the attached device or through its relay to a remote one.
#pragma once

namespace testsupport {

enum class Way { kUdp, kSerial, kUdpRelay, kSerialRelay };

inline constexpr Way kAllWays[] = {Way::kUdp, Way::kSerial, Way::kUdpRelay, Way::kSerialRelay};

// A name fit for a parameterised test: "udp", "serial_relay", ...
inline const char* WayName(Way w) {
    switch (w) {
        case Way::kUdp:
            return "udp";
        case Way::kSerial:
            return "serial";
        case Way::kUdpRelay:
            return "udp_relay";
        case Way::kSerialRelay:
            return "serial_relay";
    }
    return "?";
}

// The exported command and upload each way calls, for test traces:
// "CmdEther", "RemoteFirmUpSerial", ...
inline const char* CommandName(Way w) {
    switch (w) {
        case Way::kUdp:
            return "CmdEther";
        case Way::kSerial:
            return "CmdSerial";
        case Way::kUdpRelay:
            return "RemoteEther";
        case Way::kSerialRelay:
            return "RemoteSerial";
    }
    return "?";
}
inline const char* UploadName(Way w) {
    switch (w) {
        case Way::kUdp:
            return "FirmUp";
        case Way::kSerial:
            return "FirmUpSerial";
        case Way::kUdpRelay:
            return "RemoteFirmUp";
        case Way::kSerialRelay:
            return "RemoteFirmUpSerial";
    }
    return "?";
}

inline bool OverUdp(Way w) {
    return w == Way::kUdp || w == Way::kUdpRelay;
}
inline bool OverSerial(Way w) {
    return !OverUdp(w);
}
inline bool Relayed(Way w) {
    return w == Way::kUdpRelay || w == Way::kSerialRelay;
}

}  // namespace testsupport
