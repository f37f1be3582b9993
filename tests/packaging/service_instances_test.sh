#!/usr/bin/env bash
# Two stations of the template unit side by side, without systemd: for each
# instance name the script does what the service manager would, from the
# unit's own lines: the environment file (made from the shipped example) read,
# the logs directory made, %i and the variables expanded, ExecStartPre run,
# ExecStart started with standard input at /dev/null. Each station relays its
# own demo source to its own demo caster and holds its own protocol file
# locked; stopping and starting one again keeps its previous protocol and
# leaves the other alone. /etc and /var/log are mapped into a scratch root.
# Usage: service_instances_test.sh TEMPLATE_UNIT EXAMPLE_ENV BINARY DEMO_SOURCE DEMO_CASTER
set -euo pipefail
. "$(dirname "$0")/lib.sh"
unit=$1
example=$2
binary=$3
demo_source=$4
demo_caster=$5
[ -r /proc/locks ] || skip "no /proc/locks to see the relay's lock in"
make_scratch
root=$scratch/root

# Whether an open file description holds a write lock on file $1, the lock
# a running relay takes on its protocol file.
write_locked() {
  grep -Eq "^[0-9]+: OFDLCK +ADVISORY +WRITE +-?[0-9]+ +[0-9a-f]+:[0-9a-f]+:$(stat -c %i "$1") " /proc/locks
}

# The value of the one KEY= line of the unit.
unit_value() {
  local values
  values=$(sed -n "s/^$1=//p" "$unit")
  [ -n "$values" ] && [ "$(wc -l <<<"$values")" -eq 1 ] || fail "the unit needs one $1= line"
  printf '%s\n' "$values"
}

# Host paths the unit names, inside the scratch root.
map_path() {
  case $1 in
    /usr/bin/brindlewagoner) printf '%s\n' "$binary" ;;
    /etc/* | /var/log/*) printf '%s\n' "$root$1" ;;
    *) printf '%s\n' "$1" ;;
  esac
}

# The specifiers of the unit for instance $2 in $1; the unit uses only %i.
expand_specifiers() {
  local text=$1 instance=$2
  [[ ${text//%i/} != *%* ]] || fail "unsupported specifier in: $text"
  printf '%s\n' "${text//%i/$instance}"
}

# read_env FILE: the assignments of an environment file into `env_vars`
# (NAME=value entries). Values in quotes are not needed here.
read_env() {
  local line
  env_vars=()
  while IFS= read -r line || [ -n "$line" ]; do
    [[ $line =~ ^[[:space:]]*([#\;].*)?$ ]] && continue
    [[ $line =~ ^([A-Za-z_][A-Za-z0-9_]*)=[[:space:]]*(.*[^[:space:]])?[[:space:]]*$ ]] ||
      fail "$1: unexpected line: $line"
    [[ ${BASH_REMATCH[2]} != [\"\']* ]] || fail "$1: quoted values are not handled here"
    env_vars+=("${BASH_REMATCH[1]}=${BASH_REMATCH[2]}")
  done <"$1"
}

env_value() {
  local entry
  for entry in "${env_vars[@]}"; do
    [ "${entry%%=*}" = "$1" ] && { printf '%s' "${entry#*=}"; return 0; }
  done
  return 1
}

# expand_command LINE INSTANCE: an Exec line as systemd runs it, into `cmd`;
# `ignore_failure` is 1 for a leading "-". ${NAME} is one argument, $NAME is
# split at blanks; an unset NAME fails here (the example must set it). Words
# in single quotes are one word; the one after "-c" is a script: the script
# of /bin/sh keeps its own $1, $2 (systemd substitutes only whole ${NAME}
# and $NAME).
expand_command() {
  local line word name value words previous=
  line=$(expand_specifiers "$1" "$2")
  ignore_failure=0
  if [ "${line:0:1}" = - ]; then
    ignore_failure=1
    line=${line:1}
  fi
  [[ $line != [@:+!]* && $line != *\\* ]] || fail "unsupported form of command: $line"
  cmd=()
  mapfile -d '' -t words < <(printf '%s' "$line" | xargs printf '%s\0')
  for word in "${words[@]}"; do
    if [ "$previous" = -c ] && [ "${cmd[0]}" = /bin/sh ]; then
      cmd+=("$word")
    elif [[ $word =~ ^\$\{([A-Za-z_][A-Za-z0-9_]*)\}$ || $word =~ ^\$([A-Za-z_][A-Za-z0-9_]*)$ ]]; then
      name=${BASH_REMATCH[1]}
      value=$(env_value "$name") || fail "the unit uses $name, which the example does not set"
      if [ "${word:1:1}" = "{" ]; then
        cmd+=("$value")
      else
        read -r -a split <<<"$value"
        cmd+=("${split[@]}")
      fi
    elif [[ $word == *\$* ]]; then
      fail "unsupported variable use: $word"
    else
      cmd+=("$(map_path "$word")")
    fi
    previous=$word
  done
}

# start_station NAME: the start of brindlewagoner@NAME; sets station_pid.
start_station() {
  local instance=$1 line pre=() san=()
  read_env "$(map_path "$(expand_specifiers "$(unit_value EnvironmentFile)" "$instance")")"
  mkdir -p "$root/var/log/$(expand_specifiers "$(unit_value LogsDirectory)" "$instance")"
  mapfile -t pre < <(sed -n 's/^ExecStartPre=//p' "$unit")
  for line in "${pre[@]}"; do
    expand_command "$line" "$instance"
    if ! env -i PATH=/usr/bin:/bin "${env_vars[@]}" "${cmd[@]}" </dev/null \
      >>"$scratch/$instance.out" 2>&1 && [ "$ignore_failure" -eq 0 ]; then
      fail "$instance: ExecStartPre failed: ${cmd[*]}"
    fi
  done
  # LoadCredential=ID:PATH: the file copied to the instance's credentials
  # directory, which CREDENTIALS_DIRECTORY names.
  local credentials=$scratch/credentials/$instance id path
  rm -rf "$credentials"
  mkdir -p "$credentials"
  while IFS=: read -r id path; do
    path=$(map_path "$(expand_specifiers "$path" "$instance")")
    [ -f "$path" ] || fail "$instance: the credential $id needs $path"
    cp "$path" "$credentials/$id"
  done < <(sed -n 's/^LoadCredential=//p' "$unit")
  env_vars+=("CREDENTIALS_DIRECTORY=$credentials")
  expand_command "$(unit_value ExecStart)" "$instance"
  [ "${cmd[0]}" = "$binary" ] || fail "ExecStart does not run /usr/bin/brindlewagoner"
  # A sanitized build reports where the suite wants it.
  for line in ASAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS; do
    [ -z "${!line:-}" ] || san+=("$line=${!line}")
  done
  env -i PATH=/usr/bin:/bin "${san[@]}" "${env_vars[@]}" "${cmd[@]}" </dev/null \
    >>"$scratch/$instance.out" 2>&1 &
  station_pid=$!
  started_pids+=("$station_pid")
  # The protocol file the relay was given.
  local i
  protocol=
  for ((i = 1; i < ${#cmd[@]}; i++)); do
    [ "${cmd[$((i - 1))]}" = -p ] && protocol=${cmd[$i]}
  done
  [ -n "$protocol" ] || fail "ExecStart gives no -p"
  [[ $protocol == "$root/var/log/$(expand_specifiers "$(unit_value LogsDirectory)" "$instance")/"* ]] ||
    fail "$instance: the protocol file $protocol is outside the instance's LogsDirectory"
  protocol_of[$instance]=$protocol
}

# wait_for FILE PATTERN: up to 20 s for an extended regular expression.
wait_for() {
  for _ in $(seq 1 200); do
    grep -Eq "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "no '$2' in $1 within 20 s:"$'\n'"$(cat "$1" 2>/dev/null)"
}

declare -A protocol_of pid_of caster_log mountpoint_of
stations=(station1 station2)
for s in "${stations[@]}"; do
  start_peer "$scratch/$s.source.log" "$demo_source" --interval-ms 100
  source_port=$peer_port
  mountpoint_of[$s]=MP_$s
  # Blanks in the password: the credential keeps it one argument.
  start_peer "$scratch/$s.caster.log" "$demo_caster" --mountpoint "MP_$s" --password "pass of $s"
  caster_log[$s]=$scratch/$s.caster.log
  options=
  [ "$s" = station1 ] && options="-i 10"
  declare -A values=(
    [BRINDLEWAGONER_SOURCE]=127.0.0.1:$source_port
    [BRINDLEWAGONER_CASTER]="127.0.0.1:$peer_port:MP_$s"
    [BRINDLEWAGONER_RETRY]=0:1
    [BRINDLEWAGONER_OPTIONS]=$options
  )
  env_file=$(map_path "$(expand_specifiers "$(unit_value EnvironmentFile)" "$s")")
  mkdir -p "$(dirname "$env_file")"
  for key in "${!values[@]}"; do
    grep -q "^$key=" "$example" || fail "the example $example does not set $key"
  done
  while IFS= read -r line || [ -n "$line" ]; do
    if [[ $line =~ ^([A-Z_]+)= && -v values[${BASH_REMATCH[1]}] ]]; then
      line="${BASH_REMATCH[1]}=${values[${BASH_REMATCH[1]}]}"
    fi
    printf '%s\n' "$line"
  done <"$example" >"$env_file"
  unset values
  # The password as the README puts it: in NAME.password beside NAME.env.
  printf 'pass of %s\n' "$s" >"$(dirname "$env_file")/$s.password"
  start_station "$s"
  pid_of[$s]=$station_pid
done

for s in "${stations[@]}"; do
  p=${protocol_of[$s]}
  wait_for "$p" $'^\tcaster connection successful\r$'
  wait_for "${caster_log[$s]}" 'logins 1 refused 0  frames [1-9]'
  grep -q $'^mountpoint :\t'"${mountpoint_of[$s]}"$'\r$' "$p" || fail "$s: $p is not its own:"$'\n'"$(cat "$p")"
  write_locked "$p" || fail "$s: $p is not locked while the relay runs"
  [ ! -e "$(dirname "$p")/protocol.previous.txt" ] || fail "$s: a previous protocol at the first start"
  echo "$s: relaying to ${mountpoint_of[$s]}, $p locked"
done
[ "${protocol_of[station1]}" != "${protocol_of[station2]}" ] || fail "both stations write ${protocol_of[station1]}"
# $BRINDLEWAGONER_OPTIONS is split into -i and 10.
grep -q $'^disconnect: \t10$' "$scratch/station1.out" || fail "station1 did not get -i 10:"$'\n'"$(cat "$scratch/station1.out")"
if grep -q '^disconnect:' "$scratch/station2.out"; then fail "station2 got a disconnect period"; fi

# systemctl restart brindlewagoner@station1: SIGTERM, then a new start.
p=${protocol_of[station1]}
stop_pid "${pid_of[station1]}"
[ "$stopped_status" -eq 0 ] || fail "station1 ended with status $stopped_status on SIGTERM"
grep -q $'^\tprogram terminated by user\r$' "$p" || fail "station1 did not record its end:"$'\n'"$(cat "$p")"
start_station station1
previous=$(dirname "$p")/protocol.previous.txt
[ -f "$previous" ] || fail "no $previous after the restart"
grep -q $'^\tprogram terminated by user\r$' "$previous" || fail "$previous does not hold the last run"
wait_for "$p" $'^\tcaster connection successful\r$'
if grep -q 'program terminated by user' "$p"; then fail "the new $p holds the last run's end"; fi
wait_for "${caster_log[station1]}" 'logins 2 refused 0'
kill -0 "${pid_of[station2]}" 2>/dev/null || fail "station2 ended when station1 restarted"
if grep -q 'terminated\|lost' "${protocol_of[station2]}"; then
  fail "station2 saw the restart of station1:"$'\n'"$(cat "${protocol_of[station2]}")"
fi
write_locked "${protocol_of[station2]}" || fail "station2's file is not locked"
echo "station1 restarted with its last run in $previous; station2 relayed on"

stop_pid "$station_pid"
stop_pid "${pid_of[station2]}"
[ "$stopped_status" -eq 0 ] || fail "station2 ended with status $stopped_status on SIGTERM"
