#!/bin/bash
# Installs Tarnwick on an appliance (or under DESTDIR): the daemon, the
# notice texts of the offered languages, the scanner's path, and the folders
# for quarantine and training copies. Existing message texts are kept: the
# management side may have edited them.
set -euo pipefail
cd "$(dirname "$0")/.."
DESTDIR="${DESTDIR:-}"

install -D -m 0755 build/tarnwick "$DESTDIR/usr/sbin/tarnwick"
for code_dir in install/language/*/; do
  code="$(basename "$code_dir")"
  target="$DESTDIR/etc/language/$code/mail_message"
  [ -e "$target" ] || install -D -m 0644 "$code_dir/mail_message" "$target"
done
install -d -m 0755 "$DESTDIR/etc/sysconfig/.firewall" "$DESTDIR/usr/local/bin"
[ -e "$DESTDIR/usr/local/bin/clamdscan" ] || ln -s /usr/bin/clamdscan "$DESTDIR/usr/local/bin/clamdscan"
install -d -m 0755 "$DESTDIR/mailInfo/spool/MailScanner/quarantine" \
  "$DESTDIR/mailInfo/spool/spamassassin/spam" "$DESTDIR/mailInfo/spool/spamassassin/ham"
echo "installed into ${DESTDIR:-/}"
