#pragma once
// Tests that cannot run on this machine (not root, no namespaces, a tool missing) are skipped
// on a developer's machine. Where every test must run (KORVO_REQUIRE_ALL_TESTS=1, which CI
// sets), the same reason fails the test instead, so such a run never passes without them.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace korvo::test {

inline bool all_tests_required() {
  const char* v = std::getenv("KORVO_REQUIRE_ALL_TESTS");
  return v != nullptr && std::string_view(v) == "1";
}

}  // namespace korvo::test

// Skips the running test for `why`, or fails it where every test is required. Use it where
// GTEST_SKIP() would go (a test body or SetUp). One statement, safe as the body of an unbraced
// `if` (g++ sees through gtest's `switch (0) case 0: default:` blocker and warns of a dangling
// else there; a do-while body is a statement of its own). The return inside leaves the test.
#define KORVO_SKIP_TEST(why)                                                     \
  do {                                                                           \
    if (::korvo::test::all_tests_required())                                     \
      GTEST_FAIL() << "cannot run here, and every test must run: " << (why);    \
    else                                                                         \
      GTEST_SKIP() << (why);                                                     \
  } while (0)

// Leaves out one case of a shared conformance table that this implementation knowingly answers
// otherwise, for the reason `why`, on every machine. Not for environment skips: those are
// KORVO_SKIP_TEST's. Only the conformance suites' known-failure lists use it, and plain
// GTEST_SKIP is used nowhere else (tests/skip-check/check-skips keeps both so).
#define KORVO_EXCLUDE_CASE(why) GTEST_SKIP() << (why)
