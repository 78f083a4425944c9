// What the tool takes from the library beyond the exported C functions of
// devcmd.h. The tool links the internal library, so it could reach any of
// its headers; it reaches these names only, through this header, so that
// what the library must keep stable for its own tool is written down in one
// place:
//
//   - the failure table (codes, names, the short texts) and the last code of
//     the running thread's operation, which the tool only reads;
//   - monotonic time and sleeping, for timings and the simulator's loop;
//   - the port-name mapping: COMn names, the fixed table's device paths and
//     the aliases that name other devices;
//   - the host's address list with its failure as a value, the steering
//     records and the clearing of what killed hosts left;
//   - the firmware segment plan, which the tool shows before an upload;
//   - the frame trace hook that shows what goes on the wire.
//
// Upload progress is exported (FirmUpProgressSetup in devcmd.h).
#pragma once

#include "core/clock.h"
#include "core/errors.h"
#include "core/state.h"
#include "devcmd.h"
#include "ether/ether.h"
#include "ether/steer_lock.h"
#include "firmware/image.h"
#include "firmware/segment_plan.h"
#include "protocol/trace.h"
#include "serial/aliases.h"
#include "serial/port_name.h"

namespace devcmd::tool::lib {

// Failures.
using devcmd::ErrorCode;
using devcmd::ErrorCodeInfo;
using devcmd::kErrorCodes;
using devcmd::LastErrCode;

// Time.
using devcmd::MonoElapsedMs;
using devcmd::MonoNowNs;
using devcmd::SleepMs;

// Port names.
using devcmd::serial::AddProcessAlias;
using devcmd::serial::AliasFile;
using devcmd::serial::AliasIssue;
using devcmd::serial::AliasIssueText;
using devcmd::serial::AliasLine;
using devcmd::serial::AliasSources;
using devcmd::serial::ComDevicePath;
using devcmd::serial::FindAlias;
using devcmd::serial::ForEachAliasLine;
using devcmd::serial::kMaxAliasFile;
using devcmd::serial::kMaxAliasTarget;
using devcmd::serial::LoadAliasSources;
using devcmd::serial::ParseComName;

// Host network.
using devcmd::ArpSteering;
using devcmd::ClearSteeringLeftovers;
using devcmd::HostAddresses;
using devcmd::ListHostAddresses;
using devcmd::ether::ForEachSteeringRecord;
using devcmd::ether::SteeringRecord;

// Firmware plan.
using devcmd::FirmPlan;
using devcmd::FirmSegmentPlan;
using devcmd::FirmVcidClass;
using devcmd::PlanFirmUpload;

// Wire trace.
using devcmd::FrameTrace;
using devcmd::SetFrameTrace;

}  // namespace devcmd::tool::lib
