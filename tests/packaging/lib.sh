# Shared by the packaging tests: failing, skipping, a scratch directory.
# ctest counts exit status 77 as skipped (SKIP_RETURN_CODE).

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

skip() {
  echo "SKIP: $*"
  exit 77
}

# A scratch directory, removed when the script ends, however it ends.
make_scratch() {
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/brindlewagoner-packaging.XXXXXX")
  trap 'rm -rf "$scratch"' EXIT
}
