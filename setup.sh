#!/bin/sh
# Keelstone set-up on Debian 12.
#   ./setup.sh demo   install what is missing, build, run the demo case
#   ./setup.sh test   install what is missing, build, run every test
# Run as root (or with sudo). Without root, the script prints the apt-get
# line for the packages that are missing and stops.
set -eu

cd "$(dirname "$0")"
MODE=${1:-}
case "$MODE" in
  demo|test) ;;
  *) echo "usage: $0 demo|test" >&2; exit 2 ;;
esac

# Build: compiler, CMake, Ninja, Qt 6 Widgets and Test, picture decoding,
# command line, JSON, formatting, GoogleTest.
PACKAGES="g++ cmake ninja-build pkg-config qt6-base-dev libmagick++-6.q16-dev
libcli11-dev nlohmann-json3-dev libfmt-dev libgtest-dev"
# Evidence containers (EWF, VMDK, VHD/VHDX, qcow2) read through the libyal
# libraries.
PACKAGES="$PACKAGES libewf-dev libvmdk-dev libvhdi-dev libqcow-dev"
# Tests and benchmarks: the real tools write the containers that are read back.
PACKAGES="$PACKAGES qemu-utils ewf-tools"
# Tests: the real partitioning and mkfs tools build the test images.
PACKAGES="$PACKAGES fdisk gdisk parted dosfstools exfatprogs ntfs-3g e2fsprogs
xfsprogs reiserfsprogs jfsutils hfsutils"
# Tests: an independent reader checks the VMFS6 volumes the tests write.
PACKAGES="$PACKAGES vmfs6-tools"
# Read-only mount of volumes (keelstone mount): libfuse3 and fusermount3.
PACKAGES="$PACKAGES libfuse3-dev fuse3"
# CRC-32 of RAID metadata (SNIA DDF records).
PACKAGES="$PACKAGES zlib1g-dev"
# Hashes of copied files (SHA-256, MD5) and of container media (verify: MD5, SHA-1).
PACKAGES="$PACKAGES libssl-dev"
# vmfs-tools: debugvmfs, an independent reader of the VMFS5 test volumes (tests only).
PACKAGES="$PACKAGES vmfs-tools"
# RAID members read together: one io_uring submission per request.
PACKAGES="$PACKAGES liburing-dev"
# Guest file systems inside virtual disks; FAT test guests are filled with mtools.
PACKAGES="$PACKAGES libtsk-dev mtools"
# Tests only: xorriso and makefs write the ISO 9660 and UFS1 guests from a folder.
PACKAGES="$PACKAGES xorriso makefs"
# Fuzzing: clang with libFuzzer and the sanitizers' runtime (tests only).
PACKAGES="$PACKAGES clang libclang-rt-14-dev"
# GUI: Chinese glyphs and Qt's own translations for the standard dialogs.
PACKAGES="$PACKAGES fonts-droid-fallback qt6-translations-l10n"

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
if [ -n "$missing" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages:$missing" >&2
    echo "Install them as root:  apt-get install -y$missing" >&2
    exit 1
  fi
  echo "Installing:$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # shellcheck disable=SC2086
  apt-get install -y -qq --no-install-recommends $missing
fi

JOBS=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build -j "$JOBS"

if [ "$MODE" = demo ]; then
  # The demo case: an MBR-partitioned image holding a VMFS datastore with two
  # virtual machines, built with the product. Everything is read-only.
  KS=build/cli/keelstone
  DEMO=build/demo/demo-datastore.img
  OUT=build/demo/recovered
  step() { echo; echo "== keelstone $*"; "$KS" "$@"; }
  step disks || true
  step parts "$DEMO"
  step ls -R "$DEMO" /Root
  step cat "$DEMO" /Root/web01/web01.vmx
  rm -rf "$OUT"
  mkdir -p "$OUT"
  step cp -r "$DEMO" /Root/web01 "$OUT"
  echo; echo "Copied to $OUT:"; ls -l "$OUT"/web01
  step scan-parts "$DEMO"
  # The VMFS6 datastore on a GPT disk: its generation, its tree, a file on
  # large file blocks read back.
  DEMO6=build/demo/demo-datastore6.img
  step parts "$DEMO6"
  step ls -R "$DEMO6" /Root
  step cat "$DEMO6" /Root/app01/app01.vmx
  step cp -r "$DEMO6" /Root/mail01 "$OUT"
  echo; echo "Copied to $OUT:"; ls -l "$OUT"/mail01
  if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -x build/shell/KeelstoneDesk ]; then
    echo; echo "== KeelstoneDesk $DEMO"
    build/shell/KeelstoneDesk "$DEMO" "$DEMO6" &
  fi
  exit 0
fi

# Every test of the normal build, then the core and command line again under
# AddressSanitizer and UndefinedBehaviorSanitizer.
export QT_QPA_PLATFORM=offscreen
ctest --test-dir build -j "$JOBS" --output-on-failure --timeout 600
cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKEELSTONE_SANITIZE=ON \
  -DKEELSTONE_GUI=OFF -DKEELSTONE_BENCH=OFF >/dev/null
ninja -C build-sanitize -j "$JOBS"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-sanitize -j "$JOBS" --output-on-failure --timeout 900
# The fuzz targets over their seed corpus, then up to 8 s each, two at a
# time, on a fixed seed so that a result can be repeated: a crash, hang, leak
# or sanitizer report fails the run.
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEELSTONE_FUZZ=ON \
  -DKEELSTONE_GUI=OFF -DKEELSTONE_TESTS=OFF -DKEELSTONE_BENCH=OFF >/dev/null
ninja -C build-fuzz -j "$JOBS" fuzz
FUZZ_SEED=1 FUZZ_RUNS=30000 fuzz/run.sh build-fuzz 8 2
