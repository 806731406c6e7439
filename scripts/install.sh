#!/bin/bash
# Installs Tarnwick on an appliance (or under DESTDIR): the daemon, the
# notice texts of the offered languages, the scanners' paths, the bogofilter
# setting and a spamd site configuration, and the folders for quarantine and
# training copies. Existing message texts are kept: the
# management side may have edited them.
set -euo pipefail
cd "$(dirname "$0")/.."
DESTDIR="${DESTDIR:-}"
BUILD="${BUILD:-build}"  # build-appliance for the appliance kernel's variant

install -D -m 0755 "$BUILD/tarnwick" "$DESTDIR/usr/sbin/tarnwick"
install -D -m 0755 "$BUILD/tarnwick-events" "$DESTDIR/usr/sbin/tarnwick-events"
install -D -m 0755 "$BUILD/tarnwick-checksum" "$DESTDIR/usr/bin/tarnwick-checksum"
install -D -m 0644 install/tarnwick.service "$DESTDIR/lib/systemd/system/tarnwick.service"
install -D -m 0644 install/nftables-redirect.nft "$DESTDIR/usr/share/doc/tarnwick/nftables-redirect.nft"
install -D -m 0644 docs/operating.md "$DESTDIR/usr/share/doc/tarnwick/operating.md"
for code_dir in install/language/*/; do
  code="$(basename "$code_dir")"
  target="$DESTDIR/etc/language/$code/mail_message"
  [ -e "$target" ] || install -D -m 0644 "$code_dir/mail_message" "$target"
done
install -d -m 0755 "$DESTDIR/etc/sysconfig/.firewall" "$DESTDIR/usr/local/bin"
[ -e "$DESTDIR/usr/local/bin/clamdscan" ] || ln -s /usr/bin/clamdscan "$DESTDIR/usr/local/bin/clamdscan"
for program in bogofilter bogoutil; do
  [ -e "$DESTDIR/usr/sbin/$program" ] || ln -s "/usr/bin/$program" "$DESTDIR/usr/sbin/$program"
done
# bogofilter's first output line must begin with the spamicity.
if [ ! -e "$DESTDIR/etc/bogofilter.cf" ]; then
  install -D -m 0644 install/bogofilter.cf "$DESTDIR/etc/bogofilter.cf"
elif ! grep -q '^header_format = %f ' "$DESTDIR/etc/bogofilter.cf"; then
  echo "note: $DESTDIR/etc/bogofilter.cf exists; add the header_format line of install/bogofilter.cf to it"
fi
bash scripts/spamd-site-config.sh "$DESTDIR/etc/tarnwick/spamassassin"
# The operator's TLS settings (none installed: TLS stays off until the
# certificate and key, or the server setting, are put there).
install -d -m 0700 "$DESTDIR/etc/tarnwick/tls"
install -d -m 0755 "$DESTDIR/mailInfo/spool/MailScanner/quarantine" \
  "$DESTDIR/mailInfo/spool/spamassassin/spam" "$DESTDIR/mailInfo/spool/spamassassin/ham"
echo "installed into ${DESTDIR:-/}"
