// Replays every input of the Layer III frame decoder's fuzz corpus through
// its fuzz target, so that whatever the fuzzer once found stays a
// regression test (test_stream_fuzz_corpus replays the stream and tag
// corpora).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#define SORVAN_FUZZ_REPLAY
#include "fuzz/fuzz_layer3.cpp"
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
                         ::testing::Values(target{"corpus_layer3", fuzz_layer3_one}),
                         [](const auto& info) { return std::string(info.param.corpus); });

}  // namespace
