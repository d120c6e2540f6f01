#pragma once
// The clock behind the rekey tick. Production reads the event loop's monotonic high-resolution
// clock; a test sets `rekey_clock_source` to a function of its own to place the tick anywhere in
// the 8-hour window without waiting.
#include <cstdint>

using RekeyClockSource = uint64_t (*)();
// Null (the default) means uv_hrtime() / 1000000.
extern RekeyClockSource rekey_clock_source;
