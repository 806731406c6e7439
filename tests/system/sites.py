"""Shared set-ups of the appliance tests: a rig with the peers a module needs,
and the site of one test (a relay domain, its servers, the event reader)."""
import contextlib

from rig import SERVER_1, SERVER_2, Rig


def rig_with(clamd=False, spamd=False, spamd_rules="", dns=()):
    """A module's rig with the real clamd and spamd and a DNS server as asked
    (a generator for a module-scoped fixture)."""
    r = Rig()
    try:
        if clamd:
            r.start_clamd()
        if spamd:
            r.start_spamd(spamd_rules)
        if dns:
            r.start_dns(*dns)
        yield r
    finally:
        r.close()


@contextlib.contextmanager
def relay_domain_site(rig, policies=(), servers=True):
    """example.test is a relay domain served by SERVER_2, with the policy files
    given as (name, content) pairs; the servers on SERVER_1 and SERVER_2 run
    when servers is set, and the event reader listens."""
    rig.stop_daemon()
    rig.stop_servers()
    rig.clear_policy()
    rig.write_policy("smtp_relay_domain", "example.test 198.18.2.25\n")
    for name, content in policies:
        rig.write_policy(name, content)
    if servers:
        rig.server = rig.start_server(SERVER_1)
        rig.domain_server = rig.start_server(SERVER_2)
    rig.events = rig.start_event_reader()
    try:
        yield rig
    finally:
        rig.events.stop()
        rig.stop_daemon()
        rig.stop_servers()
