#!/usr/bin/env bash
# The headless desktop's clean-up when a helper of the session outlasts the
# command: the helper has mounted a file system in the runtime folder (as
# gvfsd-fuse does where gvfs is installed) and leaves late, or only when told.
# The exit code must stay the command's, the helper must be gone and nothing
# may be left under TMPDIR. Mounting needs root: skipped (77) without it.
#
#   headless_leftovers.sh path/to/scripts/headless
set -uo pipefail
headless=$1
work="$(mktemp -d)"

mounts_under_work() {
  awk -v work="$work/" 'index($5, work) == 1 { print $5 }' /proc/self/mountinfo | sort -r
}
# A zombie has left already.
running() {
  local stat
  stat="$(cat "/proc/$1/stat" 2>/dev/null)" && [[ "${stat##*) }" != Z* ]]
}
# What a failing run left behind: this test's helpers and mounts only.
release() {
  local pidfile mount_point
  for pidfile in "$work"/pids/*; do
    [[ -s "$pidfile" ]] && kill -KILL "$(cat "$pidfile")" 2>/dev/null
  done
  while IFS= read -r mount_point; do umount -l "$mount_point"; done < <(mounts_under_work)
}
trap 'release; rm -rf "$work"' EXIT

mkdir "$work/probe" "$work/pids"
if ! mount -t tmpfs headless-leftovers "$work/probe" 2>/dev/null; then
  echo "skipped: mounting a file system needs root"
  exit 77
fi
umount "$work/probe"

# The helper: mounts in the runtime folder, then leaves a while after the
# session bus has gone (late) or only on SIGTERM (stays), unmounting first.
cat >"$work/helper" <<'HELPER'
#!/usr/bin/env bash
mode=$1 pidfile=$2
mount_point="$XDG_RUNTIME_DIR/gvfs"
mkdir "$mount_point" && mount -t tmpfs headless-leftovers "$mount_point" || exit 1
leave() { umount "$mount_point"; exit 0; }
trap leave TERM
echo $$ >"$pidfile"
if [[ $mode == late ]]; then
  while dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.GetId >/dev/null 2>&1; do
    sleep 0.1
  done
  # A loaded machine: the helper's own end comes well after the bus's.
  sleep 3
  leave
fi
while :; do sleep 0.1; done
HELPER
chmod +x "$work/helper"

# The command starts the helper, waits until its mount is there and exits.
command='"$1" "$2" "$3" </dev/null >/dev/null 2>&1 &
for ((i = 0; i < 600; i++)); do
  [[ -s "$3" ]] && exit "$4"
  sleep 0.1
done
exit 99'

failures=0
#        helper  command's exit code
cases=("late    0"
       "late    3"
       "stays   0")
for entry in "${cases[@]}"; do
  read -r mode code <<<"$entry"
  name="$mode helper, command exits $code"
  pidfile="$work/pids/$mode-$code"
  tmp="$work/tmp-$mode-$code"
  mkdir "$tmp"
  TMPDIR="$tmp" "$headless" bash -c "$command" command "$work/helper" "$mode" "$pidfile" "$code" \
    >"$work/log" 2>&1
  status=$?
  problems=()
  ((status == code)) || problems+=("exit code $status, not $code")
  [[ -s "$pidfile" ]] || problems+=("the helper never mounted")
  [[ -s "$pidfile" ]] && running "$(cat "$pidfile")" && problems+=("the helper is still running")
  left="$(find "$tmp" -mindepth 1 -maxdepth 3 2>/dev/null)"
  [[ -z "$left" ]] || problems+=("left under TMPDIR: ${left//$'\n'/ }")
  mounted="$(mounts_under_work)"
  [[ -z "$mounted" ]] || problems+=("still mounted: ${mounted//$'\n'/ }")
  if ((${#problems[@]})); then
    failures=$((failures + 1))
    echo "FAIL: $name"
    printf '  %s\n' "${problems[@]}"
    sed 's/^/  | /' "$work/log"
    release
  else
    echo "ok: $name"
  fi
done
((failures == 0))
