#!/usr/bin/env bash
# Builds the Debian package from a plain build folder (default: build),
# checks its program's hardening and the package with lintian, installs it
# with dpkg -i, checks the installed program, manual page and examples, and
# removes the package again. Refuses to run when filecourier
# is already installed, so that it never replaces or removes an operator's
# copy.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
if dpkg-query -W -f='${Status}' filecourier 2>/dev/null | grep -q 'install ok installed'; then
  echo "package-test: filecourier is installed on this machine; not touching it" >&2
  exit 1
fi

rm -f "$build"/filecourier_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/filecourier_*.deb)
echo "== $deb"
dpkg-deb --field "$deb" Package Version Architecture Depends Maintainer
depends=$(dpkg-deb --field "$deb" Depends)
for library in libc6 libssl3 libre2 libicu; do
  grep -q "$library" <<<"$depends" || { echo "package-test: Depends lacks $library" >&2; exit 1; }
done

# The hardening flags of cmake/hardening.cmake, on the program as packaged.
# hardening-check cannot see two of them on Debian 12, so for those the
# options recorded in each compile unit of the (unstripped) build stand in:
# - control flow: glibc 2.36's start files carry no CET note, so the linker
#   drops the IBT/SHSTK property from every program, Debian's own too;
# - stack clash: its probes appear only in functions whose frame passes a
#   page, which this program may not have ("unknown", which does not fail).
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$deb" "$unpacked"
hardening-check --nocfprotection "$unpacked/usr/bin/filecourier"
rm -rf "$unpacked"
trap - EXIT
producers=$(readelf --debug-dump=info "$build/filecourier" | grep DW_AT_producer || true)
if [ -z "$producers" ]; then
  echo "package-test: $build/filecourier has no debug information to check its flags in" \
    "(build it as RelWithDebInfo, the default)" >&2
  exit 1
fi
for flag in -fstack-clash-protection -fcf-protection; do
  if grep -q -v -e "$flag" <<<"$producers"; then
    echo "package-test: a compile unit of $build/filecourier lacks $flag" >&2
    exit 1
  fi
done
# Errors and warnings fail; lintian's informational tags do not.
lintian --fail-on error,warning "$deb"

trap '"${sudo[@]}" dpkg -r filecourier >/dev/null' EXIT
"${sudo[@]}" dpkg -i "$deb" >/dev/null
/usr/bin/filecourier -version
for file in /usr/share/man/man1/filecourier.1.gz /usr/share/doc/filecourier/copyright \
    /usr/share/doc/filecourier/changelog.gz /usr/share/doc/filecourier/config.schema.json \
    /usr/share/doc/filecourier/filecourier.service /usr/share/doc/filecourier/filecourier.timer \
    /usr/share/doc/filecourier/crontab /usr/share/doc/filecourier/config.json; do
  [ -f "$file" ] || { echo "package-test: $file not installed" >&2; exit 1; }
done
man --warnings -l /usr/share/man/man1/filecourier.1.gz >/dev/null
if command -v systemd-analyze >/dev/null; then
  # With the package installed, the units refer to a real program and page.
  systemd-analyze verify /usr/share/doc/filecourier/filecourier.timer \
    /usr/share/doc/filecourier/filecourier.service
fi
"${sudo[@]}" dpkg -r filecourier >/dev/null
trap - EXIT
if dpkg-query -W -f='${Status}' filecourier 2>/dev/null | grep -q 'install ok installed' ||
    [ -e /usr/bin/filecourier ]; then
  echo "package-test: dpkg -r left filecourier behind" >&2
  exit 1
fi
echo "package-test: built, installed, ran and removed $deb"
