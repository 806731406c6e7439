"""The daemon does as root only what needs root, then runs with every session
as the service account: no root, no capabilities, no new privileges."""
import subprocess

import pytest

from rig import SERVER_1, SERVICE_USER
from test_relay_dialogue import greeted, wait_for


def status_of(pid):
    with open(f"/proc/{pid}/status") as f:
        return dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)


def as_service_user(rig, script):
    return subprocess.run(rig.appliance_command(["setpriv", f"--reuid={SERVICE_USER}", f"--regid={SERVICE_USER}",
                                                 "--clear-groups", "sh", "-c", script]), capture_output=True, text=True)


def test_the_daemon_its_sessions_and_its_spare_run_unprivileged(appliance):
    client = greeted(appliance)  # a session serving a client
    assert wait_for(lambda: len(appliance.daemon_pids(spares=True)) >= 3)  # the daemon, the session, a spare
    for pid in appliance.daemon_pids(spares=True):
        status = status_of(pid)
        assert status["Uid"].split() == [str(appliance.service_id)] * 4, (pid, status["Uid"])
        assert status["Gid"].split() == [str(appliance.service_id)] * 4, (pid, status["Gid"])
        assert status["Groups"].split() == [str(appliance.service_id)]
        for capabilities in ("CapEff", "CapPrm", "CapAmb"):
            assert int(status[capabilities], 16) == 0, (pid, capabilities)
        assert status["NoNewPrivs"] == "1"
    assert client.command("QUIT")[0].startswith("221")


def test_a_taken_over_session_cannot_write_the_policy_nor_the_daemon(appliance):
    for target in ("/etc/sysconfig/.firewall/smtp_relay_ip", "/usr/sbin/tarnwick", "/etc/passwd"):
        run = as_service_user(appliance, f"echo x >> {target}")
        assert run.returncode != 0, target
        assert "Permission denied" in run.stderr or "Read-only" in run.stderr, run.stderr
    # what the sessions must write, they can
    assert as_service_user(appliance, "touch /tmp/tarnwick/probe && rm /tmp/tarnwick/probe").returncode == 0


@pytest.mark.parametrize("user, expected_uid", [("root", 0), (None, "service")], ids=["root", "default"])
def test_the_setting_names_the_account(appliance, user, expected_uid):
    subprocess.run(appliance.appliance_command(["sh", "-c", "mkdir -p /etc/tarnwick && " + (
        f"echo {user} > /etc/tarnwick/user" if user else "rm -f /etc/tarnwick/user")]), check=True)
    try:
        appliance.start_daemon()
        uid = status_of(appliance.daemon_pid())["Uid"].split()[0]
        assert uid == str(appliance.service_id if expected_uid == "service" else expected_uid)
        assert greeted(appliance, SERVER_1).command("QUIT")[0].startswith("221")
    finally:
        subprocess.run(appliance.appliance_command(["rm", "-f", "/etc/tarnwick/user"]), check=True)


def test_a_missing_account_fails_the_start_with_one_clear_line(appliance):
    appliance.stop_daemon()
    subprocess.run(appliance.appliance_command(["sh", "-c", "mkdir -p /etc/tarnwick && echo nosuchuser > "
                                                "/etc/tarnwick/user"]), check=True)
    try:
        started = appliance.launch_daemon()
        assert started.returncode != 0
        assert started.stderr.startswith("tarnwick: no user nosuchuser to run as")
        assert appliance.daemon_pids() == []
    finally:
        subprocess.run(appliance.appliance_command(["rm", "-f", "/etc/tarnwick/user"]), check=True)


def test_an_appliance_without_the_default_account_runs_as_root_and_says_so(appliance):
    passwd = appliance.path("upper", "etc", "passwd")
    with open(passwd) as f:
        accounts = f.read()
    with open(passwd, "w") as f:
        f.write("".join(line for line in accounts.splitlines(True) if not line.startswith(SERVICE_USER + ":")))
    try:
        stderr = appliance.start_daemon()
        assert "tarnwick: no user tarnwick to run as: the sessions run as root (make install makes the user)" in stderr
        assert status_of(appliance.daemon_pid())["Uid"].split()[0] == "0"
        assert greeted(appliance, SERVER_1).command("QUIT")[0].startswith("221")
    finally:
        with open(passwd, "w") as f:
            f.write(accounts)
        appliance.start_daemon()


MAKE_ROOT_QUEUE = ("import ctypes; libc = ctypes.CDLL(None); "
                   "assert libc.msgget(82266789, 0o1000 | 0o2000 | 0o660) >= 0")


def test_an_event_queue_the_account_may_not_send_to_is_said_at_start(appliance):
    appliance.stop_daemon()
    subprocess.run(appliance.appliance_command(["sh", "-c", "ipcrm -Q 82266789 2>/dev/null; true"]), check=True)
    subprocess.run(appliance.appliance_command(["/usr/bin/python3", "-c", MAKE_ROOT_QUEUE]), check=True)
    try:
        stderr = appliance.start_daemon()
        assert "tarnwick: the event queue (key 82266789, owner 0, group 0, mode 660) does not let the service " \
               "account send" in stderr
    finally:
        subprocess.run(appliance.appliance_command(["ipcrm", "-Q", "82266789"]), check=True)
    # a queue the daemon makes itself is the account's group's
    stderr = appliance.start_daemon()
    assert "event queue" not in stderr
    listing = subprocess.run(appliance.appliance_command(["ipcs", "-q", "-c"]), capture_output=True, text=True).stdout
    assert SERVICE_USER in listing
