#!/usr/bin/env bash
# Gives wine the devices that device_test expects, runs it, and takes them away again.
#   run_device_tests.sh <wine prefix> <pty_serial_peer> <wine runner> <device test> [args...]
#
# Drives: K: a fixed drive holding a boot drive's information file; L: removable, with a folder
# in the information file's place; M: removable, its information file far too large; N:
# removable, the boot drive, with an older, longer firmware.uf2; O: removable, a second boot
# drive; P: fixed, its firmware.uf2 a second name (a hard link made here) of notes.txt. Wine
# reads which drives are removable only when its server starts, so the server is restarted
# after they are marked. COM5 leads to the simulated boot loader, COM6 to a device
# that goes away once it has received a byte, each on a pseudo-terminal served by a Linux
# program. Wine's server keeps the terminals open: it is stopped before they close.
#
# The prefix is the test's own (scripts/test-windows makes it): nothing else runs in it, so its
# server restarts end no other test's programs. Each server of the test is started here, with
# wine's system processes writing into <prefix>-system.log: started by a program of the test
# they would keep its output open.
set -uo pipefail
prefix=$1 peer=$2 wine_run=$3 test=$4
shift 4
[[ -f $prefix/.made ]] || { echo "no wine prefix $prefix: scripts/test-windows makes it" >&2; exit 1; }
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
devices=$prefix/dosdevices
system_log=$prefix-system.log
# This run's only, like the run's own log beside it.
: >"$system_log"
work=$(mktemp -d)
removable=(l m n o)

# The server stays between programs until stop_wine, and ends by itself half a minute after the
# last one if this script is killed before it can stop it.
start_wine() {
  echo "run_device_tests.sh: $(date '+%F %T') starting wine" >>"$system_log"
  wineserver -p30 2>>"$system_log"
  WINEDEBUG=fixme-all timeout 30 "$wine_run" wineboot >>"$system_log" 2>&1
}
stop_wine() { wineserver -k 2>/dev/null; timeout 30 wineserver -w 2>/dev/null; }

cleanup() {
  stop_wine
  exec 3>&- 4>&-
  wait 2>/dev/null
  rm -f "$devices"/{k,l,m,n,o,p}: "$devices"/com5 "$devices"/com6
  start_wine
  for letter in "${removable[@]}"; do
    timeout 30 "$wine_run" reg delete 'HKLM\Software\Wine\Drives' /v "$letter:" /f >/dev/null 2>&1
  done
  stop_wine
  rm -rf "$work"
}
trap cleanup EXIT

info='UF2 Bootloader v3.0
Model: Raspberry Pi RP2
Board-ID: RPI-RP2
'
mkdir -p "$work"/{k,l,m,n,o,p} "$work/l/INFO_UF2.TXT"
printf '%s' "$info" >"$work/k/INFO_UF2.TXT"
printf '%s' "$info" >"$work/n/INFO_UF2.TXT"
printf '%s' "$info" >"$work/o/INFO_UF2.TXT"
{ printf '%s' "$info"; head -c 20000 /dev/zero | tr '\0' 'x'; } >"$work/m/INFO_UF2.TXT"
head -c 8000 /dev/zero | tr '\0' 'x' >"$work/n/firmware.uf2"
printf 'years of work\n' >"$work/p/notes.txt"
ln "$work/p/notes.txt" "$work/p/firmware.uf2"
mkdir -p "$devices"
for letter in k l m n o p; do
  ln -sfn "$work/$letter" "$devices/$letter:"
done
start_wine
for letter in "${removable[@]}"; do
  timeout 30 "$wine_run" reg add 'HKLM\Software\Wine\Drives' /v "$letter:" /d floppy /f >/dev/null || exit 1
done

# Starts a peer whose standard input is a pipe held open on file descriptor $2, and links the
# COM port $3 to its terminal.
start_peer() {
  local mode=$1 fd=$2 port=$3
  mkfifo "$work/$mode.in"
  "$peer" "$mode" <"$work/$mode.in" >"$work/$mode.out" &
  eval "exec $fd>\"\$work/\$mode.in\""
  for _ in $(seq 100); do
    [[ -s $work/$mode.out ]] && break
    sleep 0.05
  done
  local terminal
  terminal=$(head -n 1 "$work/$mode.out")
  [[ -c $terminal ]] || { echo "no terminal from the $mode peer" >&2; exit 1; }
  ln -sfn "$terminal" "$devices/$port"
}
start_peer boot-loader 3 com5
start_peer vanishing 4 com6

stop_wine
start_wine
# Ends before CTest's limit, so that the clean-up above still runs.
ORVANE_TEST_DEVICES=1 timeout 45 "$wine_run" "$test" "$@"
