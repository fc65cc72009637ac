// The one way the node tests of tests/gui and tests/system skip: their `skip` options come from
// skipTest. A reason skips, and the process then ends with 77, which ctest shows as skipped
// (SKIP_RETURN_CODE; node itself ends a run with skips with 0, which ctest shows as passed). A
// failing test still ends it with 1, so one skip in a file never hides another test's failure;
// and a file with one skipped test shows as skipped as a whole. Where every test must run
// (KORVO_REQUIRE_ALL_TESTS=1) a reason throws instead, so the file fails.
export function skipTest(reason) {
  if (!reason) return false; // false rather than null: node's runner takes any other value as a skip
  if (process.env.KORVO_REQUIRE_ALL_TESTS === '1') {
    throw new Error(`cannot run here, and every test must run: ${reason}`);
  }
  // Not under `node --test`, whose runner counts a child's status other than 0 as a failure.
  if (!process.env.NODE_TEST_CONTEXT) process.exitCode = 77;
  return reason;
}
