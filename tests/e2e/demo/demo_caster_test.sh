#!/usr/bin/env bash
# The demo caster answers server logins as a real caster does.
#   replies: each login request of a table gets the expected first reply line;
#     an accepted connection stays open, a refused one is closed.
#   str2str: rtklib's str2str, which sends the mountpoint without its slash,
#     logs in and its demo frames arrive whole; two of them on one demo
#     source each see a gapless sequence.
# Usage: demo_caster_test.sh replies|str2str DEMO_CASTER DEMO_SOURCE
set -euo pipefail
. "$(dirname "$0")/../../packaging/lib.sh"
mode=$1
demo_caster=$2
demo_source=$3
make_scratch

# send_login PORT FIRST_LINE: sends a login request; sets `reply` to the first
# reply line (without its CR LF) and `after` to what followed: "open" when
# nothing came for a second, "closed" at the end of data.
send_login() {
  local port=$1 first=$2 line rest rc=0
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  printf '%s\r\nSource-Agent: NTRIP demo test\r\n\r\n' "$first" >&3
  IFS= read -r -t 5 line <&3 || fail "'$first': no reply line within 5 s"
  reply=${line%$'\r'}
  IFS= read -r -t 1 rest <&3 || rc=$?
  if [ "$rc" -gt 128 ]; then after=open; elif [ "$rc" -eq 1 ] && [ -z "$rest" ]; then after=closed
  else after="more: $rest"; fi
  exec 3<&-
}

case $mode in
  replies)
    start_peer "$scratch/plain.log" "$demo_caster" --mountpoint DEMO --password demopass
    plain=$peer_port
    start_peer "$scratch/blank.log" "$demo_caster" --mountpoint M2 --password "two words"
    blank=$peer_port
    ok="ICY 200 OK|open"
    bad_mountpoint="ERROR - Bad Mountpoint|closed"
    bad_password="ERROR - Bad Password|closed"
    cases=(
      "$plain|SOURCE demopass /DEMO|$ok"
      "$plain|SOURCE demopass DEMO|$ok"
      "$plain|SOURCE demopass /OTHER|$bad_mountpoint"
      "$plain|SOURCE demopass OTHER|$bad_mountpoint"
      "$plain|SOURCE demopass /demo|$bad_mountpoint"
      "$plain|SOURCE demopass /DEMO2|$bad_mountpoint"
      "$plain|SOURCE wrong /OTHER|$bad_mountpoint"
      "$plain|SOURCE wrong /DEMO|$bad_password"
      "$plain|SOURCE wrong DEMO|$bad_password"
      "$plain|SOURCE  /DEMO|$bad_password"
      "$plain|SOURCE demopass|$bad_mountpoint"
      "$blank|SOURCE two words /M2|$ok"
      "$blank|SOURCE two words M2|$ok"
      "$blank|SOURCE words /M2|$bad_password"
      "$blank|SOURCE two words /DEMO|$bad_mountpoint"
    )
    for entry in "${cases[@]}"; do
      IFS='|' read -r port first want_reply want_after <<<"$entry"
      send_login "$port" "$first"
      [ "$reply|$after" = "$want_reply|$want_after" ] ||
        fail "'$first': got '$reply' ($after), expected '$want_reply' ($want_after)"
      echo "ok: '$first' -> $reply ($after)"
    done
    ;;
  str2str)
    command -v str2str >/dev/null || skip "str2str is missing: install rtklib"
    start_peer "$scratch/source.log" "$demo_source" --interval-ms 100
    source=$peer_port
    # Two relays on one source, each into a caster of its own: each caster
    # sees every frame of its relay's stream, numbered without a gap.
    for relay in 1 2; do
      start_peer "$scratch/caster$relay.log" "$demo_caster" --mountpoint DEMO --password demopass
      str2str -in "tcpcli://127.0.0.1:$source" -out "ntrips://:demopass@127.0.0.1:$peer_port/DEMO" \
        >"$scratch/str2str$relay.log" 2>&1 &
      started_pids+=($!)
    done
    # Each caster's count line once at least 10 frames have come, all whole.
    pattern='logins 1 refused 0  frames [1-9][0-9]+ .* bad 0  skipped 0  gaps 0'
    for relay in 1 2; do
      log=$scratch/caster$relay.log
      for _ in $(seq 1 100); do
        grep -Eq "$pattern" "$log" && break
        sleep 0.1
      done
      grep -Eq "$pattern" "$log" ||
        fail "str2str $relay did not log in and relay whole frames; caster:"$'\n'"$(cat "$log")"$'\n'"str2str:"$'\n'"$(tail -n 5 "$scratch/str2str$relay.log")"
      echo "str2str $relay: $(grep -E "$pattern" "$log" | head -n 1)"
    done
    ;;
  *) fail "unknown mode $mode" ;;
esac
