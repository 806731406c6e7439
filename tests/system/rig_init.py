"""Pid 1 of a throw-away virtual appliance.

Started by rig.py through unshare with fresh PID, mount, network, IPC and UTS
namespaces. It builds the appliance: an overlay root with the per-rig
directories mounted over the appliance's fixed paths, a LAN namespace and an
internet namespace joined to this (the appliance's) namespace by veth pairs,
and the production redirect of port 25. Then it reaps orphans until killed.

Usage: rig_init.py BASE HOST_NET_NS_INODE
"""
import ctypes
import os
import signal
import subprocess
import sys
import time

CLONE_NEWNET = 0x40000000
LIBC = ctypes.CDLL(None, use_errno=True)

BINDS = [  # per-rig directory -> path inside the appliance's root
    ("firewall", "etc/sysconfig/.firewall"),
    ("tmp", "tmp"),
    ("vartmp", "var/tmp"),
    ("varlog", "var/log"),
    ("database", "database"),
    ("mailInfo", "mailInfo"),
    ("language", "etc/language"),
    ("dev", "dev"),
    ("localbin", "usr/local/bin"),
]

REDIRECT = """table inet rig {
  chain pre {
    type nat hook prerouting priority dstnat;
    iifname "lan0" tcp dport 25 redirect to :25;
  }
}
"""


def run(*argv):
    subprocess.run(argv, check=True)


def make_root(base):
    root = os.path.join(base, "root")
    run("mount", "-t", "overlay", "overlay", "-o",
        f"lowerdir=/,upperdir={base}/upper,workdir={base}/work", root)
    for source, target in BINDS:
        path = os.path.join(root, target)
        os.makedirs(path, exist_ok=True)
        run("mount", "--bind", os.path.join(base, source), path)
    resolv = os.path.join(root, "etc/resolv.conf")
    if os.path.islink(resolv) or not os.path.exists(resolv):
        if os.path.lexists(resolv):
            os.unlink(resolv)
        open(resolv, "w").close()
    run("mount", "--bind", os.path.join(base, "resolv.conf"), resolv)
    run("mount", "-t", "proc", "proc", os.path.join(root, "proc"))


def spawn_net_namespace(name):
    """A child that holds a new network namespace; returns its pid."""
    ready_r, ready_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(ready_r)
        if LIBC.unshare(CLONE_NEWNET) != 0:
            os._exit(1)
        os.write(ready_w, b"x")
        os.close(ready_w)
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        while True:
            signal.pause()
    os.close(ready_w)
    os.read(ready_r, 1)
    os.close(ready_r)
    return pid


def in_ns(pid, *argv):
    run("nsenter", "-t", str(pid), "-n", "--", *argv)


def make_network(lan, inet):
    run("ip", "link", "set", "lo", "up")
    run("ip", "link", "add", "lan0", "type", "veth", "peer", "name", "eth0", "netns", str(lan))
    run("ip", "link", "add", "wan0", "type", "veth", "peer", "name", "eth0", "netns", str(inet))
    run("ip", "addr", "add", "198.19.0.1/24", "dev", "lan0")
    run("ip", "addr", "add", "198.18.0.1/16", "dev", "wan0")
    # IPv6 beside IPv4: unique local addresses, never routed anywhere;
    # nodad: usable at once, without duplicate address detection's wait.
    run("ip", "addr", "add", "fd00:19::1/64", "dev", "lan0", "nodad")
    run("ip", "addr", "add", "fd00:18::1/64", "dev", "wan0", "nodad")
    run("ip", "link", "set", "lan0", "up")
    run("ip", "link", "set", "wan0", "up")
    with open("/proc/sys/net/ipv4/ip_forward", "w") as f:
        f.write("1\n")
    with open("/proc/sys/net/ipv6/conf/all/forwarding", "w") as f:
        f.write("1\n")
    for pid, addresses, gateway, addresses6, gateway6 in (
        (lan, ["198.19.0.10/24", "198.19.0.11/24"], "198.19.0.1", ["fd00:19::10/64", "fd00:19::11/64"], "fd00:19::1"),
        (inet, ["198.18.0.2/16", "198.18.1.25/16", "198.18.2.25/16", "198.18.3.25/16", "198.18.0.53/16"],
         "198.18.0.1", ["fd00:18::2/64", "fd00:18::1:25/64", "fd00:18::2:25/64", "fd00:18::3:25/64"], "fd00:18::1"),
    ):
        in_ns(pid, "ip", "link", "set", "lo", "up")
        for address in addresses:
            in_ns(pid, "ip", "addr", "add", address, "dev", "eth0")
        for address in addresses6:
            in_ns(pid, "ip", "addr", "add", address, "dev", "eth0", "nodad")
        in_ns(pid, "ip", "link", "set", "eth0", "up")
        in_ns(pid, "ip", "route", "add", "default", "via", gateway)
        in_ns(pid, "ip", "-6", "route", "add", "default", "via", gateway6)
    subprocess.run(["nft", "-f", "-"], input=REDIRECT.encode(), check=True)


def main():
    base, host_net = sys.argv[1], int(sys.argv[2])
    # The redirect rule must never land on the host.
    if os.stat("/proc/self/ns/net").st_ino == host_net or os.getpid() != 1:
        print("not inside a fresh namespace", flush=True)
        sys.exit(1)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    run("mount", "--make-rprivate", "/")
    make_root(base)
    run("hostname", "appliance.test")
    lan = spawn_net_namespace("lan")
    inet = spawn_net_namespace("inet")
    make_network(lan, inet)
    print(f"ready {lan} {inet}", flush=True)
    while True:  # reap whatever ends here
        try:
            os.waitpid(-1, 0)
        except ChildProcessError:
            time.sleep(0.5)


if __name__ == "__main__":
    main()
