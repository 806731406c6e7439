#!/bin/bash
# Writes a spamd site configuration for a Tarnwick appliance into FOLDER: the
# system's own site configuration (/etc/spamassassin) with the old list rule
# names switched on, and Tarnwick's example rules. Start spamd with
#   spamd -L --socketpath=/tmp/spamd --siteconfigpath=FOLDER ...
# Usage: spamd-site-config.sh FOLDER
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
target="$1"
install -d -m 0755 "$target"
for file in /etc/spamassassin/*.pre /etc/spamassassin/*.cf; do
  [ -e "$file" ] && install -m 0644 "$file" "$target/"
done
# USER_IN_WHITELIST and USER_IN_BLACKLIST instead of the new names only
sed -i 's/^\(enable_compat[[:space:]]\+welcomelist_blocklist\)/# \1/' "$target/init.pre"
install -m 0644 "$here/install/spamassassin/tarnwick.cf" "$target/tarnwick.cf"
