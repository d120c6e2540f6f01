// Per-message cost of the ratchet cipher: sealing a block, verifying one, and the full round a
// send task makes on a cached state (unwrap, parse, advance, print, wrap).
#include <benchmark/benchmark.h>

#include <sodium.h>

#include <string>

#include "cipher/kestrune.h"
#include "cipher/layer1.h"
#include "store/ratchet.h"

namespace {

struct Chain {
  RatchetCPP sender, receiver;
};

// A chain from CreateChain, advanced a few messages in lockstep so that its keys have left
// their initial lengths and positions.
Chain advanced_chain() {
  Chain c;
  c.sender = CPPKestrune::CreateChain();
  c.receiver = CPPKestrune::AddChain(c.sender.recipientCode);
  for (int i = 0; i < 8; ++i) {
    c.sender.getsymKey = c.receiver.getsymKey = true;
    RatchetCPP s = CPPKestrune::AddBlock(c.sender);
    RatchetCPP r = CPPKestrune::VerifyAndUpdateBlock(c.receiver, s.validationCode);
    if (!r.isValid) std::abort();
    c.sender = std::move(s);
    c.receiver = std::move(r);
  }
  c.sender.getsymKey = c.receiver.getsymKey = true;
  return c;
}

void BM_AddBlock(benchmark::State& state) {
  const Chain c = advanced_chain();
  for (auto _ : state) {
    RatchetCPP next = CPPKestrune::AddBlock(c.sender);
    benchmark::DoNotOptimize(next);
  }
}
BENCHMARK(BM_AddBlock);

void BM_VerifyAndUpdateBlock(benchmark::State& state) {
  Chain c = advanced_chain();
  const std::string token = CPPKestrune::AddBlock(c.sender).validationCode;
  for (auto _ : state) {
    RatchetCPP next = CPPKestrune::VerifyAndUpdateBlock(c.receiver, token);
    if (!next.isValid) state.SkipWithError("token refused");
    benchmark::DoNotOptimize(next);
  }
}
BENCHMARK(BM_VerifyAndUpdateBlock);

void BM_CacheRound(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("sodium_init failed");
  const Chain c = advanced_chain();
  std::string layer1Key(32, '\0');
  randombytes_buf(layer1Key.data(), layer1Key.size());
  const std::string cached = Encrypt_L1(c.sender.Serialize(), layer1Key);
  for (auto _ : state) {
    RatchetCPP s;
    s.Deserialize(Decrypt_L1(cached, layer1Key));
    s.getsymKey = true;
    RatchetCPP next = CPPKestrune::AddBlock(s);
    std::string sealed = Encrypt_L1(next.Serialize(), layer1Key);
    benchmark::DoNotOptimize(sealed);
  }
}
BENCHMARK(BM_CacheRound);

void BM_UpdateKey700(benchmark::State& state) {
  const Chain c = advanced_chain();
  std::string key = c.sender.messageKey;
  while (key.size() < 700) key += key;
  key.resize(700);
  for (auto _ : state) {
    Gear g = CPPKestrune::updateKey(key, 100, 5);
    benchmark::DoNotOptimize(g);
  }
}
BENCHMARK(BM_UpdateKey700);

}  // namespace
