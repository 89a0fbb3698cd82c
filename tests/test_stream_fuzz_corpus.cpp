// Replays every input of the stream fuzz corpus (the reader, the frame
// layer and the decoder behind its interface), of the tag corpus (the tag
// and information-frame parsers), of the push interface's frame finder and
// of the whole public interface through their fuzz targets, so that
// whatever the fuzzers once found stays a regression test.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#define SORVAN_FUZZ_REPLAY
#include "fuzz/fuzz_stream.cpp"
#include "fuzz/fuzz_tags.cpp"
#include "fuzz/fuzz_finder.cpp"
#include "fuzz/fuzz_api.cpp"
#include "testkit.h"

namespace {

std::vector<std::filesystem::path> corpus(const char* name) {
  const std::filesystem::path dir = std::filesystem::path(testkit::source_dir()) / "tests" / "fuzz" / name;
  std::vector<std::filesystem::path> files;
  if (std::filesystem::is_directory(dir))
    for (const auto& e : std::filesystem::directory_iterator(dir))
      if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

struct target {
  const char* corpus;
  int (*one)(const uint8_t*, size_t);
};

class fuzz_corpus : public ::testing::TestWithParam<target> {};

TEST_P(fuzz_corpus, every_input_decodes_cleanly) {
  const std::vector<std::filesystem::path> files = corpus(GetParam().corpus);
  ASSERT_FALSE(files.empty()) << GetParam().corpus;
  ::testing::internal::CaptureStderr();  // the decoders' messages on damaged data
  for (const auto& p : files) {
    const testkit::bytes data = testkit::read_file(p.string());
    GetParam().one(data.data(), data.size());
  }
  ::testing::internal::GetCapturedStderr();
  SUCCEED() << files.size() << " inputs";
}

INSTANTIATE_TEST_SUITE_P(targets, fuzz_corpus,
                         ::testing::Values(target{"corpus_stream", fuzz_stream_one},
                                           target{"corpus_tags", fuzz_tags_one},
                                           target{"corpus_finder", fuzz_finder_one},
                                           target{"corpus_api", fuzz_api_one}),
                         [](const auto& info) { return std::string(info.param.corpus); });

}  // namespace
