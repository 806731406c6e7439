"""Latency of a captured 10 KB mail with the scanners off, divided by its
protocol floor: the server-side conversation that such a mail needs (its
connections, the replayed greeting and sender, DATA, RSET), sent straight to
the same servers. Measured with the mails one after another and with a
pause between them. Prints figures; passes or fails nothing.

  /usr/bin/python3 bench/capture_latency.py [--mails N]
"""
import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))

from rig import SERVER_1, SERVER_2, Rig  # noqa: E402
from relay_throughput import BUILD, SINK  # noqa: E402

LATENCY = os.path.join(BUILD, "bench", "capture_latency")
MAIL_SIZE = 10 * 1024
PAUSE_MS = 20  # mails with pauses between them, as most sites see them


def start_sink(rig, address):
    process = subprocess.Popen(["nsenter", f"--net={rig.inet_ns}", "--", SINK, address, "0", "25", "2525"],
                               stdout=subprocess.PIPE)
    if process.stdout.readline().strip() != b"ready":
        raise RuntimeError("sink did not start")
    return process


def measure(rig, mode, mails, pause_ms=0):
    out = subprocess.run(["nsenter", f"--net={rig.lan_ns}", "--", LATENCY, mode, str(mails), str(MAIL_SIZE),
                          str(pause_ms)],
                         capture_output=True, text=True, check=True).stdout
    mean, median = (float(x) for x in out.split())
    return mean, median


def mail_log_cost(rig, mails):
    """The mail log's cost per mail: the same captured mails with the system
    log listening and with no system log at all (its record then goes
    nowhere: what is left of the cost is formatting it)."""
    with_log = measure(rig, "proxied", mails)
    rig.syslog.close()
    os.unlink(rig.path("dev", "log"))
    without_log = measure(rig, "proxied", mails)
    print(f"the mail log's cost, {mails} captured mails one after another:")
    print(f"  with the system log  mean {with_log[0]:7.3f} ms  median {with_log[1]:7.3f} ms")
    print(f"  without it           mean {without_log[0]:7.3f} ms  median {without_log[1]:7.3f} ms")
    print(f"  ratio with/without (mean) {with_log[0] / without_log[0]:.3f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mails", type=int, default=300)
    options = parser.parse_args()
    rig = Rig()
    sinks = []
    try:
        rig.write_policy("smtp_relay_domain", "example.test 198.18.2.25\n")
        rig.write_policy("antivirus", "1 0 x 1 0 0 0 1\n")  # virus check off
        rig.write_policy("antispam", "0 0 5 1 0 0 0 0 0 0 0\n")  # spam scoring off
        rig.start_daemon()
        sinks = [start_sink(rig, SERVER_1), start_sink(rig, SERVER_2)]
        measure(rig, "floor", 20)  # warm-up
        measure(rig, "proxied", 20)
        for pause, label in ((0, "one after another"), (PAUSE_MS, f"{PAUSE_MS} ms apart")):
            floor = measure(rig, "floor", options.mails, pause)
            proxied = measure(rig, "proxied", options.mails, pause)
            print(f"captured {MAIL_SIZE // 1024} KB mail, scanners off, {options.mails} mails {label}")
            print(f"  protocol floor  mean {floor[0]:7.3f} ms  median {floor[1]:7.3f} ms")
            print(f"  through proxy   mean {proxied[0]:7.3f} ms  median {proxied[1]:7.3f} ms")
            print(f"  ratio (mean) {proxied[0] / floor[0]:.2f}   ratio (median) {proxied[1] / floor[1]:.2f}")
        mail_log_cost(rig, options.mails)
    finally:
        for sink in sinks:
            sink.kill()
            sink.wait()
        rig.close()


if __name__ == "__main__":
    main()
