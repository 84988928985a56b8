#!/bin/bash
# What the journal costs a pass: one file of 0 B and 10,000 files of 0 B,
# each mailed to a local aiosmtpd (tests/smtp_server.py) and deleted, with
# and without files.journal. Prints hyperfine's figures and the system calls
# that make the journal durable (fsync, rename, ftruncate) per pass.
#
#   bash bench/journal_cost.sh [BUILD_DIR] [RUNS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
runs=${2:-10}
program=$build/filecourier
command -v hyperfine >/dev/null || { echo "hyperfine is needed (apt-get install hyperfine)"; exit 1; }

work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/server" "$work/src" "$work/state"
coproc server { exec /usr/bin/python3 "$root/tests/smtp_server.py" --folder "$work/server" \
  --user bench --password bench-pw; }
server_pid=$server_PID
read -r -t 20 line <&"${server[0]}"
port=${line##*:}

for journal in "" "$work/state/journal"; do
  name=${journal:+with}
  cat >"$work/config-${name:-without}.json" <<EOF
{"smtp": {"host": "127.0.0.1", "port": $port, "username": "bench", "password": "bench-pw"},
 "mail": {"from": "bench@example.org", "to": ["ops@example.org"], "subject": "bench"},
 "files": {"source": "$work/src", "delete_source_files": true, "journal": "$journal"}}
EOF
done

# Fills the source folder with $1 files of 0 B.
cat >"$work/fill.sh" <<'EOF'
#!/bin/bash
cd "$1" && find . -mindepth 1 -delete && seq -f "f%05g.txt" 0 $(($2 - 1)) | xargs touch
EOF
chmod +x "$work/fill.sh"

for files in 1 10000; do
  echo "== $files file(s) of 0 B per pass, $runs passes each"
  hyperfine --runs "$runs" --warmup 1 --style basic \
    --prepare "$work/fill.sh $work/src $files" \
    -n "without journal" "$program -config $work/config-without.json" \
    -n "with journal" "$program -config $work/config-with.json"
  for config in without with; do
    "$work/fill.sh" "$work/src" "$files"
    counts=$(strace -f -c -e trace=fsync,fdatasync,rename,renameat2,ftruncate -o /dev/stdout \
      "$program" -config "$work/config-$config.json" |
      awk '$NF ~ /^(fsync|fdatasync|rename|renameat2|ftruncate)$/ {printf "%s %s  ", $NF, $4}')
    echo "   $config journal, system calls per pass: ${counts:-none}"
  done
done
