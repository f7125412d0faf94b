#pragma once

// Paths of this build for tests. They are looked up at run time instead of
// being compile-time definitions, so test objects are the same in every build
// folder and the compiler cache can share them.

namespace orvik::test {
const char* binary_path();
const char* source_dir();
const char* test_data_dir();
}  // namespace orvik::test

#define ORVIK_BINARY (::orvik::test::binary_path())
#define ORVIK_SOURCE_DIR (::orvik::test::source_dir())
#define ORVIK_TEST_DATA_DIR (::orvik::test::test_data_dir())
