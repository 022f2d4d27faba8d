#!/bin/sh
# Fetches Debian's nginx and Caddy into build/proxies, unpacked, never
# installed: the tests run each as a program of their own, with their own
# configuration, and no service of theirs starts on this host.
# Usage: scripts/proxies.sh
set -eu
cd "$(dirname "$0")/.."
into=build/proxies
[ -x "$into/usr/sbin/nginx" ] && [ -x "$into/usr/bin/caddy" ] && exit 0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"  # for apt's own account, which downloads
if ! (cd "$work" && apt-get download nginx caddy >/dev/null 2>&1); then
    apt-get update -q </dev/null >/dev/null
    (cd "$work" && apt-get download nginx caddy >/dev/null)
fi
mkdir -p "$into"
for package in "$work"/*.deb; do
    dpkg-deb -x "$package" "$into"
done
echo "proxies: $("$into/usr/sbin/nginx" -v 2>&1), caddy $("$into/usr/bin/caddy" version | cut -d' ' -f1)"
