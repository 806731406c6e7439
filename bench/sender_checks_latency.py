"""What the sender checks add to a captured 10 KB mail: the latency from
connect to the proxy's 250 with /etc/tarnwick/authentication holding
`report`, against `off`, in one run: the same appliance, the same servers,
spamd, Bayes and the clearinghouse on (the checks run while spamd scores).
A dnsmasq in the appliance's own namespace (as a local caching resolver
would be) serves the sender domain's SPF record, its DKIM key and its DMARC
record; every mail is signed with dkimpy (rsa-sha256, relaxed/simple), so
the checks have a key to fetch and a signature to verify. The two settings
take turns, the daemon restarted for each, so that drift in the peers falls
on both alike. Prints the figures and one summary line; passes or fails
nothing.

  /usr/bin/python3 bench/sender_checks_latency.py [--mails N] [--rounds R]
"""
import argparse
import base64
import os
import statistics
import subprocess
import sys
import tempfile
import time

import dkim

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))
sys.path.insert(0, HERE)

from rig import LAN_CLIENT, SERVER_1, SERVER_2, Rig  # noqa: E402
from spam_overhead import captured, mail  # noqa: E402
from test_mail_log import fields_of, mail_records  # noqa: E402
from test_relay_dialogue import wait_for  # noqa: E402

DOMAIN = "sender.test"
SELECTOR = "bench"
LOCAL_RESOLVER = "127.0.0.1"
TXT_PIECE = 250  # a TXT string holds at most 255 bytes: a long key is several strings


def signing_key():
    """A fresh 2048-bit RSA key: the private key in PEM, the public key's base64."""
    with tempfile.TemporaryDirectory() as work:
        private = os.path.join(work, "key.pem")
        subprocess.run(["openssl", "genrsa", "-out", private, "2048"], check=True, capture_output=True)
        public = subprocess.run(["openssl", "rsa", "-in", private, "-pubout", "-outform", "DER"], check=True,
                                capture_output=True).stdout
        with open(private, "rb") as f:
            pem = f.read()
    return pem, base64.b64encode(public).decode()


def txt_option(name, text):
    """dnsmasq's option: the strings after the name, split at commas (none of
    these records holds one); on the command line a quote would be text."""
    assert "," not in text
    pieces = [text[at:at + TXT_PIECE] for at in range(0, len(text), TXT_PIECE)]
    return f"--txt-record={name}," + ",".join(pieces)


def start_local_resolver(rig, public_key):
    """dnsmasq on the appliance's loopback, authoritative for .test and for
    the reverse names (no upstream: every other name is answered at once)."""
    records = [
        txt_option(DOMAIN, f"v=spf1 ip4:{LAN_CLIENT} -all"),
        txt_option(f"{SELECTOR}._domainkey.{DOMAIN}", f"v=DKIM1; k=rsa; p={public_key}"),
        txt_option(f"_dmarc.{DOMAIN}", "v=DMARC1; p=none"),
    ]
    argv = ["nsenter", f"--net={rig.appliance_ns}", "--", "dnsmasq", "--keep-in-foreground", "--no-resolv",
            "--no-hosts", "--conf-file=/dev/null", f"--listen-address={LOCAL_RESOLVER}", "--bind-interfaces",
            "--user=root", f"--pid-file={rig.base}/dnsmasq-local.pid", "--local=/test/", "--local=/arpa/",
            *records]
    resolver = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    rig.use_nameserver(LOCAL_RESOLVER)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        listening = subprocess.run(["nsenter", f"--net={rig.appliance_ns}", "--", "ss", "-lun"],
                                   capture_output=True, text=True).stdout
        if f"{LOCAL_RESOLVER}:53" in listening:
            return resolver
        time.sleep(0.02)
    resolver.kill()
    resolver.wait()
    raise RuntimeError("the local dnsmasq did not start")


# dkimpy, in the appliance's namespace, verifies a signed mail with the key
# the local dnsmasq serves, and the SPF and DMARC records are there: the
# checks will find what they need.
RECORDS_SERVED = r"""
import sys, dkim, dns.resolver
resolver = dns.resolver.Resolver(configure=False)
resolver.nameservers = [sys.argv[1]]
def txt(name):
    return b"".join(b"".join(r.strings) for r in resolver.resolve(name, "TXT"))
def dnsfunc(name, timeout=5):
    return txt(name.decode().rstrip("."))
assert dkim.verify(sys.stdin.buffer.read(), dnsfunc=dnsfunc), "the DKIM key served does not verify"
assert txt(sys.argv[2]).startswith(b"v=spf1 ") and txt("_dmarc." + sys.argv[2]).startswith(b"v=DMARC1")
"""


def check_records_served(rig, private_key):
    subprocess.run(["nsenter", f"--net={rig.appliance_ns}", "--", "/usr/bin/python3", "-c", RECORDS_SERVED,
                    LOCAL_RESOLVER, DOMAIN], input=signed(mail(0), private_key).encode(), check=True)


def signed(data, private_key):
    message = data.encode()
    signature = dkim.sign(message, SELECTOR.encode(), DOMAIN.encode(), private_key,
                          include_headers=[b"From", b"To", b"Subject", b"Message-ID"])
    return (signature + message).decode()


def set_checks(rig, mode):
    subprocess.run(rig.appliance_command(["sh", "-c", f"mkdir -p /etc/tarnwick && echo {mode} > "
                                                      "/etc/tarnwick/authentication"]), check=True)
    rig.start_daemon()


def one_round(rig, mode, mails, first, private_key):
    set_checks(rig, mode)
    captured(rig, signed(mail(-1), private_key))  # warm-up: the new daemon's first session
    times = [captured(rig, signed(mail(first + n), private_key)) for n in range(mails)]
    wait_for(lambda: len(mail_records(rig)) == mails + 1)
    return times, [fields_of(record) for record in mail_records(rig)]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mails", type=int, default=20, help="mails per round and setting")
    parser.add_argument("--rounds", type=int, default=3)
    options = parser.parse_args()
    private_key, public_key = signing_key()
    rig = Rig()
    resolver = None
    try:
        rig.start_spamd()
        resolver = start_local_resolver(rig, public_key)
        check_records_served(rig, private_key)
        rig.start_clearinghouse()
        rig.train_bayes([mail(10000 + n) for n in range(200)], [mail(20000 + n) for n in range(200)])
        rig.write_policy("smtp_relay_domain", "example.test 198.18.2.25\n")
        rig.write_policy("antivirus", "1 0 x 1 0 0 0 1\n")  # virus check off
        rig.write_policy("antispam", "1 1 500 1 0 1 0 1 0 0 1\n\n---spam---\n")  # spamd, Bayes, clearinghouse
        rig.start_server(SERVER_1, "--quiet")
        rig.start_server(SERVER_2, "--quiet")
        times = {"off": [], "report": []}
        checked, results = 0, set()
        for round_number in range(options.rounds):
            for mode in ("off", "report"):
                first = (round_number * 2 + (mode == "report")) * options.mails
                round_times, records = one_round(rig, mode, options.mails, first, private_key)
                times[mode] += round_times
                if mode == "report":
                    with_checks = [r for r in records if "spf" in r]
                    checked += len(with_checks)
                    results |= {(r["spf"], r["dkim"], r["dmarc"]) for r in with_checks}
        off, on = (statistics.median(times[mode]) * 1000 for mode in ("off", "report"))
        total = options.rounds * options.mails
        print(f"captured 10 KB mails signed by dkimpy, spamd on, {options.rounds} rounds of {options.mails} "
              f"mails per setting")
        for mode in ("off", "report"):
            values = sorted(times[mode])
            print(f"  authentication {mode:6}  median {statistics.median(values) * 1000:7.1f} ms  "
                  f"mean {statistics.mean(values) * 1000:7.1f} ms  "
                  f"90th {values[int(len(values) * 0.9) - 1] * 1000:7.1f} ms")
        print(f"  mail log: the checks ran for {checked} of {total + options.rounds} mails under report"
              + (f"; results (spf, dkim, dmarc): {', '.join('/'.join(r) for r in sorted(results))}"
                 if results else " (they did not run in this build: the figures are the noise between two like runs)"))
        print(f"sender checks: median latency on {on:.1f} ms, off {off:.1f} ms, ratio {on / off:.3f}")
    finally:
        if resolver:
            resolver.kill()
            resolver.wait()
        rig.close()


if __name__ == "__main__":
    main()
