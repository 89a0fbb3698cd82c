// Replays the fuzz corpora of the stream (the reader, the frame layer and
// the decoder behind its interface), of the tag and information-frame
// parsers, of the frame finder, of the push interface and of the sources
// through their fuzz targets.
#define SORVAN_FUZZ_REPLAY
#include "fuzz/fuzz_stream.cpp"
#include "fuzz/fuzz_tags.cpp"
#include "fuzz/fuzz_finder.cpp"
#include "fuzz/fuzz_api.cpp"
#include "fuzz/fuzz_source.cpp"
#include "fuzz_replay.h"

namespace fuzz_replay {

INSTANTIATE_TEST_SUITE_P(targets, fuzz_corpus,
                         ::testing::Values(target{"corpus_stream", fuzz_stream_one}, target{"corpus_tags", fuzz_tags_one},
                                           target{"corpus_finder", fuzz_finder_one}, target{"corpus_api", fuzz_api_one},
                                           target{"corpus_source", fuzz_source_one}),
                         name_of);

}  // namespace fuzz_replay
