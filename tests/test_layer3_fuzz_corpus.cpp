// Replays the Layer III frame decoder's fuzz corpus through its fuzz target
// (test_stream_fuzz_corpus replays the others).
#define SORVAN_FUZZ_REPLAY
#include "fuzz/fuzz_layer3.cpp"
#include "fuzz_replay.h"

namespace fuzz_replay {

INSTANTIATE_TEST_SUITE_P(targets, fuzz_corpus, ::testing::Values(target{"corpus_layer3", fuzz_layer3_one}), name_of);

}  // namespace fuzz_replay
