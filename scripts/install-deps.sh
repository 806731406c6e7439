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
  prometheus chromium python3-dkim publicsuffix libopendkim-dev
  python3-yaml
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

# Exim as a real mail server for the appliance tests (tests/system/exim.py):
# unpacked into a folder of its own and never installed, since installing it
# starts a mail service on the host and conflicts with other mail servers.
# Only the libraries it needs are installed, and its account is made.
EXIM_ROOT=/opt/tarnwick-test/exim4
if [ ! -x "$EXIM_ROOT/usr/sbin/exim4" ]; then
  download=$(mktemp -d)
  chmod 755 "$download"  # apt's download user writes there
  (cd "$download" && { apt-get download -q exim4-daemon-light || { apt-get update -q && apt-get download -q exim4-daemon-light; }; })
  deb=$(ls "$download"/exim4-daemon-light_*.deb)
  # its libraries: the first choice of each dependency, without the exim4 packages
  libraries=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/ //g' | grep -v '^exim4' | grep -v '^$' || true)
  missing=()
  for package in $libraries; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
  done
  if ((${#missing[@]})); then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
  mkdir -p "$EXIM_ROOT"
  dpkg -x "$deb" "$EXIM_ROOT"
  rm -rf "$download"
fi
getent passwd Debian-exim > /dev/null || \
  useradd --system --user-group --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin Debian-exim
