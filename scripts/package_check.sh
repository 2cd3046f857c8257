#!/usr/bin/env bash
# Checks what a user or packager gets: a build with testing off that does not look for
# GoogleTest, its install to a prefix and through DESTDIR (the five programs and five man pages,
# nothing else), man pages that groff renders without a warning, the Debian package's contents
# and dependencies, and the programs run from the unpacked package. Also that configuring with
# testing on names a missing test package, and configuring at all names a missing format library. Usage: package_check.sh [build-folder]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/package}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

programs=(pixpack pixunpack pixturn notewrite noteread)
expected_files() {
  for p in "${programs[@]}"; do echo "bin/$p"; done
  for p in "${programs[@]}"; do echo "share/man/man1/$p.1.gz"; done
}

# Testing off, with the test packages hidden from CMake as on a machine without them.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF --no-warn-unused-cli \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >/dev/null
! grep -q -e '^GTest_DIR' "$build/CMakeCache.txt" ||
  fail "a build with testing off looks for GoogleTest"
cmake --build "$build" -j "$(nproc)" >/dev/null
for p in "${programs[@]}"; do
  ! ldd "$build"/*/"$p" | grep -q -e libgtest || fail "$p links a test library"
done

cmake --install "$build" --prefix "$scratch/stage" >/dev/null
diff <(expected_files | sort) <(cd "$scratch/stage" && find . -type f | sed 's|^\./||' | sort) ||
  fail "cmake --install --prefix: not exactly the five programs and five man pages"
DESTDIR="$scratch/destdir" cmake --install "$build" --prefix /opt/pix >/dev/null
diff <(expected_files | sort) <(cd "$scratch/destdir/opt/pix" && find . -type f | sed 's|^\./||' | sort) ||
  fail "DESTDIR install: not exactly the five programs and five man pages"

version=$(sed -n 's/^project(pix VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
for p in "${programs[@]}"; do
  page="$scratch/stage/share/man/man1/$p.1.gz"
  warnings=$(zcat "$page" | groff -man -ww -z 2>&1)
  [ -z "$warnings" ] || fail "groff warns on $p.1: $warnings"
  zcat "$page" | head -1 | grep -q "\"pix $version\"" || fail "$p.1 does not show version $version"
done

(cd "$build" && cpack -G DEB >/dev/null)
deb="$build/pix_${version}_amd64.deb"
[ -f "$deb" ] || fail "no package $deb"
depends=$(dpkg-deb -f "$deb" Depends)
grep -q "libjpeg62-turbo" <<<"$depends" || fail "package does not depend on libjpeg62-turbo: $depends"
for lib in libspng0 liblcms2-2 libgif7 libwebp7 libwebpdemux2 libtiff6 libheif1; do
  grep -q "$lib" <<<"$depends" || fail "package does not depend on $lib: $depends"
done
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version is not $version"
# The listing is read whole: grep -q leaving at the first match would kill dpkg-deb's tar with
# SIGPIPE, and pipefail would then report the check as failed (one run in three here).
contents=$(dpkg-deb -c "$deb")
grep -q "usr/share/doc/pix/copyright" <<<"$contents" || fail "package has no copyright file"

# Lintian, where installed (it is not in the package list: a large install for one check).
if command -v lintian >/dev/null; then
  errors=$(lintian "$deb" 2>/dev/null | grep '^E:' || true)
  [ -z "$errors" ] || fail "lintian: $errors"
fi

root="$scratch/root"
dpkg -x "$deb" "$root"
bin="$root/usr/bin"
for p in "${programs[@]}"; do
  upper=$(tr a-z A-Z <<<"$p")
  out=$("$bin/$p" --version) || fail "$p --version exits non-zero"
  head -1 <<<"$out" | grep -q "^Ostrel's $upper, version $version " || fail "$p --version: $out"
done
# A small round trip through every program of the package.
{
  printf 'P6\n16 8\n255\n'
  head -c $((16 * 8 * 3)) /dev/zero | tr '\0' '\200'
} >"$scratch/in.ppm"
"$bin/pixpack" -quality 90 -outfile "$scratch/a.jpg" "$scratch/in.ppm" || fail "pixpack"
"$bin/pixturn" -rotate 90 -outfile "$scratch/b.jpg" "$scratch/a.jpg" || fail "pixturn"
"$bin/notewrite" -comment "round trip" "$scratch/b.jpg" >"$scratch/c.jpg" || fail "notewrite"
[ "$("$bin/noteread" "$scratch/c.jpg")" = "round trip" ] || fail "noteread"
"$bin/pixunpack" -outfile "$scratch/out.ppm" "$scratch/c.jpg" || fail "pixunpack"
[ "$(head -c 11 "$scratch/out.ppm" | tr '\n' ' ')" = "P6 8 16 255" ] || fail "round trip header"
[ "$(stat -c %s "$scratch/out.ppm")" -eq $((12 + 8 * 16 * 3)) ] || fail "round trip size"

# Testing on without a test package, or without a format library: configure stops and names
# the package to install.
for hidden in GTest:libgtest-dev GIF:libgif-dev TIFF:libtiff-dev WebP:libwebp-dev HEIF:libheif-dev; do
  log=$(cmake -S . -B "$scratch/configure-${hidden%%:*}" -DBUILD_TESTING=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_${hidden%%:*}=ON 2>&1) && fail "configure without ${hidden%%:*} succeeded"
  grep -q "${hidden#*:}" <<<"$log" || fail "configure without ${hidden%%:*} does not name ${hidden#*:}"
done

echo "package_check: $(stat -c %s "$deb") bytes in $deb"
if [ "$failures" -gt 0 ]; then
  echo "package_check: $failures failed"
  exit 1
fi
echo "package_check: all checks passed"
