#pragma once
// The rekey tick's decision, apart from its effects: what one tick of a tunnel's rekey timer does.
#include <cstdint>

// A tick turns while the time since the last scheduled layer-1 reset is at most this many
// milliseconds; from 8 hours (28800000 ms) on it asks for a layer-1 reset instead.
constexpr uint64_t kTurnWindowMs = 28799999;

enum class TickAction { Nothing, Turn, Layer1Reset };

struct TickInput {
  bool link_present;
  bool reply_busy;  // this side is answering the other gateway's layer-1 reset request
  bool healthy;
  bool waiting;
  uint64_t now_ms;
  uint64_t last_layer1_reset_ms;
};

// No link, or a reply in progress: nothing. Inside the turn window: a turn, but only on a healthy
// tunnel that is not waiting for a reset. Past it: a layer-1 reset request, whatever the health.
TickAction decide_tick(const TickInput& in);
