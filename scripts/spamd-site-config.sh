#!/bin/bash
# Writes a spamd site configuration for a Tarnwick appliance into FOLDER: the
# system's own site configuration (/etc/spamassassin, or $SPAMASSASSIN_ETC)
# with the old list rule names switched on, and Tarnwick's example rules,
# commented out (the site's own rules come from the appliance's policy); with
# --live-examples the examples are active (for tests and the demo). Start spamd with
#   spamd --socketpath=/tmp/spamd --siteconfigpath=FOLDER ... (-L on a site without a network)
# Usage: spamd-site-config.sh FOLDER [--live-examples]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
target="$1"
live="${2:-}"
system="${SPAMASSASSIN_ETC:-/etc/spamassassin}"
if [ ! -e "$system/init.pre" ]; then
  echo "spamd-site-config: $system/init.pre is missing: install spamassassin (apt-get install spamassassin, or make deps)" >&2
  exit 1
fi
install -d -m 0755 "$target"
for file in "$system"/*.pre "$system"/*.cf; do
  [ -e "$file" ] && install -m 0644 "$file" "$target/"
done
# USER_IN_WHITELIST and USER_IN_BLACKLIST instead of the new names only
sed -i 's/^\(enable_compat[[:space:]]\+welcomelist_blocklist\)/# \1/' "$target/init.pre"
if [ "$live" = "--live-examples" ]; then
  install -m 0644 "$here/install/spamassassin/tarnwick.cf" "$target/tarnwick.cf"
else
  sed 's/^\([^#[:space:]]\)/# \1/' "$here/install/spamassassin/tarnwick.cf" > "$target/tarnwick.cf"
  chmod 0644 "$target/tarnwick.cf"
fi
