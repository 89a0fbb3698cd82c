// Replays every input of the Layer III fuzz corpus through the fuzz target,
// so that whatever the fuzzer once found stays a regression test.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/fuzz_layer3.cpp"
#include "testkit.h"

TEST(layer3_fuzz_corpus, every_input_decodes_cleanly) {
  const std::filesystem::path dir =
      std::filesystem::path(testkit::source_dir()) / "tests" / "fuzz" / "corpus_layer3";
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());
  ::testing::internal::CaptureStderr();  // the decoder's messages on damaged data
  for (const auto& p : files) {
    const testkit::bytes data = testkit::read_file(p.string());
    LLVMFuzzerTestOneInput(data.data(), data.size());
  }
  ::testing::internal::GetCapturedStderr();
  SUCCEED() << files.size() << " inputs";
}
