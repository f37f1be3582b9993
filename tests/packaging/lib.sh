# Shared by the packaging and demo tests: failing, skipping, a scratch
# directory, demo peers. ctest counts exit status 77 as skipped
# (SKIP_RETURN_CODE).

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

skip() {
  echo "SKIP: $*"
  exit 77
}

# The started processes (started_pids, stop_started, stop_pid) and the demo
# peers (start_peer), as the demo has them.
# shellcheck source=../../scripts/peers.sh
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/peers.sh"

# A scratch directory, removed when the script ends, however it ends; the
# started processes are ended first.
make_scratch() {
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/brindlewagoner-packaging.XXXXXX")
  trap 'stop_started; rm -rf "$scratch"' EXIT
}
