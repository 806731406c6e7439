#!/bin/bash
# Installs the Debian packages that the build, the virtual appliance and its
# real peer programs need. Safe to run again: it does nothing when all are there.
set -euo pipefail

PACKAGES=(
  cmake g++ make libgtest-dev clang libclang-rt-14-dev libssl-dev
  iproute2 nftables iptables util-linux procps openssl
  python3 python3-aiosmtpd python3-pytest python3-pytest-xdist
  swaks libnet-ssleay-perl libio-socket-ssl-perl socat dnsmasq-base
  clamav-daemon clamdscan zip
  spamassassin spamd spamc bogofilter
  prometheus chromium python3-dkim
)

missing=()
for package in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
# The packages' own services are not wanted: the tests start clamd, spamd
# and Prometheus for each appliance themselves.
services=(clamav-daemon clamav-freshclam spamd spamassassin prometheus)
if command -v systemctl > /dev/null && [ -d /run/systemd/system ]; then
  systemctl disable --now "${services[@]}" > /dev/null 2>&1 || true
else
  for service in "${services[@]}"; do
    [ -x "/etc/init.d/$service" ] || continue
    service "$service" stop > /dev/null 2>&1 || true
    update-rc.d "$service" disable > /dev/null 2>&1 || true
  done
fi
