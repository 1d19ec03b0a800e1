// The worked example of docs/protocol.md: its compressor configuration, its fact (sent by
// device 305419896) and the compact text they give.
#pragma once

#include "fact.h"

namespace fleetkit {

[[nodiscard]] CompressorSettings example_settings();
[[nodiscard]] Fact example_fact();
inline constexpr const char* kExampleCompact =
    "node7.1.AYvP5WgA|t1>0.c1:yG|h>0.m/s2:q0U|d>0.1,km:-c|&hi|#czE|@eHl6";

}  // namespace fleetkit
