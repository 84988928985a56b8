#!/usr/bin/env bash
# Exercises the scheduling examples with the program of this build:
# examples/crontab's command and examples/filecourier.service's ExecStart
# each run one pass that fails on a missing source folder and must leave
# that error in the log file (cron) or on standard output (the journal), the
# service's with status 3 as "exit_status": "on_failure" asks, so that
# systemd sees the failure; the crontab's command must also keep a failure of
# the start-up in its log file, and the service must take its password from
# a credential that systemd's ACL shows as mode 0440;
# then systemd-analyze verifies the service and the timer, when it is
# installed.
#
# Usage: schedule_test.sh PROGRAM SOURCE_DIR
set -euo pipefail
program=$1
examples=$2/examples
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

printf '{"files": {"source": "%s/missing"}}\n' "$work" > "$work/config.json"
chmod 600 "$work/config.json"
expected="[error] Could not read source directory"

# The crontab line: its command is everything after the five time fields.
line=$(grep -v '^#' "$examples/crontab" | grep -v '^$')
[ "$(wc -l <<<"$line")" -eq 1 ] || fail "crontab: expected one line"
read -r minute hour day month weekday command <<<"$line"
[ "$minute $hour $day $month $weekday" = "*/5 * * * *" ] || fail "crontab: not every five minutes: $line"
command=${command//\/usr\/bin\/filecourier/$program}
command=${command//\/etc\/filecourier\/config.json/$work/config.json}
command=${command//\/var\/log\/filecourier\/filecourier.log/$work/cron.log}
out=$(cd "$work" && sh -c "$command")
[ -z "$out" ] || fail "crontab: the command printed: $out"
grep -qF "$expected" "$work/cron.log" || fail "crontab: no error in the log file: $(cat "$work/cron.log")"
out=$(cd "$work" && sh -c "${command//config.json/missing.json}")
[ -z "$out" ] || fail "crontab: the command printed: $out"
grep -qF "[error] Could not open configuration file for reading" "$work/cron.log" ||
  fail "crontab: a start-up failure is not in the log file: $(cat "$work/cron.log")"

# The service: ExecStart with %d, the credentials folder, made to hold the
# configuration and the password as LoadCredential= does.
for load in config.json:/etc/filecourier/config.json smtp-password:/etc/filecourier/smtp-password; do
  grep -qxF "LoadCredential=$load" "$examples/filecourier.service" || fail "service: no LoadCredential=$load"
done
grep -qF '"password_file": "/run/credentials/filecourier.service/smtp-password"' "$examples/config.json" ||
  fail "config.json: the password is not read from the service's credential"
grep -qF '"exit_status": "on_failure"' "$examples/config.json" || fail "config.json: no exit_status"
grep -qE '"min_age": [1-9]' "$examples/config.json" || fail "config.json: no min_age for files still being written"
exec_start=$(sed -n 's/^ExecStart=//p' "$examples/filecourier.service")
mkdir "$work/credentials"
printf 'pw\n' > "$work/credentials/smtp-password"
chmod 400 "$work/credentials/smtp-password"
# What systemd's copy looks like on tmpfs: an ACL for the service's user.
if command -v setfacl >/dev/null; then
  setfacl -m u:nobody:r "$work/credentials/smtp-password"
  [ "$(stat -c %a "$work/credentials/smtp-password")" = 440 ] || fail "setfacl: no ACL mask shown"
else
  echo "setfacl (Debian's acl) is not installed: the credential carries no ACL"
fi
printf '{"smtp": {"password_file": "%s/credentials/smtp-password"}, "files": {"source": "%s/missing"}, "exit_status": "on_failure"}\n' \
  "$work" "$work" > "$work/credentials/config.json"
exec_start=${exec_start//%d/$work/credentials}
exec_start=${exec_start//\/usr\/bin\/filecourier/$program}
status=0
out=$(cd "$work" && CREDENTIALS_DIRECTORY="$work/credentials" sh -c "$exec_start") || status=$?
grep -qF "$expected" <<<"$out" || fail "service: no error on standard output: $out"
[ "$status" -eq 3 ] || fail "service: status $status for a failed pass, not 3"
# One writable path above both folders, so that moves stay renames, and the
# state folder that holds the journal.
for setting in Type=oneshot NoNewPrivileges=yes ProtectSystem=strict User=filecourier \
    ReadWritePaths=/srv/filecourier StateDirectory=filecourier; do
  grep -qxF "$setting" "$examples/filecourier.service" || fail "service: no $setting"
done
[ "$(grep -c '^ReadWritePaths=' "$examples/filecourier.service")" -eq 1 ] ||
  fail "service: more than one ReadWritePaths="
grep -qF '"source": "/srv/filecourier/outbox"' "$examples/config.json" &&
  grep -qF '"destination": "/srv/filecourier/sent/' "$examples/config.json" &&
  grep -qF '"journal": "/var/lib/filecourier/journal"' "$examples/config.json" ||
  fail "config.json: the folders or the journal lie outside the service's writable paths"
grep -qxF "OnCalendar=*:0/5" "$examples/filecourier.timer" || fail "timer: not every five minutes"

if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze is not installed: the units were not verified"
  exit 0
fi
mkdir "$work/units"
sed "s|/usr/bin/filecourier|$program|" "$examples/filecourier.service" > "$work/units/filecourier.service"
cp "$examples/filecourier.timer" "$work/units/"
# --man=no: the manual page is installed only with the package.
systemd-analyze verify --man=no "$work/units/filecourier.timer" "$work/units/filecourier.service"
echo "crontab line and service command ran; units verified"
