// The local import fuzz harness, built into the test program so that its seeds and past findings are
// replayed by every test run (and under the sanitizer builds).
#define TARVIKVX_FUZZ_DATA TARVIKVX_SOURCE_DIR "/fuzz/data"
#define LLVMFuzzerTestOneInput tarvikvxReplay_local_import
#include "../../fuzz/local_import.cpp"
