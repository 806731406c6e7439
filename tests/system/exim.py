"""A real Exim (Debian's exim4-daemon-light, unpacked by scripts/install-deps.sh
into a folder of its own, never installed as a service) as a server in the
rig's internet namespace, with a private configuration, spool and log
(peers/exim.conf). Tests that need it skip when it is not there."""
import contextlib
import os
import pwd
import shutil
import signal
import subprocess
import tempfile
import time

from rig import run_tag

HERE = os.path.dirname(os.path.abspath(__file__))
EXIM = os.environ.get("TARNWICK_EXIM", "/opt/tarnwick-test/exim4/usr/sbin/exim4")
CONFIG = os.path.join(HERE, "peers", "exim.conf")
USER = "Debian-exim"


def missing():
    """Why Exim cannot run here, or None."""
    if not os.access(EXIM, os.X_OK):
        return f"no Exim at {EXIM} (scripts/install-deps.sh unpacks it)"
    try:
        pwd.getpwnam(USER)
    except KeyError:
        return f"no account {USER}"
    probe = subprocess.run([EXIM, "-bV", "-C", CONFIG, "-DRIGDIR=/nonexistent", "-DADDRESS=127.0.0.1",
                            f"-DEXIM={EXIM}"], capture_output=True, text=True)
    if probe.returncode != 0:
        return f"Exim does not run: {probe.stderr.strip()[:200]}"
    return None


class Exim:
    """One Exim listening on address:25 inside the rig's internet namespace."""

    def __init__(self, rig, address, relay_from=None):
        self.address = address
        # Exim opens its log and spool as its own account: a folder that account
        # can reach (the rig's own is root's alone), named by the run for the leftover check
        self.folder = tempfile.mkdtemp(prefix=f"rig-{run_tag()}-exim-", dir="/dev/shm")
        account = pwd.getpwnam(USER)
        for name in ("spool", "log", "mail", "relayed"):
            path = os.path.join(self.folder, name)
            os.makedirs(path)
            os.chown(path, account.pw_uid, account.pw_gid)
        os.chmod(self.folder, 0o755)
        self.process = subprocess.Popen(
            ["nsenter", f"--net={rig.inet_ns}", "--", EXIM, "-C", CONFIG, f"-DRIGDIR={self.folder}",
             f"-DADDRESS={address}", f"-DEXIM={EXIM}",
             *([f"-DRELAY_FROM={relay_from}"] if relay_from else []), "-bdf"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            listing = subprocess.run(["nsenter", f"--net={rig.inet_ns}", "--", "ss", "-ltn"], capture_output=True,
                                     text=True).stdout
            if f"{address}:25 " in listing:
                return
            if self.process.poll() is not None:
                break
            time.sleep(0.02)
        self.stop()
        raise RuntimeError(f"Exim on {address} did not start: {self.process.stderr.read()!r} {self.log()}")

    def log(self, name="main"):
        path = os.path.join(self.folder, "log", f"{name}log")
        return open(path, errors="replace").read() if os.path.exists(path) else ""

    def _stored(self, kind, remove=False):
        new = os.path.join(self.folder, kind, "new")
        if not os.path.isdir(new):
            return []
        mails = []
        for name in sorted(os.listdir(new)):
            with open(os.path.join(new, name), "rb") as f:
                mails.append(f.read())
            if remove:
                os.unlink(os.path.join(new, name))
        return mails

    def stored(self):
        """Every mail Exim stored for example.test: one per recipient, as stored (LF line ends)."""
        return self._stored("mail")

    def relayed(self):
        """Every mail Exim would have sent on elsewhere."""
        return self._stored("relayed")

    def take(self, count, timeout=10.0):
        """Delivery is asynchronous: waits for count stored mails (or the time-out)
        and takes every stored mail away, sorted by its bytes."""
        deadline = time.monotonic() + timeout
        while len(self.stored()) < count and time.monotonic() < deadline:
            time.sleep(0.02)
        self.idle(timeout)
        return sorted(self._stored("mail", remove=True))

    def idle(self, timeout=10.0):
        """Waits until no message waits in the spool (every reception and delivery done)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            input_folder = os.path.join(self.folder, "spool", "input")
            if not os.path.isdir(input_folder) or not os.listdir(input_folder):
                return True
            time.sleep(0.02)
        return False

    def stop(self):
        if self.process.poll() is None:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()
        shutil.rmtree(self.folder, ignore_errors=True)

