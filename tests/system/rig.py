"""The virtual appliance: Linux namespaces around the unmodified daemon.

A Rig is one throw-away appliance (see rig_init.py): a LAN namespace with the
test clients (198.19.0.10 and .11), the appliance namespace where the daemon
runs chrooted into an overlay root on its fixed paths behind the real
netfilter redirect, and an internet namespace with real SMTP servers on
198.18.1.25, 198.18.2.25 and 198.18.3.25. Nothing leaves the rig.
"""
import contextlib
import ctypes
import json
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"  # Debian's, which has aiosmtpd
CLONE_NEWNET = 0x40000000
LIBC = ctypes.CDLL(None, use_errno=True)
DAEMON_PATH = "/usr/sbin/tarnwick"
# Inside the appliance the host's /tmp is hidden (the rig's own is mounted
# there), so whatever the tests run inside is copied into the appliance's root.
EVENTS_PATH = "/usr/sbin/tarnwick-events"
QUARANTINE_TOOL_PATH = "/usr/sbin/tarnwick-quarantine"
STATS_TOOL_PATH = "/usr/sbin/tarnwick-stats"
DNS_TOOL_PATH = "/usr/local/libexec/tarnwick-test/dns_tool"
UNIT_PATH = "/usr/lib/systemd/system/tarnwick.service"  # /lib is a link to usr/lib
SPAMD_UNIT_PATH = "/usr/lib/systemd/system/tarnwick-spamd.service"

LAN_CLIENT = "198.19.0.10"
LAN_CLIENT_2 = "198.19.0.11"
APPLIANCE_LAN = "198.19.0.1"
SERVER_1 = "198.18.1.25"
SERVER_2 = "198.18.2.25"
SERVER_3 = "198.18.3.25"
DNS_SERVER = "198.18.0.53"
NO_LISTENER = "198.18.0.2"  # an internet-side address where nothing listens: connections are refused
# IPv6 beside IPv4, unique local addresses
LAN_CLIENT6 = "fd00:19::10"
LAN_CLIENT6_2 = "fd00:19::11"
APPLIANCE_LAN6 = "fd00:19::1"
SERVER6_1 = "fd00:18::1:25"
SERVER6_2 = "fd00:18::2:25"
SERVER6_3 = "fd00:18::3:25"

SANITIZER_LOG = "/var/log/sanitizer"  # inside the appliance
LANGUAGE_SOURCE = os.path.join(HERE, "..", "..", "install", "language")
QUARANTINE = "spool/MailScanner/quarantine"  # under /mailInfo
TRAINING_SPAM = "spool/spamassassin/spam"
TRAINING_HAM = "spool/spamassassin/ham"
EICAR_SIGNATURE = ("Eicar-Test-Signature:0:*:58354f2150254041505b345c505a58353428505e2937434329377d2445494341522d"
                   "5354414e444152442d414e544956495255532d544553542d46494c452124482b482a")
CLAMD_CONF = """LocalSocket /run/clamav-rig/clamd.ctl
LocalSocketMode 666
User clamav
Foreground true
DatabaseDirectory /var/lib/clamav-rig
LogFile /run/clamav-rig/clamd.log
PidFile /run/clamav-rig/clamd.pid
Bytecode false
"""
EVENT_READER = os.path.join(HERE, "peers", "event_reader.py")
PROJECT = os.path.join(HERE, "..", "..")
CLEARINGHOUSE = os.path.join(HERE, "peers", "clearinghouse.py")
FLAG_FILES = {1: "tarnwick_logg", 2: "tarnwick_loggg", 3: "tarnwick_logggg"}
SERVICE_USER = "tarnwick"  # the account the daemon runs as; made in the rig's own /etc only


def free_system_id():
    """A uid (and gid) that the host's accounts do not use, for the rig's service account."""
    taken = {entry.pw_uid for entry in pwd.getpwall()} | {entry.pw_gid for entry in pwd.getpwall()}
    with open("/etc/group") as f:
        taken |= {int(line.split(":")[2]) for line in f if line.count(":") >= 3}
    return next(number for number in range(990, 100, -1) if number not in taken)


def daemon_binary():
    return os.environ.get("TARNWICK_BINARY") or os.path.join(HERE, "..", "..", "build", "tarnwick")


@contextlib.contextmanager
def net_namespace(path):
    """Runs the block with this thread in another network namespace: sockets
    made inside stay there."""
    own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    target = os.open(path, os.O_RDONLY)
    try:
        if LIBC.setns(target, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns")
        yield
    finally:
        LIBC.setns(own, CLONE_NEWNET)
        os.close(own)
        os.close(target)


def children_of(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except FileNotFoundError:
        return []


def inner_pid(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("NSpid:"):
                return int(line.split()[-1])
    return None


class SyslogReader:
    """The rig's /dev/log: one record per datagram, as the C library writes it."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        os.chmod(path, 0o666)
        self.records = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:
                return
            with self.lock:
                self.records.append(data.decode("latin-1"))

    def take(self):
        with self.lock:
            return list(self.records)

    def clear(self):
        with self.lock:
            self.records.clear()

    def close(self):
        self.sock.close()


class EventReader:
    """Event lines from the appliance's System V queue, as its reader sees them."""

    def __init__(self, rig):
        # Inside the appliance's namespaces, so that it ends with the appliance;
        # the source goes along as text, as the appliance's root may not show this folder.
        with open(EVENT_READER) as f:
            source = f.read()
        self.process = subprocess.Popen(rig.appliance_command([PYTHON, "-c", source]), stdout=subprocess.PIPE,
                                        text=True, start_new_session=True)
        if self.process.stdout.readline().strip() != "ready":
            raise RuntimeError("event reader did not start")
        self.lines = []
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        for line in self.process.stdout:
            self.lines.append(line.rstrip("\n"))

    def stop(self):
        with contextlib.suppress(ProcessLookupError):
            os.killpg(self.process.pid, signal.SIGKILL)  # nsenter and the reader it started
        self.process.wait()


class Server:
    """One recording SMTP server in the internet namespace."""

    def __init__(self, rig, address, *options):
        self.address = address
        self.record_path = os.path.join(rig.base, f"server-{address}-{time.monotonic_ns()}.jsonl")
        open(self.record_path, "w").close()
        argv = ["nsenter", f"--net={rig.inet_ns}", "--", PYTHON, os.path.join(HERE, "peers", "recording_server.py"),
                "--listen", f"{address}:25", "--record", self.record_path, *options]
        # a session of its own: a Ctrl-C meant for the test or the demo does not reach it
        self.process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, start_new_session=True)
        line = self.process.stdout.readline()
        if line.strip() != b"ready":
            raise RuntimeError(f"server {address} did not start")

    def events(self):
        with open(self.record_path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def received(self, conn=None):
        """All bytes the server received (on one connection, or on all)."""
        return "".join(e["in"] for e in self.events() if "in" in e and (conn is None or e["conn"] == conn))

    def connections(self):
        return sorted({e["conn"] for e in self.events()})

    def messages(self):
        return [e["message"] for e in self.events() if "message" in e]

    def talking_connections(self):
        """Connections on which a client said something (the server's own start
        makes one that only reads the greeting)."""
        return sorted({e["conn"] for e in self.events() if "in" in e})

    def tls_connections(self):
        """The connections that started TLS, with the protocol version of each."""
        return {e["conn"]: e["tls"] for e in self.events() if "tls" in e}

    def stop(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def run_tag():
    """What names the folders of one test run (its pytest workers share it), so
    that a run checks only what it made itself."""
    return os.environ.get("TARNWICK_TEST_RUN", str(os.getpid()))


class Rig:
    def __init__(self):
        self.base = tempfile.mkdtemp(prefix=f"rig-{run_tag()}-", dir="/dev/shm")
        for name in ("root", "upper", "work", "firewall", "tmp", "vartmp", "varlog", "database", "mailInfo",
                     "language", "dev", "localbin"):
            os.makedirs(os.path.join(self.base, name))
        for folder in QUARANTINE, TRAINING_SPAM, TRAINING_HAM:
            os.makedirs(os.path.join(self.base, "mailInfo", folder))
        shutil.copytree(LANGUAGE_SOURCE, os.path.join(self.base, "language"), dirs_exist_ok=True)
        os.symlink("/usr/bin/clamdscan", os.path.join(self.base, "localbin", "clamdscan"))
        self._prepare_clamd()
        self._prepare_bogofilter()
        self._make_service_user()
        os.chmod(os.path.join(self.base, "tmp"), 0o1777)
        open(os.path.join(self.base, "resolv.conf"), "w").close()
        self._make_devices()
        self._install_binary()
        self.syslog = SyslogReader(os.path.join(self.base, "dev", "log"))
        self.servers = []
        host_net = os.stat("/proc/self/ns/net").st_ino
        self.unshare = subprocess.Popen(
            ["unshare", "--pid", "--fork", "--kill-child", "--mount-proc", "--mount", "--propagation", "private",
             "--net", "--ipc", "--uts", "--", PYTHON, os.path.join(HERE, "rig_init.py"), self.base, str(host_net)],
            stdout=subprocess.PIPE, start_new_session=True)
        line = self.unshare.stdout.readline().decode()
        if not line.startswith("ready"):
            self.close()
            raise RuntimeError(f"rig did not start: {line!r}")
        lan_inner, inet_inner = (int(x) for x in line.split()[1:3])
        self.init_pid = children_of(self.unshare.pid)[0]
        by_inner = {inner_pid(p): p for p in children_of(self.init_pid)}
        self.lan_ns = f"/proc/{by_inner[lan_inner]}/ns/net"
        self.inet_ns = f"/proc/{by_inner[inet_inner]}/ns/net"
        self.appliance_ns = f"/proc/{self.init_pid}/ns/net"

    def _prepare_clamd(self):
        """clamd's configuration, socket folder and a database holding only the EICAR
        signature, in the overlay's upper layer (before it is mounted)."""
        upper = os.path.join(self.base, "upper")
        os.makedirs(os.path.join(upper, "etc", "clamav"))
        with open(os.path.join(upper, "etc", "clamav", "clamd.conf"), "w") as f:
            f.write(CLAMD_CONF)
        database = os.path.join(upper, "var", "lib", "clamav-rig")
        os.makedirs(database)
        with open(os.path.join(database, "rig.ndb"), "w") as f:
            f.write(EICAR_SIGNATURE + "\n")
        sockets = os.path.join(upper, "run", "clamav-rig")
        os.makedirs(sockets)
        clamav = pwd.getpwnam("clamav")
        os.chown(sockets, clamav.pw_uid, clamav.pw_gid)

    def _make_service_user(self):
        """The daemon's account in the appliance's /etc (the overlay's upper layer),
        never on the host; the folders the sessions write are its group's, as the
        installation makes them, and the sanitizer may write its reports."""
        self.service_id = free_system_id()
        etc = os.path.join(self.base, "upper", "etc")
        for name, line in (("passwd", f"{SERVICE_USER}:x:{self.service_id}:{self.service_id}:Tarnwick:/nonexistent:"
                                       "/usr/sbin/nologin\n"),
                           ("group", f"{SERVICE_USER}:x:{self.service_id}:\n")):
            shutil.copy(f"/etc/{name}", os.path.join(etc, name))
            with open(os.path.join(etc, name), "a") as f:
                f.write(line)
        for folder in (os.path.join("mailInfo", QUARANTINE), os.path.join("mailInfo", TRAINING_SPAM),
                       os.path.join("mailInfo", TRAINING_HAM), "database"):
            path = os.path.join(self.base, folder)
            os.chown(path, 0, self.service_id)
            os.chmod(path, 0o2775)
        os.chmod(os.path.join(self.base, "varlog"), 0o1777)

    def _prepare_bogofilter(self):
        """bogofilter and bogoutil at the appliance's paths, with its setting."""
        upper = os.path.join(self.base, "upper")
        os.makedirs(os.path.join(upper, "usr", "sbin"), exist_ok=True)
        for program in ("bogofilter", "bogoutil"):
            os.symlink(f"/usr/bin/{program}", os.path.join(upper, "usr", "sbin", program))
        shutil.copy(os.path.join(PROJECT, "install", "bogofilter.cf"), os.path.join(upper, "etc", "bogofilter.cf"))

    def _make_devices(self):
        dev = os.path.join(self.base, "dev")
        for name, minor in (("null", 3), ("zero", 5), ("urandom", 9)):
            path = os.path.join(dev, name)
            os.mknod(path, 0o666 | 0o020000, os.makedev(1, minor))
            os.chmod(path, 0o666)

    def _install_binary(self):
        build = os.path.join(HERE, "..", "..", "build")
        for source, inner in ((daemon_binary(), DAEMON_PATH), (os.path.join(build, "tarnwick-events"), EVENTS_PATH),
                              (os.path.join(build, "tarnwick-quarantine"), QUARANTINE_TOOL_PATH),
                              (os.path.join(build, "tarnwick-stats"), STATS_TOOL_PATH),
                              (os.path.join(build, "dns_tool"), DNS_TOOL_PATH),
                              (os.path.join(HERE, "..", "..", "install", "tarnwick.service"), UNIT_PATH),
                              (os.path.join(HERE, "..", "..", "install", "tarnwick-spamd.service"), SPAMD_UNIT_PATH),
                              *[(os.path.join(HERE, "..", "..", "install", f"tarnwick-quarantine-{job}.{kind}"),
                                 os.path.join(os.path.dirname(UNIT_PATH), f"tarnwick-quarantine-{job}.{kind}"))
                                for job in ("expire", "digest") for kind in ("service", "timer")],
                              (os.path.join(HERE, "..", "..", "install", "tarnwick-quarantine-release@.service"),
                               os.path.join(os.path.dirname(UNIT_PATH), "tarnwick-quarantine-release@.service"))):
            if not os.path.exists(source):
                continue
            target = os.path.join(self.base, "upper", inner.lstrip("/"))
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copy2(source, target)

    # ----- paths seen from the host -----
    def path(self, name, *rest):
        return os.path.join(self.base, name, *rest)

    def write_policy(self, name, content):
        with open(self.path("firewall", name), "w") as f:
            f.write(content)

    def clear_policy(self):
        for name in os.listdir(self.path("firewall")):
            os.unlink(self.path("firewall", name))

    def spool_files(self):
        spool = self.path("tmp", "tarnwick")
        return sorted(os.listdir(spool)) if os.path.isdir(spool) else []

    # ----- programs inside the appliance -----
    def appliance_command(self, argv):
        """argv to run a program inside the appliance: its namespaces and its root."""
        root = f"/proc/{self.init_pid}/root{self.base}/root"
        # nsenter opens the working folder before it changes root: naming the new
        # root there makes it the program's "/" (a plain "/" would be the host's,
        # outside the program's root, where the shell cannot even find its cwd).
        return ["nsenter", "-t", str(self.init_pid), "-m", "-u", "-i", "-n", "-p", f"--root={root}", f"--wd={root}",
                "--", *argv]

    def start_clamd(self, settings=""):
        """The real clamd, inside the appliance, where it can open the spool files;
        settings, when given, are clamd.conf lines of the test's own, ahead of the
        rig's (clamd takes the first line of each setting)."""
        subprocess.run(self.appliance_command(["sh", "-c", "cat > /etc/clamav/clamd.conf"]),
                       input=(settings + CLAMD_CONF).encode(), check=True)
        self.clamd = subprocess.Popen(self.appliance_command(["/usr/sbin/clamd", "-c", "/etc/clamav/clamd.conf"]),
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            probe = subprocess.run(self.appliance_command(["/usr/bin/clamdscan", "--ping", "1"]),
                                   capture_output=True)
            if probe.returncode == 0:
                return
            time.sleep(0.2)
        raise RuntimeError("clamd did not start")

    def start_spamd(self, test_rules=""):
        """The real spamd with the appliance's site configuration, listening on the
        appliance's /tmp/spamd (it runs outside: the mail comes over the socket);
        test_rules, when given, are rules of the test's own beside it."""
        os.chmod(self.base, 0o711)  # spamd's children drop root: they must reach the site configuration
        site = os.path.join(self.base, "spamassassin")
        subprocess.run(["bash", os.path.join(PROJECT, "scripts", "spamd-site-config.sh"), site, "--live-examples"],
                       check=True)
        if test_rules:
            with open(os.path.join(site, "zz-test.cf"), "w") as f:
                f.write(test_rules)
            os.chmod(os.path.join(site, "zz-test.cf"), 0o644)
        home = os.path.join(self.base, "spamd-home")
        os.makedirs(home, exist_ok=True)
        socket_path = self.path("tmp", "spamd")
        self.spamd = subprocess.Popen(
            ["/usr/sbin/spamd", "-L", f"--socketpath={socket_path}", "--syslog=stderr",
             f"--pidfile={self.base}/spamd.pid", "-x", "--max-children", "5", f"--siteconfigpath={site}"],
            stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.base, "spamd.log"), "w"),
            env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": home}, start_new_session=True)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            with contextlib.suppress(OSError):
                with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as probe:
                    probe.settimeout(5)
                    probe.connect(socket_path)
                    probe.sendall(b"PING SPAMC/1.5\r\n\r\n")
                    if b"PONG" in probe.recv(100):
                        return
            time.sleep(0.1)
        raise RuntimeError("spamd did not start")

    def stop_spamd(self):
        spamd = getattr(self, "spamd", None)
        if spamd and spamd.poll() is None:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(spamd.pid, signal.SIGKILL)
            spamd.wait()
        self.spamd = None
        with contextlib.suppress(FileNotFoundError):
            os.unlink(self.path("tmp", "spamd"))

    def start_stalling_spamd(self, mode):
        """A spamd stand-in on the appliance's /tmp/spamd that stalls (peers/stalling_spamd.py)."""
        self.stop_spamd()
        self.spamd = subprocess.Popen([PYTHON, os.path.join(HERE, "peers", "stalling_spamd.py"),
                                       self.path("tmp", "spamd"), mode], stdout=subprocess.PIPE,
                                      start_new_session=True)
        if self.spamd.stdout.readline().strip() != b"ready":
            raise RuntimeError("stalling spamd did not start")

    def blackhole(self, addresses):
        """Internet-side addresses that take no connection and answer nothing:
        every packet to them is dropped."""
        batch = "".join(f"addr add {address}/16 dev eth0\n" for address in addresses)
        subprocess.run(["nsenter", f"--net={self.inet_ns}", "--", "ip", "-batch", "-"], input=batch.encode(),
                       check=True)
        rules = ("table ip blackhole {\n chain input {\n  type filter hook input priority 0;\n  ip daddr { "
                 + ", ".join(addresses) + " } drop\n }\n}\n")
        subprocess.run(["nsenter", f"--net={self.inet_ns}", "--", "nft", "-f", "-"], input=rules.encode(), check=True)

    def stop_clamd(self):
        clamd = getattr(self, "clamd", None)
        if clamd:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(clamd.pid, signal.SIGKILL)
            clamd.wait()
        self.clamd = None

    def start_clearinghouse(self, *bulk_bodies):
        """The test clearinghouse on UDP 1153, named by the appliance's status
        file; it calls bulk every mail whose body text is among bulk_bodies
        ("*" for every mail)."""
        self.stop_clearinghouse()
        self.clearinghouse_log = os.path.join(self.base, f"clearinghouse-{time.monotonic_ns()}.log")
        self.clearinghouse = subprocess.Popen(
            ["nsenter", f"--net={self.inet_ns}", "--", PYTHON, CLEARINGHOUSE, DNS_SERVER, self.clearinghouse_log,
             *bulk_bodies], stdout=subprocess.PIPE, start_new_session=True)
        if self.clearinghouse.stdout.readline().strip() != b"ready":
            raise RuntimeError("clearinghouse did not start")
        with open(self.path("varlog", "clearinghouse.info"), "w") as f:
            f.write(f"{DNS_SERVER} 1\n")

    def clearinghouse_queries(self):
        """The body, Fuzzy1 and Fuzzy2 texts of every query received."""
        path = getattr(self, "clearinghouse_log", None)
        if not path or not os.path.exists(path):
            return []
        with open(path) as f:
            return [line.split() for line in f if line.strip()]

    def stop_clearinghouse(self):
        process = getattr(self, "clearinghouse", None)
        if process and process.poll() is None:
            process.kill()
            process.wait()
        self.clearinghouse = None
        with contextlib.suppress(FileNotFoundError):
            os.unlink(self.path("varlog", "clearinghouse.info"))

    def train_bayes(self, spam, ham):
        """A bogofilter word list under the appliance's /database, trained from
        the given mails (texts)."""
        database = self.path("database")
        for flag, mails in (("-s", spam), ("-n", ham)):
            folder = tempfile.mkdtemp(dir=self.base)
            paths = []
            for number, text in enumerate(mails):
                path = os.path.join(folder, f"{number}.eml")
                with open(path, "w") as f:
                    f.write(text)
                paths.append(path)
            if paths:
                subprocess.run(["bogofilter", "-d", database, flag, "-B", *paths], check=True)

    def start_event_reader(self):
        """A reader blocked in msgrcv on the appliance's event queue."""
        return EventReader(self)

    def quarantine_path(self, *parts):
        return self.path("mailInfo", QUARANTINE, *parts)

    def make_quarantine_root(self):
        """An empty quarantine root, as the installation makes it (the service account's group may write)."""
        path = self.quarantine_path()
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(path)
        os.chown(path, 0, self.service_id)
        os.chmod(path, 0o2775)

    # ----- the daemon -----
    def daemon_pids(self, spares=False):
        """The daemon and its session children (everything named tarnwick; with
        spares, the waiting spares too)."""
        pids = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/comm") as f:
                    name = f.read().strip()
                if name != "tarnwick" and not (spares and name == "tarnwick-spare"):
                    continue
                if os.readlink(f"/proc/{entry}/ns/pid") != os.readlink(f"/proc/{self.init_pid}/ns/pid"):
                    continue
            except OSError:
                continue
            pids.append(int(entry))
        return pids

    def daemon_pid(self):
        for pid in children_of(self.init_pid):
            with contextlib.suppress(OSError), open(f"/proc/{pid}/comm") as f:
                if f.read().strip() == "tarnwick":
                    return pid
        return None

    def install_tls(self, certificate=None, key=None, server=None, key_mode=0o600, outbound=None):
        """The operator's TLS settings in the appliance's /etc/tarnwick/tls (paths
        on the host are copied in); None leaves a file out, and no argument at
        all leaves no setting."""
        script = ["rm -rf /etc/tarnwick/tls", "mkdir -p -m 0700 /etc/tarnwick/tls"]
        inputs = {}
        for name, source in (("cert.pem", certificate), ("key.pem", key)):
            if source is not None:
                with open(source) as f:
                    inputs[name] = f.read()
        for name, text in inputs.items():
            script.append(f"cat > /etc/tarnwick/tls/{name} <<'PEM'\n{text}PEM")
        script.append(f"chmod {key_mode:o} /etc/tarnwick/tls/key.pem 2>/dev/null || true")
        if server is not None:
            script.append(f"echo {server} > /etc/tarnwick/tls/server")
        if outbound is not None:
            script.append(f"echo {outbound} > /etc/tarnwick/tls/outbound")
        subprocess.run(self.appliance_command(["sh", "-c", "\n".join(script)]), check=True)

    def remove_tls(self):
        subprocess.run(self.appliance_command(["rm", "-rf", "/etc/tarnwick/tls"]), check=True)

    def start_daemon(self, channels=()):
        """Starts the daemon; returns what it printed on standard error before detaching."""
        self.stop_daemon()
        for number, name in FLAG_FILES.items():
            path = self.path("vartmp", name)
            if number in channels:
                open(path, "w").close()
            elif os.path.exists(path):
                os.unlink(path)
        self.syslog.clear()
        started = self.launch_daemon()
        if started.returncode != 0 and "Address already in use" in started.stderr:
            # the port of the daemon just killed may take a moment to be free
            deadline = time.monotonic() + 2
            while self._listening() and time.monotonic() < deadline:
                time.sleep(0.05)
            started = self.launch_daemon()
        if started.returncode != 0:
            raise RuntimeError(f"daemon did not start: {started.stderr}")
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.daemon_pid() and self._listening():
                return started.stderr
            time.sleep(0.01)
        raise RuntimeError("daemon did not start listening")

    def launch_daemon(self):
        """Runs the daemon's launcher once inside the appliance: its exit status
        and what it printed on standard error before detaching."""
        # Read by a sanitizer build only; the daemon itself reads no environment.
        environment = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin",
                       "ASAN_OPTIONS": f"log_path={SANITIZER_LOG}:abort_on_error=0",
                       "UBSAN_OPTIONS": f"log_path={SANITIZER_LOG}:print_stacktrace=1"}
        return subprocess.run(self.appliance_command([DAEMON_PATH]), timeout=10, env=environment,
                              stderr=subprocess.PIPE, text=True)

    def _listening(self):
        with open(f"/proc/{self.init_pid}/net/tcp") as f:
            return any(line.split()[1].endswith(":0019") and line.split()[3] == "0A" for line in f.readlines()[1:])

    def stop_daemon(self):
        pid = self.daemon_pid()
        if pid:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(pid, signal.SIGKILL)
        deadline = time.monotonic() + 5
        # every process of the daemon gone (spares and sessions too, whatever
        # their group), and with them its listening sockets
        while (self.daemon_pids(spares=True) or self._listening()) and time.monotonic() < deadline:
            for straggler in self.daemon_pids(spares=True):
                with contextlib.suppress(ProcessLookupError):
                    os.kill(straggler, signal.SIGKILL)
            time.sleep(0.01)

    # ----- peers -----
    def start_dns(self, *records):
        """dnsmasq on the internet side, answering for .test from the given options
        (--mx-host=..., --host-record=..., --cname=...); the appliance's resolv.conf names it."""
        self.stop_dns()
        self.dns_log = os.path.join(self.base, f"dns-{time.monotonic_ns()}.log")
        argv = ["nsenter", f"--net={self.inet_ns}", "--", "dnsmasq", "--keep-in-foreground", "--no-resolv",
                "--no-hosts", "--conf-file=/dev/null", f"--listen-address={DNS_SERVER}", "--bind-interfaces",
                "--user=root", f"--pid-file={self.base}/dnsmasq.pid", "--log-queries",
                f"--log-facility={self.dns_log}", "--local=/test/", "--local-ttl=60", *records]
        self.dns = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        self.use_nameserver(DNS_SERVER)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            probe = subprocess.run(["nsenter", f"--net={self.inet_ns}", "--", "ss", "-lun"], capture_output=True, text=True)
            if f"{DNS_SERVER}:53" in probe.stdout:
                return
            time.sleep(0.02)
        raise RuntimeError("dnsmasq did not start")

    def start_alias_chain_dns(self):
        """A DNS server whose every answer is one more alias (peers/alias_chain_dns.py)."""
        self.stop_dns()
        self.dns = subprocess.Popen(["nsenter", f"--net={self.inet_ns}", "--", PYTHON,
                                     os.path.join(HERE, "peers", "alias_chain_dns.py"), DNS_SERVER],
                                    stdout=subprocess.PIPE)
        if self.dns.stdout.readline().strip() != b"ready":
            raise RuntimeError("alias chain server did not start")
        self.use_nameserver(DNS_SERVER)

    def use_nameserver(self, address, options="attempts:1 timeout:2"):
        """The appliance's resolv.conf names this server (by default one try of 2 s per query)."""
        with open(os.path.join(self.base, "resolv.conf"), "w") as f:
            f.write(f"nameserver {address}\noptions {options}\n")

    def dns_queries(self):
        """(type, name) of every question the DNS server was asked, in order."""
        if not getattr(self, "dns_log", None) or not os.path.exists(self.dns_log):
            return []
        with open(self.dns_log) as f:
            asked = [line.split("query[", 1)[1] for line in f if "query[" in line]
        return [(entry.split("]", 1)[0], entry.split()[1]) for entry in asked]

    def stop_dns(self):
        dns = getattr(self, "dns", None)
        if dns and dns.poll() is None:
            dns.kill()
            dns.wait()
        self.dns = None

    def start_server(self, address, *options):
        server = Server(self, address, *options)
        self.servers.append(server)
        return server

    def stop_servers(self):
        for server in self.servers:
            server.stop()
        self.servers = []

    def lan(self):
        return net_namespace(self.lan_ns)

    def appliance(self):
        return net_namespace(self.appliance_ns)

    def run_in_lan(self, argv, **kwargs):
        return subprocess.run(["nsenter", f"--net={self.lan_ns}", "--", *argv], **kwargs)

    def sanitizer_reports(self):
        directory = self.path("varlog")
        return [open(os.path.join(directory, name), errors="replace").read()
                for name in sorted(os.listdir(directory)) if name.startswith("sanitizer")]

    def log_records(self):
        return self.syslog.take()

    def close(self):
        self.stop_servers()
        self.stop_dns()
        self.stop_spamd()
        self.stop_clearinghouse()
        self.stop_clamd()
        if self.unshare.poll() is None:
            init = getattr(self, "init_pid", None)
            if init:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(init, signal.SIGKILL)
            self.unshare.kill()
            self.unshare.wait()
        self.syslog.close()
        shutil.rmtree(self.base, ignore_errors=True)
