#pragma once
// Entry functions of the fuzz targets. Each takes one input of any size, feeds it to one parser of
// outside input and returns; a broken invariant aborts (so that libFuzzer keeps the input) and a
// memory or undefined-behaviour fault is reported by the sanitizers. The fuzz_*.cpp mains and the
// regression replay test call the same functions, so a kept input replays exactly what found it.
//
// The entries write the gateway's notices to descriptors 1 and 2; the fuzzers run with those
// closed (-close_fd_mask=3) and the replay test captures them.
#include <cstddef>
#include <cstdint>

// Frame reassembly: byte 0 gives the number of read sizes that follow it (1 to 8); the sizes are
// used in turn to cut the rest of the input into reads.
void fuzz_frame_reader(const uint8_t* data, std::size_t size);
// Dispatch of a frame body (handle_on_read) on a paired tunnel. Byte 0 bit 0 clear: the rest is the
// body as received. Set: the rest is a plaintext that is sealed as a data message under the
// paired sending chain, so that the inbound path opens it and rewrites it as an IP packet.
void fuzz_dispatch(const uint8_t* data, std::size_t size);
// The "vos_token" and "lrp_token" handlers. Byte 0 bit 1 selects layer 2; bit 0 as above, the
// plaintext being a key-management command ("rratc" replies are sealed to the stored key pair).
void fuzz_vos_lrp(const uint8_t* data, std::size_t size);
// config.txt as read at start-up.
void fuzz_config(const uint8_t* data, std::size_t size);
// The text form of a ratchet state, and a block verification on any state it yields.
void fuzz_ratchet_text(const uint8_t* data, std::size_t size);
// Radix-64 number text (decode, and encode back) and chain codes (AddChain).
void fuzz_radix64_addchain(const uint8_t* data, std::size_t size);
// blacklist.txt as loaded at start-up, and the comparison of peers against what it lists.
void fuzz_blacklist(const uint8_t* data, std::size_t size);
// An existing audit file that one record is appended to.
void fuzz_audit(const uint8_t* data, std::size_t size);

// Aborts with a message when an invariant does not hold.
void fuzz_require(bool ok, const char* what);
