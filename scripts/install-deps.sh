#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests, the package and
# the demo need. Idempotent: does nothing when all of them are present.
#
# Postfix is installed only as a program for the interoperability tests,
# which start their own instances with their own configuration folders. The
# install must not start the machine's mail service: debconf is told "Local
# only", and while apt runs, a policy-rc.d (unless the machine has one)
# forbids starting services.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config git ca-certificates openssl
  libssl-dev libre2-dev nlohmann-json3-dev libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-aiosmtpd python3-jsonschema
  postfix sasl2-bin libsasl2-modules
  dpkg-dev file man-db groff-base
  # bench/compare.sh: the programs timed beside filecourier, and the timer
  curl time
  # scripts/fuzz.sh: libFuzzer with a clang whose C++20 concepts suit
  # libstdc++'s std::expected (clang 14 is too old)
  clang-19 libclang-rt-19-dev
  # .clang-tidy: clang-tidy 14 cannot read libstdc++ 12's <expected> either
  clang-tidy-19 clang-format
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive

"${sudo[@]}" debconf-set-selections <<'DEBCONF'
postfix postfix/main_mailer_type select Local only
postfix postfix/mailname string localhost.localdomain
DEBCONF

policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\n# Left by filecourier install-deps.sh while apt runs.\nexit 101\n' |
    "${sudo[@]}" tee "$policy" >/dev/null
  "${sudo[@]}" chmod 755 "$policy"
  trap '"${sudo[@]}" rm -f "$policy"' EXIT
fi

"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
