// What the fuzz targets share: a check that stops the run with a message, so
// that libFuzzer records the input as a crash.
#ifndef RAVODUR_TESTS_FUZZ_FUZZ_CHECK_H_
#define RAVODUR_TESTS_FUZZ_FUZZ_CHECK_H_

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition, ...)                                         \
  do {                                                                     \
    if (!(condition)) {                                                    \
      std::fprintf(stderr, "%s:%d: %s: ", __FILE__, __LINE__, #condition); \
      std::fprintf(stderr, __VA_ARGS__);                                   \
      std::fprintf(stderr, "\n");                                          \
      std::abort();                                                        \
    }                                                                      \
  } while (false)

#endif  // RAVODUR_TESTS_FUZZ_FUZZ_CHECK_H_
