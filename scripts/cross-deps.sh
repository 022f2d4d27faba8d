#!/bin/sh
# Installs what the ARM builds need, only what is missing: the cross
# compilers, the target's json-c, PAM, libvterm, OpenSSL and GoogleTest from Debian's multiarch
# packages, and qemu's user-mode emulators that run the target's tests.
# Usage: scripts/cross-deps.sh ARCH... (arm64, armhf)
set -eu
cd "$(dirname "$0")/.."
for arch in "$@"; do
    dpkg --print-foreign-architectures | grep -qx "$arch" || dpkg --add-architecture "$arch"
done
packages="qemu-user-static dpkg-dev"
for arch in "$@"; do
    case "$arch" in
        arm64) packages="$packages g++-aarch64-linux-gnu" ;;
        armhf) packages="$packages g++-arm-linux-gnueabihf" ;;
    esac
    packages="$packages libjson-c-dev:$arch libpam0g-dev:$arch libpam-modules:$arch libvterm-dev:$arch libssl-dev:$arch libgtest-dev:$arch libstdc++6:$arch libc6-dev:$arch"
done
# deps.sh updates the package lists before it installs anything.
# shellcheck disable=SC2086
scripts/deps.sh $packages
