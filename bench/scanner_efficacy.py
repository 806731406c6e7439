"""What the proxy catches against what its scanners catch alone, on one
labelled set of mails made here, in one run: spam built from typical patterns
and the GTUBE line, ham of ordinary text, and the EICAR test virus in zip and
nested zip attachments of about 10 KiB, 2 MiB, 10 MiB and 25 MiB (the
installed capture limit). Each mail goes through the proxy (the real clamd
and spamd, the scan sizes the installation ships); then clamdscan and spamc
are run alone on the same mail, as it was sent. Prints, by size band: caught
%, false positives % and mails lost, for the proxy and for each scanner
alone; the latency and CPU per mail of both; and the session's peak memory
(VmHWM). Says whether the proxy ever caught less than its scanners alone;
passes or fails nothing.

  /usr/bin/python3 bench/scanner_efficacy.py [--spam N] [--ham N]
"""
import argparse
import os
import random
import resource
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))

from attachments import MIB, mail_with_attachment  # noqa: E402
from rig import PROJECT, Rig, SERVER_1, SERVER_2  # noqa: E402
from stalls import timed_mail  # noqa: E402
from test_mail_safety import live_sessions  # noqa: E402

GTUBE = "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X"
SPAM_LINES = [
    "Dear Friend, I am Barrister James Okoro, the personal attorney to the late engineer of the ministry.",
    "We seek your assistance to transfer the sum of US$25,500,000.00 (TWENTY FIVE MILLION DOLLARS) abroad.",
    "You will receive 30% of the total fund for your kind assistance; this transaction is 100% risk free.",
    "Please reply with your full name, bank account number and telephone number to claim your share.",
    "CONGRATULATIONS!!! You have WON the international lottery draw, claim your prize of $1,000,000 NOW!",
    "Buy cheap Viagra and Cialis online, no prescription needed, lowest prices guaranteed, discreet shipping.",
    "Lose 30 pounds in 30 days with our miracle diet pill, order today and get a FREE bottle!",
    "Click here to unsubscribe from this list: http://deals.example.invalid/remove?id=4711",
    "This is a one-time mailing, act now, limited time offer, satisfaction guaranteed or your money back!",
    "Work from home and earn $5000 a week, no experience required, be your own boss, call now toll free.",
]
HAM_LINES = [
    "Hello Bob, the minutes of Tuesday's meeting are below; please add anything I missed.",
    "The budget review moves to Thursday at ten, in the small room on the second floor.",
    "Anna will bring the printed figures for the third quarter; the slides follow by the end of the week.",
    "We agreed to keep the delivery schedule and to ask the supplier for the revised drawings.",
    "The test results of the new pump look good; the noise stays below the limit at full load.",
    "Could you check the draft contract before Friday? Section four still names the old address.",
    "Thanks for the quick answer yesterday; the team has what it needs for the next step.",
    "The train leaves at 8:12, so we should be at the customer's site shortly after ten.",
]
BANDS = [("10 KiB", 10 * 1024), ("2 MiB", 2 * MIB), ("10 MiB", 10 * MIB), ("25 MiB", 25 * MIB - 64 * 1024)]
VIRUS_TAG, SPAM_TAG = "---virus---", "---spam---"
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def text_mail(number, lines, size, spam):
    """A plain mail of about size bytes. Most spam lacks the header lines a
    mail program writes and shouts in its subject; every third one looks like
    ham and hides two lines of pitch among ordinary ones. Ham has those lines."""
    chooser = random.Random(number)
    disguised = spam and number % 3 == 2
    body = ""
    if spam and number % 4 == 0:
        body += GTUBE + "\r\n"
    if disguised:
        body += "\r\n".join(chooser.sample(SPAM_LINES, 2)) + "\r\n"
    while len(body) < size:
        body += chooser.choice(HAM_LINES if disguised else lines) + "\r\n"
    sender = "Lucky Winner <winner" if spam and not disguised else "Alice <alice"
    header = f"From: {sender}@b.test>\r\nTo: Bob <user@example.test>\r\n"
    if spam and not disguised:
        header += f"Subject: URGENT BUSINESS PROPOSAL {number} !!!\r\n"
    else:
        header += (f"Subject: Project notes {number}\r\nDate: Sun, 03 Jan 2027 06:00:00 +0000\r\n"
                   f"Message-ID: <note{number}@b.test>\r\n")
    return header + "\r\n" + body


def labelled_set(spam_count, ham_count):
    """(band, label, mail) for every mail of the set."""
    mails = [("10 KiB", "spam", text_mail(n, SPAM_LINES, 10 * 1024, True)) for n in range(spam_count)]
    mails += [("10 KiB", "ham", text_mail(n, HAM_LINES, 10 * 1024, False)) for n in range(ham_count)]
    for band, size in BANDS:
        viruses = 1 if size > 10 * MIB else 4
        mails += [(band, "virus", mail_with_attachment(size, subject="Invoice", nested=n % 2 == 1, seed=n))
                  for n in range(viruses)]
        mails += [(band, "ham", mail_with_attachment(size, infected=False, seed=100 + n))
                  for n in range(1 if size > 10 * MIB else 2)]
    return mails


def process_table():
    """pid -> (parent, CPU seconds of the process and of its reaped children)."""
    table = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        table[int(entry)] = (int(fields[1]), sum(int(x) for x in fields[11:15]) / CLOCK_TICKS)
    return table


def tree_cpu(roots):
    """CPU seconds of the processes under roots, their ended children included."""
    table = process_table()
    total, todo, seen = 0.0, list(roots), set()
    while todo:
        pid = todo.pop()
        if pid in seen or pid not in table:
            continue
        seen.add(pid)
        total += table[pid][1]
        todo += [child for child, (parent, _) in table.items() if parent == pid]
    return total


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def peak_memory_kib(pids):
    peak = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status") as f:
                peak = max(peak, int(next(line for line in f if line.startswith("VmHWM:")).split()[1]))
        except (OSError, StopIteration):
            pass
    return peak


class Bench:
    def __init__(self, rig):
        self.rig = rig
        self.scanner_roots = [rig.clamd.pid, rig.spamd.pid]

    def through_proxy(self, number, data):
        """Sends one mail; returns whether it was answered 2xx, the seconds from
        the dot to the reply and the session's peak memory."""
        reply, seconds, client = timed_mail(self.rig, data)
        peak = peak_memory_kib(live_sessions(self.rig))
        client.send("QUIT")
        client.reply()
        client.close()
        return bool(reply) and reply[-1].startswith("2"), seconds, peak

    def alone(self, number, data, label):
        """clamdscan and spamc on the mail as it was sent: (virus, spam, seconds)."""
        name = f"bench-{number}.eml"
        path = self.rig.path("tmp", name)
        with open(path, "w", newline="") as f:
            f.write(data)
        os.chmod(path, 0o644)
        start = time.monotonic()
        scan = subprocess.run(self.rig.appliance_command(["/usr/bin/clamdscan", "--no-summary", f"/tmp/{name}"]),
                              capture_output=True, text=True)
        virus = scan.stdout.rstrip().endswith("FOUND")
        spam = False
        if label != "virus" or not virus:
            with open(path, "rb") as f:
                score = subprocess.run(["spamc", "-U", self.rig.path("tmp", "spamd"), "-c"], stdin=f,
                                       capture_output=True, text=True)
            spam = score.returncode == 1
        seconds = time.monotonic() - start
        os.unlink(path)
        return virus, spam, seconds

    def delivered_verdicts(self, server):
        """number -> (virus tag, spam tag) of every mail the server received."""
        verdicts = {}
        for message in server.messages():
            header = message["data"].split("\r\n\r\n", 1)[0]
            subject = next((line for line in header.split("\r\n") if line.startswith("Subject: ")), "")
            number = int(subject.split("#")[1]) if subject.count("#") >= 2 else None
            verdicts[number] = (VIRUS_TAG in subject, SPAM_TAG in subject)
        return verdicts


def percent(part, whole):
    return f"{100.0 * part / whole:5.1f} %" if whole else "    -  "


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--spam", type=int, default=40)
    parser.add_argument("--ham", type=int, default=40)
    options = parser.parse_args()
    mails = labelled_set(options.spam, options.ham)
    rig = Rig()
    try:
        rig.start_clamd()
        rig.start_spamd()
        # The sending client is a mail server as the site's senders are: its
        # reverse name maps back to its address (one without would get
        # spamd's points for that, which spamc alone on the file cannot see).
        rig.start_dns("--local=/19.198.in-addr.arpa/", "--host-record=mx.sender.test,198.19.0.10")
        rig.write_policy("smtp_relay_domain", "example.test 198.18.2.25\n")
        with open(os.path.join(PROJECT, "install", "scan_size")) as f:
            scan_size = f.read()
        rig.write_policy("scan_size", scan_size)
        rig.write_policy("antivirus", f"1 1 x 1 0 0 0 0\n{VIRUS_TAG}\n")  # deliver tagged
        rig.write_policy("antispam", f"1 1 5 1 0 1 0 0 0 0 0\n\n{SPAM_TAG}\n")  # spamd, threshold 5, deliver tagged
        rig.start_server(SERVER_1, "--quiet")
        server = rig.start_server(SERVER_2)
        rig.start_daemon()
        bench = Bench(rig)
        timed_mail(rig, text_mail(-1, HAM_LINES, 1024, False))[2].close()  # warm-up
        print(f"{len(mails)} mails; scan_size as installed: {scan_size.strip()!r}; clamd with the EICAR signature "
              "alone, spamd -L without Bayes; the client has a forward-confirmed reverse name; proxy: dot to final reply; alone: clamdscan and spamc on the file")
        results = []
        for band, _ in BANDS:
            # each mail numbered in its subject, the same mail for the proxy and the scanners alone
            entries = [(n, label, data.replace("Subject: ", f"Subject: #{n}# ", 1))
                       for n, (b, label, data) in enumerate(mails) if b == band]
            daemon = rig.daemon_pid()
            cpu_before = tree_cpu([daemon] + bench.scanner_roots)
            proxy = {n: bench.through_proxy(n, data) for n, _, data in entries}
            time.sleep(1)  # the last sessions reaped
            proxy_cpu = tree_cpu([daemon] + bench.scanner_roots) - cpu_before
            cpu_before, children_before = tree_cpu(bench.scanner_roots), children_cpu()
            alone = {n: bench.alone(n, data, label) for n, label, data in entries}
            alone_cpu = tree_cpu(bench.scanner_roots) - cpu_before + children_cpu() - children_before
            results.append((band, entries, proxy, proxy_cpu, alone, alone_cpu))
        verdicts = bench.delivered_verdicts(server)
        report(results, verdicts)
    finally:
        rig.close()


def report(results, verdicts):
    print("\nband    kind   mails  proxy caught  clamd alone  spamd alone  lost")
    shortfalls = []
    for band, entries, proxy, _, alone, _ in results:
        for label in ("virus", "spam", "ham"):
            numbers = [n for n, kind, _ in entries if kind == label]
            if not numbers:
                continue
            lost = sum(1 for n in numbers if not proxy[n][0] or n not in verdicts)
            got = {n: verdicts.get(n, (False, False)) for n in numbers}
            if label == "ham":  # false positives: a clean mail called virus or spam
                proxy_hits = sum(1 for n in numbers if any(got[n]))
            else:
                proxy_hits = sum(1 for n in numbers if got[n][0 if label == "virus" else 1])
            clamd_hits = sum(1 for n in numbers if alone[n][0])
            spamd_hits = sum(1 for n in numbers if alone[n][1])
            scanner = clamd_hits if label == "virus" else spamd_hits if label == "spam" else 0
            if label != "ham" and proxy_hits < scanner:
                shortfalls.append(f"{band} {label}: proxy {proxy_hits}, alone {scanner}")
            name = "ham*" if label == "ham" else label
            print(f"{band:7} {name:6} {len(numbers):5}  {percent(proxy_hits, len(numbers)):>12} "
                  f"{percent(clamd_hits, len(numbers)):>12} {percent(spamd_hits, len(numbers)):>12}  {lost:4}")
    print("\nband    mails  proxy median ms  proxy CPU ms/mail  session VmHWM KiB  alone median ms  alone CPU ms/mail")
    for band, entries, proxy, proxy_cpu, alone, alone_cpu in results:
        count = len(entries)
        print(f"{band:7} {count:5}  {statistics.median(p[1] for p in proxy.values()) * 1000:15.1f} "
              f"{proxy_cpu * 1000 / count:18.1f} {max(p[2] for p in proxy.values()):18} "
              f"{statistics.median(a[2] for a in alone.values()) * 1000:16.1f} {alone_cpu * 1000 / count:18.1f}")
    print("* ham: the share called virus or spam (false positives)")
    print("\nthe proxy caught less than its scanners alone: " + ("; ".join(shortfalls) if shortfalls else "never"))


if __name__ == "__main__":
    main()
