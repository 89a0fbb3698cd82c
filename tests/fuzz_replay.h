// The replay of fuzz corpora as tests: every input of a corpus under
// tests/fuzz/ runs through its fuzz target, so that whatever a fuzzer once
// found stays a regression test. A test file includes its targets' sources
// (with SORVAN_FUZZ_REPLAY defined) and instantiates fuzz_corpus with them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "testkit.h"

namespace fuzz_replay {

inline std::vector<std::filesystem::path> corpus(const char* name) {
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

inline std::string name_of(const ::testing::TestParamInfo<target>& info) { return info.param.corpus; }

}  // namespace fuzz_replay
