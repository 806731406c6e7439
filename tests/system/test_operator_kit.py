"""What an operator installs and runs: the install's files, the service unit,
the daemon's --help and --version, and the event reader."""
import os
import re
import subprocess
import tempfile
import time

import pytest

from rig import DAEMON_PATH, EVENTS_PATH, PROJECT, SERVER_1, SERVER_2, SPAMD_UNIT_PATH, UNIT_PATH
from test_captured_mail import PROXY_250, PROXY_354, message, send

INSTALLED = {
    "usr/sbin/tarnwick", "usr/sbin/tarnwick-events", "usr/sbin/tarnwick-quarantine", "usr/sbin/tarnwick-stats",
    "usr/bin/tarnwick-checksum", "usr/share/doc/tarnwick/tarnwick-grafana.json",
    "lib/systemd/system/tarnwick.service", "lib/systemd/system/tarnwick-spamd.service",
    "lib/systemd/system/tarnwick-quarantine-expire.service", "lib/systemd/system/tarnwick-quarantine-expire.timer",
    "lib/systemd/system/tarnwick-quarantine-digest.service", "lib/systemd/system/tarnwick-quarantine-digest.timer",
    "lib/systemd/system/tarnwick-quarantine-release@.service",
    "usr/share/doc/tarnwick/nftables-redirect.nft", "usr/share/doc/tarnwick/iptables-redirect.rules",
    "usr/share/doc/tarnwick/ip6tables-redirect.rules", "usr/share/doc/tarnwick/operating.md",
    "usr/share/doc/tarnwick/transparent-routing.nft", "usr/share/doc/tarnwick/tarnwick-spamd-local-only.conf",
    "etc/language/eng/mail_message", "etc/language/ch/mail_message", "etc/language/sch/mail_message",
    "etc/bogofilter.cf", "etc/tarnwick/spamassassin/tarnwick.cf", "etc/tarnwick/clamd.conf",
    "usr/local/bin/clamdscan", "usr/sbin/bogofilter", "usr/sbin/bogoutil", "etc/sysconfig/.firewall/scan_size",
}
FOLDERS = {"mailInfo/spool/MailScanner/quarantine", "mailInfo/spool/spamassassin/spam",
           "mailInfo/spool/spamassassin/ham", "etc/tarnwick/tls", "database"}


def install(destdir, **environment):
    return subprocess.run(["bash", os.path.join(PROJECT, "scripts", "install.sh")], capture_output=True, text=True,
                          env={**os.environ, "DESTDIR": destdir, **environment})


def test_install_into_destdir_puts_every_file_in_its_place():
    with tempfile.TemporaryDirectory() as destdir:
        assert install(destdir).returncode == 0
        files, folders = set(), set()
        for root, dirs, names in os.walk(destdir):
            relative = os.path.relpath(root, destdir)
            files |= {os.path.normpath(os.path.join(relative, name)) for name in names}
            folders |= {os.path.normpath(os.path.join(relative, name)) for name in dirs
                        if not os.listdir(os.path.join(root, name))}
        site = {f"etc/tarnwick/spamassassin/{name}" for name in os.listdir("/etc/spamassassin")
                if name.endswith((".pre", ".cf"))}
        assert files == INSTALLED | site
        assert folders == FOLDERS
        assert os.readlink(os.path.join(destdir, "usr/local/bin/clamdscan")) == "/usr/bin/clamdscan"
        with open(os.path.join(destdir, "etc/tarnwick/spamassassin/init.pre")) as f:
            assert "\n# enable_compat welcomelist_blocklist" in f.read()
        with open(os.path.join(destdir, "etc/bogofilter.cf")) as f:
            assert "header_format = %f " in f.read()
        assert os.stat(os.path.join(destdir, "usr/sbin/tarnwick")).st_mode & 0o777 == 0o755
        assert os.stat(os.path.join(destdir, "etc/tarnwick/tls")).st_mode & 0o777 == 0o700  # holds the key
        # the example rules are there to read, none of them active
        with open(os.path.join(destdir, "etc/tarnwick/spamassassin/tarnwick.cf")) as f:
            rules = [line for line in f if line.strip()]
        assert rules and all(line.startswith("#") for line in rules)
        assert any(line.startswith("# whitelist_from ") for line in rules)


def test_install_puts_the_shipped_scan_sizes_where_none_are_and_keeps_a_sites_own():
    with open(os.path.join(PROJECT, "install", "scan_size")) as f:
        shipped = f.read()
    assert shipped == "512 [BIG] 1 25600\n"  # spam scoring to 512 KiB, virus check and capture to 25 MiB
    with tempfile.TemporaryDirectory() as fresh, tempfile.TemporaryDirectory() as managed:
        own = os.path.join(managed, "etc/sysconfig/.firewall/scan_size")
        os.makedirs(os.path.dirname(own))
        with open(own, "w") as f:
            f.write("64 [LARGE] 1 2048\n")  # written by the appliance's management interface
        os.chmod(own, 0o600)
        for destdir in (fresh, managed):
            assert install(destdir).returncode == 0
        installed = os.path.join(fresh, "etc/sysconfig/.firewall/scan_size")
        with open(installed) as f:
            assert f.read() == shipped
        assert os.stat(installed).st_mode & 0o777 == 0o644
        with open(own) as f:
            assert f.read() == "64 [LARGE] 1 2048\n"
        assert os.stat(own).st_mode & 0o777 == 0o600


def test_install_without_spamassassin_says_what_is_missing_and_installs_nothing():
    with tempfile.TemporaryDirectory() as destdir:
        run = install(destdir, SPAMASSASSIN_ETC="/nonexistent/spamassassin")
        assert run.returncode != 0
        assert run.stderr == ("install: /nonexistent/spamassassin/init.pre is missing: install spamassassin first "
                              "(apt-get install spamassassin, or make deps)\n")
        assert os.listdir(destdir) == []


def test_install_beside_debians_bogofilter_setting_adds_the_line_once_and_keeps_the_rest():
    with tempfile.TemporaryDirectory() as destdir:
        os.makedirs(os.path.join(destdir, "etc"))
        setting = os.path.join(destdir, "etc", "bogofilter.cf")
        with open("/etc/bogofilter.cf") as f:  # Debian's own, with its settings
            original = f.read()
        with open(setting, "w") as f:
            f.write(original + "header_format = %h: %c, spamicity=%p\n")  # an own line of the site's
        for _ in range(2):  # a second install changes nothing more
            assert install(destdir).returncode == 0
        with open(setting) as f:
            lines = f.read().splitlines()
        active = [line for line in lines if line.startswith("header_format")]
        assert active == ["header_format = %f %h: %c, tests=bogofilter, spamicity=%p, version=%v"]
        assert "#header_format = %h: %c, spamicity=%p" in lines
        assert all(line in lines for line in original.splitlines())  # every other setting kept
        with open(setting + ".before-tarnwick") as f:
            assert f.read() == original + "header_format = %h: %c, spamicity=%p\n"


def clamd_settings(folder):
    """What clamd reads from a configuration folder, as clamconf prints it."""
    printed = subprocess.run(["clamconf", "-c", folder], capture_output=True, text=True, check=True).stdout
    return dict(re.findall(r'^(\w+) = "([^"]*)"$', printed, re.M))


def test_install_beside_debians_clamd_settings_sets_the_proxys_and_keeps_the_rest():
    with tempfile.TemporaryDirectory() as destdir:
        folder = os.path.join(destdir, "etc", "clamav")
        os.makedirs(folder)
        setting = os.path.join(folder, "clamd.conf")
        with open("/etc/clamav/clamd.conf") as f:  # Debian's own, with its settings
            original = f.read().replace("MaxScanSize 100M", "MaxScanSize 1000M")  # a site's larger size
        with open(setting, "w") as f:
            f.write(original)
        before = clamd_settings(folder)
        for _ in range(2):  # a second install changes nothing more
            assert install(destdir).returncode == 0
        after = clamd_settings(folder)
        assert {name: after.get(name) for name in ("AlertExceedsMax", "AlertEncrypted", "MaxFileSize", "MaxScanSize")} \
            == {"AlertExceedsMax": "yes", "AlertEncrypted": "yes", "MaxFileSize": str(100 << 20),
                "MaxScanSize": str(1000 << 20)}
        assert "HeuristicScanPrecedence" not in after  # "no", as Debian's "false" already was
        changed = {"AlertExceedsMax", "AlertEncrypted", "MaxFileSize"}
        assert {k: v for k, v in after.items() if k not in changed} == {k: v for k, v in before.items()
                                                                       if k not in changed}
        with open(setting + ".before-tarnwick") as f:
            assert f.read() == original
        with open(setting) as f:
            assert f.read().count("# Tarnwick: see /etc/tarnwick/clamd.conf") == 1


@pytest.mark.parametrize("unit", ["tarnwick.service", "tarnwick-quarantine-expire.service",
                                  "tarnwick-quarantine-digest.service", "tarnwick-quarantine-release@.service"])
def test_the_service_units_are_sandboxed(unit):
    """Each unit's exposure as systemd rates it (9.6 without a sandbox)."""
    result = subprocess.run(["systemd-analyze", "security", "--offline=true", os.path.join(PROJECT, "install", unit)],
                            capture_output=True, text=True)
    [overall] = [line for line in result.stdout.splitlines() if "Overall exposure level" in line]
    assert float(overall.split(": ")[1].split()[0]) <= 4.0, overall


@pytest.mark.parametrize("unit", [UNIT_PATH, SPAMD_UNIT_PATH] + [
    os.path.join(os.path.dirname(UNIT_PATH), f"tarnwick-quarantine-{job}.{kind}")
    for job in ("expire", "digest") for kind in ("service", "timer")] + [
    os.path.join(os.path.dirname(UNIT_PATH), "tarnwick-quarantine-release@20270103-virus-0123400ABC.service")])
def test_service_units_pass_systemd_analyze_verify(rig, unit):
    # inside the appliance, where the programs and the units are at their installed paths
    result = subprocess.run(rig.appliance_command(["systemd-analyze", "verify", unit]), capture_output=True, text=True)
    assert (result.returncode, result.stdout + result.stderr) == (0, "")


def test_spamd_runs_with_network_tests_and_a_drop_in_takes_them_off(rig):
    with open(os.path.join(PROJECT, "install", "tarnwick-spamd.service")) as f:
        [start] = [line for line in f.read().splitlines() if line.startswith("ExecStart=")]
    assert start.startswith("ExecStart=/usr/sbin/spamd ") and " -L" not in start
    with open(os.path.join(PROJECT, "install", "tarnwick-spamd-local-only.conf")) as f:
        drop_in = f.read()
    # the same spamd, local tests only
    assert [line for line in drop_in.splitlines() if line.startswith("ExecStart")] == [
        "ExecStart=", start.replace("/usr/sbin/spamd ", "/usr/sbin/spamd -L ", 1)]
    folder = "/etc/systemd/system/tarnwick-spamd.service.d"
    subprocess.run(rig.appliance_command(["sh", "-c", f"mkdir -p {folder} && cat > {folder}/local-only.conf"]),
                   input=drop_in, text=True, check=True)
    try:
        result = subprocess.run(rig.appliance_command(["systemd-analyze", "verify", SPAMD_UNIT_PATH]),
                                capture_output=True, text=True)
        assert (result.returncode, result.stdout + result.stderr) == (0, "")
    finally:
        subprocess.run(rig.appliance_command(["rm", "-rf", folder]), check=True)


@pytest.mark.parametrize("loader, example", [(["nft", "-c", "-f"], "nftables-redirect.nft"),
                                             (["iptables-restore", "--test", "--noflush"], "iptables-redirect.rules"),
                                             (["ip6tables-restore", "--test", "--noflush"], "ip6tables-redirect.rules")])
def test_redirect_examples_load(rig, loader, example):
    # checked, not loaded, in the appliance's own network namespace
    path = os.path.join(PROJECT, "install", example)
    argv = ["nsenter", f"--net={rig.appliance_ns}", "--", *loader] + ([path] if loader[0] == "nft" else [])
    with open(path) as rules:
        result = subprocess.run(argv, stdin=rules, capture_output=True, text=True)
    assert (result.returncode, result.stderr) == (0, "")


@pytest.mark.parametrize("option, first_line", [("--help", "usage: tarnwick [--help | --version]"),
                                                ("--version", "tarnwick 0.9.0")])
def test_help_and_version_print_and_start_nothing(rig, option, first_line):
    result = subprocess.run(rig.appliance_command([DAEMON_PATH, option]), capture_output=True, text=True, timeout=10)
    assert result.returncode == 0
    assert result.stdout.splitlines()[0] == first_line
    assert rig.daemon_pid() is None and not rig._listening()
    assert not os.path.exists(rig.path("tmp", "tarnwick"))


def test_event_reader_decodes_each_documented_value_without_claiming_a_scan(rig):
    lines = "".join(f"Orvik Say(EMAIL): ADDITION_ITEM 0 user@example.test {spam} {virus}\n"
                    for spam in (0, 2, 3) for virus in (0, 2, 3))
    decoded = subprocess.run(rig.appliance_command([EVENTS_PATH, "--decode"]), input=lines, capture_output=True,
                             text=True, check=True).stdout.splitlines()
    spam_words = {0: "spam check off", 2: "spam check on, no spam verdict", 3: "spam check on, spam"}
    virus_words = {0: "virus check off", 2: "virus check on, no virus found", 3: "virus check on, virus found"}
    assert decoded == [f"user@example.test: {spam_words[spam]}; {virus_words[virus]}"
                       for spam in (0, 2, 3) for virus in (0, 2, 3)]
    assert not any("clean" in line or "scanned" in line for line in decoded)


def test_event_reader_prints_the_lines_decoded(rig):
    rig.write_policy("smtp_relay_domain", "example.test 198.18.2.25\n")
    rig.start_server(SERVER_1)
    rig.domain_server = rig.start_server(SERVER_2)
    rig.start_daemon()
    reader = subprocess.Popen(rig.appliance_command([EVENTS_PATH]), stdout=subprocess.PIPE,
                              text=True, start_new_session=True)
    try:
        time.sleep(0.3)  # blocked in msgrcv before the mail comes
        assert send(rig, "user@example.test", message()) == (PROXY_354, PROXY_250)
        # no clamd here: the virus check was on and gave no verdict; spamd is not consulted without lists
        assert reader.stdout.readline() == ("user@example.test: spam check on, no spam verdict; "
                                            "virus check on, no virus found\n")
    finally:
        os.killpg(reader.pid, 9)
        reader.wait()
        rig.stop_daemon()
        rig.stop_servers()
