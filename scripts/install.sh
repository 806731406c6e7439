#!/bin/bash
# Installs Tarnwick on an appliance (or under DESTDIR): the daemon, the
# notice texts of the offered languages, the scan sizes, the scanners' paths, the bogofilter
# setting and a spamd site configuration, and the folders for quarantine and
# training copies. Existing message texts and scan sizes are kept: the
# management side may have edited them.
set -euo pipefail
cd "$(dirname "$0")/.."
DESTDIR="${DESTDIR:-}"
BUILD="${BUILD:-build}"  # build-appliance for the appliance kernel's variant
SPAMASSASSIN_ETC="${SPAMASSASSIN_ETC:-/etc/spamassassin}"
BOGOFILTER_LINE='header_format = %f %h: %c, tests=bogofilter, spamicity=%p, version=%v'

# What the installation reads from: nothing is installed without it.
if [ ! -e "$SPAMASSASSIN_ETC/init.pre" ]; then
  echo "install: $SPAMASSASSIN_ETC/init.pre is missing: install spamassassin first (apt-get install spamassassin, or make deps)" >&2
  exit 1
fi

install -D -m 0755 "$BUILD/tarnwick" "$DESTDIR/usr/sbin/tarnwick"
install -D -m 0755 "$BUILD/tarnwick-events" "$DESTDIR/usr/sbin/tarnwick-events"
install -D -m 0755 "$BUILD/tarnwick-quarantine" "$DESTDIR/usr/sbin/tarnwick-quarantine"
install -D -m 0755 "$BUILD/tarnwick-stats" "$DESTDIR/usr/sbin/tarnwick-stats"
install -D -m 0755 "$BUILD/tarnwick-checksum" "$DESTDIR/usr/bin/tarnwick-checksum"
install -D -m 0644 install/tarnwick.service "$DESTDIR/lib/systemd/system/tarnwick.service"
# spamd as the proxy needs it; installed, not enabled (the guide says how).
install -D -m 0644 install/tarnwick-spamd.service "$DESTDIR/lib/systemd/system/tarnwick-spamd.service"
# Its drop-in for a site without a network: an example, not installed as a drop-in.
install -D -m 0644 install/tarnwick-spamd-local-only.conf "$DESTDIR/usr/share/doc/tarnwick/tarnwick-spamd-local-only.conf"
# The quarantine's daily expiry and digest: installed, not enabled.
for unit in tarnwick-quarantine-expire tarnwick-quarantine-digest; do
  install -D -m 0644 "install/$unit.service" "$DESTDIR/lib/systemd/system/$unit.service"
  install -D -m 0644 "install/$unit.timer" "$DESTDIR/lib/systemd/system/$unit.timer"
done
# A release in the same sandbox, one instance per held mail.
install -D -m 0644 install/tarnwick-quarantine-release@.service \
  "$DESTDIR/lib/systemd/system/tarnwick-quarantine-release@.service"
install -D -m 0644 install/nftables-redirect.nft "$DESTDIR/usr/share/doc/tarnwick/nftables-redirect.nft"
install -D -m 0644 install/iptables-redirect.rules "$DESTDIR/usr/share/doc/tarnwick/iptables-redirect.rules"
install -D -m 0644 install/ip6tables-redirect.rules "$DESTDIR/usr/share/doc/tarnwick/ip6tables-redirect.rules"
install -D -m 0644 install/transparent-routing.nft "$DESTDIR/usr/share/doc/tarnwick/transparent-routing.nft"
install -D -m 0644 docs/operating.md "$DESTDIR/usr/share/doc/tarnwick/operating.md"
install -D -m 0644 install/tarnwick-grafana.json "$DESTDIR/usr/share/doc/tarnwick/tarnwick-grafana.json"
for code_dir in install/language/*/; do
  code="$(basename "$code_dir")"
  target="$DESTDIR/etc/language/$code/mail_message"
  [ -e "$target" ] || install -D -m 0644 "$code_dir/mail_message" "$target"
done
install -d -m 0755 "$DESTDIR/etc/sysconfig/.firewall" "$DESTDIR/usr/local/bin"
# Scan sizes for today's mail (virus check up to 25 MiB, spam scoring up to
# 512 KiB, a tag on what goes on unscanned), only where no scan_size is: an
# appliance's management interface writes its own, which is kept.
scan_size="$DESTDIR/etc/sysconfig/.firewall/scan_size"
[ -e "$scan_size" ] || [ -L "$scan_size" ] || install -m 0644 install/scan_size "$scan_size"
[ -e "$DESTDIR/usr/local/bin/clamdscan" ] || ln -s /usr/bin/clamdscan "$DESTDIR/usr/local/bin/clamdscan"
for program in bogofilter bogoutil; do
  [ -e "$DESTDIR/usr/sbin/$program" ] || ln -s "/usr/bin/$program" "$DESTDIR/usr/sbin/$program"
done
# bogofilter's first output line must begin with the spamicity. An existing
# /etc/bogofilter.cf (Debian ships one) keeps its settings: a header_format
# line of its own is commented out, the proxy's is added, and the file as it
# was is kept beside it (once, before the first change).
bogofilter_cf="$DESTDIR/etc/bogofilter.cf"
if [ ! -e "$bogofilter_cf" ]; then
  install -D -m 0644 install/bogofilter.cf "$bogofilter_cf"
elif ! grep -qxF "$BOGOFILTER_LINE" "$bogofilter_cf"; then
  [ -e "$bogofilter_cf.before-tarnwick" ] || cp -p "$bogofilter_cf" "$bogofilter_cf.before-tarnwick"
  sed -i 's/^\([[:space:]]*header_format[[:space:]]*=\)/#\1/' "$bogofilter_cf"
  printf '\n# Tarnwick reads the spamicity at the start of the first line of "bogofilter -v".\n%s\n' \
    "$BOGOFILTER_LINE" >> "$bogofilter_cf"
  echo "$bogofilter_cf: header_format set for Tarnwick (the file as it was: $bogofilter_cf.before-tarnwick)"
fi
# clamd's settings for the proxy (install/clamd-tarnwick.conf) go into an
# existing /etc/clamav/clamd.conf: a setting of the site's that differs is
# commented out (clamd takes the first line of a setting) and the proxy's
# added, except a size the site has set at least as large (0 is no limit);
# the file as it was is kept beside it (once, before the first change).
install -D -m 0644 install/clamd-tarnwick.conf "$DESTDIR/etc/tarnwick/clamd.conf"
size_bytes() {  # clamd's size words: a number, K or M after it; 0 is no limit
  case "$1" in
    0) echo 9223372036854775807 ;;
    *[kK]) echo $(( ${1%[kK]} * 1024 )) ;;
    *[mM]) echo $(( ${1%[mM]} * 1048576 )) ;;
    *) echo "$1" ;;
  esac
}
clamd_word() {  # clamd's yes and no have other spellings
  case "$1" in
    yes|true|1) echo yes ;;
    no|false|0) echo no ;;
    *) echo "$1" ;;
  esac
}
clamd_conf="$DESTDIR/etc/clamav/clamd.conf"
if [ -e "$clamd_conf" ]; then
  changed=no
  while read -r name value; do
    case "$name" in ''|'#'*) continue ;; esac
    current="$(awk -v n="$name" '$1 == n { print $2; exit }' "$clamd_conf")"
    [ "$(clamd_word "$current")" = "$(clamd_word "$value")" ] && continue
    if [ -n "$current" ] && [ "${name#Max}" != "$name" ] && [[ "$current" =~ ^[0-9]+[kKmM]?$ ]] &&
       [ "$(size_bytes "$current")" -ge "$(size_bytes "$value")" ]; then
      continue
    fi
    if [ "$changed" = no ]; then
      [ -e "$clamd_conf.before-tarnwick" ] || cp -p "$clamd_conf" "$clamd_conf.before-tarnwick"
      printf '\n# Tarnwick: see /etc/tarnwick/clamd.conf\n' >> "$clamd_conf"
      changed=yes
    fi
    sed -i "s/^\([[:space:]]*$name[[:space:]]\)/#\1/" "$clamd_conf"
    echo "$name $value" >> "$clamd_conf"
  done < install/clamd-tarnwick.conf
  [ "$changed" = no ] || echo "$clamd_conf: set for Tarnwick (the file as it was: $clamd_conf.before-tarnwick); restart clamd"
else
  echo "no $clamd_conf: put the settings of /etc/tarnwick/clamd.conf into clamd's configuration"
fi
SPAMASSASSIN_ETC="$SPAMASSASSIN_ETC" bash scripts/spamd-site-config.sh "$DESTDIR/etc/tarnwick/spamassassin"
# The operator's TLS settings (none installed: TLS stays off until the
# certificate and key, or the server setting, are put there).
install -d -m 0700 "$DESTDIR/etc/tarnwick/tls"
# The daemon runs as the system user tarnwick once it has taken port 25 and
# the TLS key; its sessions write the quarantine and training copies (and
# bogofilter reads its word list) through the user's group.
SERVICE_USER=tarnwick
if [ -z "$DESTDIR" ] && ! getent passwd "$SERVICE_USER" > /dev/null; then
  useradd --system --user-group --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$SERVICE_USER"
  echo "made the system user $SERVICE_USER"
fi
install -d -m 2775 "$DESTDIR/mailInfo/spool/MailScanner/quarantine" \
  "$DESTDIR/mailInfo/spool/spamassassin/spam" "$DESTDIR/mailInfo/spool/spamassassin/ham" "$DESTDIR/database"
if getent group "$SERVICE_USER" > /dev/null; then
  chgrp "$SERVICE_USER" "$DESTDIR/mailInfo/spool/MailScanner/quarantine" \
    "$DESTDIR/mailInfo/spool/spamassassin/spam" "$DESTDIR/mailInfo/spool/spamassassin/ham" "$DESTDIR/database"
  chmod 2775 "$DESTDIR/mailInfo/spool/MailScanner/quarantine" \
    "$DESTDIR/mailInfo/spool/spamassassin/spam" "$DESTDIR/mailInfo/spool/spamassassin/ham" "$DESTDIR/database"
fi
echo "installed into ${DESTDIR:-/}"
