// The only file compiled with this build's paths.
namespace orvik::test {
const char* binary_path() { return ORVIK_BUILD_BINARY; }
const char* source_dir() { return ORVIK_BUILD_SOURCE_DIR; }
const char* test_data_dir() { return ORVIK_BUILD_TEST_DATA_DIR; }
}  // namespace orvik::test
