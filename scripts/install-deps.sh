#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests, the package and
# the demo need, and unpacks Exim for the tests (below). Idempotent: does
# nothing when all of it is in place.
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
  # tests/mime_readback.py: GMime, one of the independent readers of the
  # composed messages, from Python
  python3-gi gir1.2-gmime-3.0
  postfix sasl2-bin libsasl2-modules
  dpkg-dev file man-db groff-base
  # the credential tests: setfacl gives a file an ACL, as systemd gives its
  # credentials one for the service's user
  acl
  # scripts/package-test.sh: hardening-check (in devscripts) and lintian
  devscripts lintian
  # bench/compare.sh: the programs timed beside filecourier, and the timer
  curl time
  # scripts/fuzz.sh: libFuzzer with a clang whose C++20 concepts suit
  # libstdc++'s std::expected (clang 14 is too old)
  clang-19 libclang-rt-19-dev
  # .clang-tidy: clang-tidy 14 cannot read libstdc++ 12's <expected> either
  clang-tidy-19 clang-format
)

# Exim, the other server the interoperability tests start, conflicts with
# Postfix as a package, so it is never installed: its packages are unpacked
# into this private root, which the build passes to the tests
# (FILECOURIER_EXIM_ROOT in CMakeLists.txt). A fixed folder rather than one
# per build folder: the plain and the sanitizer builds share it, and the
# tests never download.
exim_root=/var/cache/filecourier/exim

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive

# The Debian package of a shared library by its soname, as Debian names
# them: libidn.so.12 is in libidn12, libfoo2.so.1 in libfoo2-1.
library_package() {
  local name=${1%%.so.*} version=${1##*.so.}
  [[ $name =~ [0-9]$ ]] && echo "$name-$version" || echo "$name$version"
}

# Unpacks exim4-daemon-light and exim4-base into $exim_root (once: a root
# is moved into place only when whole), installs the shared libraries that
# its binary lacks (they conflict with nothing), and creates the user that
# the binary looks up before it reads any configuration.
prepare_exim() {
  if [ ! -x "$exim_root/usr/sbin/exim4" ]; then
    local parent work
    parent=$(dirname "$exim_root")
    "${sudo[@]}" mkdir -p "$parent"
    work=$("${sudo[@]}" mktemp -d "$parent/exim.XXXXXX")
    # apt fetches as _apt when that user can write the folder.
    "${sudo[@]}" chmod 755 "$work"
    getent passwd _apt >/dev/null && "${sudo[@]}" chown _apt "$work"
    if ! (cd "$work" && "${sudo[@]}" apt-get download -qq exim4-daemon-light exim4-base); then
      "${sudo[@]}" apt-get update -qq
      (cd "$work" && "${sudo[@]}" apt-get download -qq exim4-daemon-light exim4-base)
    fi
    for deb in "$work"/*.deb; do "${sudo[@]}" dpkg-deb -x "$deb" "$work/root"; done
    "${sudo[@]}" rm -rf "$exim_root"
    "${sudo[@]}" mv "$work/root" "$exim_root"
    "${sudo[@]}" rm -rf "$work"
  fi
  local libraries=()
  for soname in $(ldd "$exim_root/usr/sbin/exim4" | awk '$3 == "not" { print $1 }'); do
    libraries+=("$(library_package "$soname")")
  done
  if [ ${#libraries[@]} -gt 0 ]; then
    "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${libraries[@]}" ||
      { "${sudo[@]}" apt-get update -qq &&
        "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${libraries[@]}"; }
  fi
  if ! getent passwd Debian-exim >/dev/null; then
    "${sudo[@]}" useradd --system --user-group --no-create-home --home-dir /nonexistent \
      --shell /usr/sbin/nologin Debian-exim
  fi
}

if [ ${#missing[@]} -eq 0 ]; then
  prepare_exim
  exit 0
fi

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

prepare_exim
