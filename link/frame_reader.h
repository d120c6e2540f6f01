#pragma once
// The frame reader: cuts a connection's byte stream into frames and hands each body on.
#include <uv.h>

#include <cstdint>

// An incomplete body must be completed within this time, or the peer is counted and the record
// goes Broken.
constexpr uint64_t kFrameTimeoutMs = 5000;

void on_read(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf);
void on_timeout(uv_timer_t* timer);
