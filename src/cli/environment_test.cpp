/*
 * Runs keepLoaderVariablesOnly over small environment blocks built in memory and compares what is
 * left with the expected entries. A case's strings become an array of pointers ended by a null,
 * the call edits that array in place, and the survivors are read back up to the first null.
 */
#include "cli/environment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantera {
namespace {

// `kept` must list the survivors in the order they have in `given`, since whole vectors are
// compared. `name` becomes part of the test's name.
struct EnvironmentCase {
  const char* name;
  std::vector<std::string> given;
  std::vector<std::string> kept;
};

class EnvironmentTest : public testing::TestWithParam<EnvironmentCase> {};

TEST_P(EnvironmentTest, KeepsOnlyWhatTheLoaderRead) {
  std::vector<std::string> entries = GetParam().given;
  // These pointers lead into the strings of `entries`, which must therefore stay alive and
  // unresized until the last read.
  std::vector<char*> environment;
  for (auto& entry : entries) environment.push_back(entry.data());
  // For the Empty case this null is the only element, so the reading loop stops at once.
  environment.push_back(nullptr);
  keepLoaderVariablesOnly(environment.data());
  std::vector<std::string> kept;
  for (char** at = environment.data(); *at != nullptr; ++at) kept.emplace_back(*at);
  EXPECT_EQ(kept, GetParam().kept);
}

// In LookAlikes the bare "LD_" stays, so that prefix counts without a name or '=' after it, while
// "GLIBC_TUNABLESX=1" goes.
INSTANTIATE_TEST_SUITE_P(
    Entries, EnvironmentTest,
    testing::Values(
        EnvironmentCase{"Empty", {}, {}},
        EnvironmentCase{"LibraryVariables",
                        {"OIIO_LIBRARY_PATH=/tmp/plugins", "TBB_VERSION=1", "OPENCV_CPU_DISABLE=AVX2",
                         "OPENCV_CORE_PLUGIN_PATH=/tmp", "LIBHEIF_PLUGIN_PATH=/tmp", "JPEGMEM=1",
                         "PATH=/usr/bin", "HOME=/root", "LANG=de_DE.UTF-8"},
                        {}},
        EnvironmentCase{
            "LoaderAndSanitizers",
            {"PATH=/usr/bin", "LD_LIBRARY_PATH=/opt/lib", "ASAN_OPTIONS=detect_leaks=1", "TBB_VERSION=1",
             "GLIBC_TUNABLES=glibc.malloc.check=0", "LSAN_OPTIONS=x", "UBSAN_OPTIONS=print_stacktrace=1"},
            {"LD_LIBRARY_PATH=/opt/lib", "ASAN_OPTIONS=detect_leaks=1", "GLIBC_TUNABLES=glibc.malloc.check=0",
             "LSAN_OPTIONS=x", "UBSAN_OPTIONS=print_stacktrace=1"}},
        // Names that only resemble kept ones, and entries without a value.
        EnvironmentCase{"LookAlikes",
                        {"XLD_PRELOAD=x", "GLIBC_TUNABLESX=1", "ASAN_OPTIONS_EXTRA=1", "SAN_OPTIONSX", "LD_",
                         "NOEQUALS", "=value"},
                        {"LD_"}}),
    [](const testing::TestParamInfo<EnvironmentCase>& c) { return std::string(c.param.name); });

}  // namespace
}  // namespace vantera
