// The cache round's allocation-free forms: a state sealed over its entry's old value and opened
// where it lies must read back exactly, failures must say what the plain forms say, and the
// reusable record must be private to one task at a time and wiped when let go.
#include <gtest/gtest.h>

#include <sodium.h>

#include <string>

#include "cipher/kestrune.h"
#include "cipher/layer1.h"
#include "link/gateway.h"
#include "store/ratchet.h"
#include "test_util.h"
#include "tunnel/queues.h"

namespace {

class CacheRound : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    layer1Key.assign(32, '\0');
    randombytes_buf(layer1Key.data(), layer1Key.size());
    mbs[3].map.clear();
  }
  void TearDown() override { mbs[3].map.clear(); }
};

TEST_F(CacheRound, RewrappedStatesReadBackAndReplaceTheEntry) {
  RatchetCPP state = CPPKestrune::CreateChain();
  for (int i = 0; i < 3; ++i) {
    cache_rewrap(mbs[3], "ab", state);
    EXPECT_EQ(Decrypt_L1(mbs[3].map.at("ab"), layer1Key), state.Serialize());  // the plain form's text
    ScratchState scratch;
    ASSERT_TRUE(load_cached_state(mbs[3], "ab", *scratch));
    EXPECT_EQ((*scratch).Serialize(), state.Serialize());
    state.getsymKey = true;
    state = CPPKestrune::AddBlock(state);  // a different (longer or shorter) text next time
  }
  EXPECT_EQ(mbs[3].map.size(), 1u);
}

TEST_F(CacheRound, FailuresPrintWhatThePlainFormsPrint) {
  ScratchState scratch;
  Captured missing = capture([&] { EXPECT_FALSE(load_cached_state(mbs[3], "nope", *scratch)); });
  EXPECT_EQ(missing.err, "Key not found in map\n");

  cache_rewrap(mbs[3], "ab", CPPKestrune::CreateChain());
  mbs[3].map["ab"][30] ^= 1;
  Captured damaged = capture([&] { EXPECT_FALSE(load_cached_state(mbs[3], "ab", *scratch)); });
  Captured plain = capture([&] {
    RatchetCPP s;
    EXPECT_FALSE(unwrap_state(mbs[3].map["ab"], s));
  });
  EXPECT_EQ(damaged.err, "Cached ratchet state cannot be read: Deserialization error: Field count mismatch\n");
  EXPECT_EQ(damaged.err, plain.err);
}

TEST_F(CacheRound, TheReusableRecordServesOneTaskAtATimeAndIsWipedAfter) {
  RatchetCPP* outer_record = nullptr;
  {
    ScratchState outer;
    outer_record = &*outer;
    (*outer).symKey = "12345678901234567890123456789012";
    ScratchState inner;  // a task started from inside another
    EXPECT_NE(&*inner, outer_record);
    EXPECT_TRUE((*inner).symKey.empty());
  }
  ScratchState again;
  EXPECT_EQ(&*again, outer_record);  // the thread's record, reused ...
  EXPECT_TRUE((*again).symKey.empty());  // ... without what the last task left in it
}

}  // namespace
