"""The RFC 7208 test suite (openspf, release 2014.04) run through the SPF
check: every scenario's zone and tests are handed to the driver program
(the path given as the only argument), each result compared with the one
the suite allows (either, where it allows two)."""
import os
import subprocess
import sys

import yaml

SUITE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "rfc7208-tests.yml")

# Results the check gives that the suite does not allow, each with the
# reason; none at present.
KNOWN_DIFFERENCES = {}


def field(text):
    """A value as the driver reads it: "x" and hex digits of its bytes. The
    suite writes bytes as \\xNN escapes, which YAML reads as code points
    below 256; anything beyond is UTF-8."""
    text = "" if text is None else str(text)
    try:
        data = text.encode("latin-1")
    except UnicodeEncodeError:
        data = text.encode("utf-8")
    return "x" + data.hex()


def zone_lines(zonedata):
    for name, entries in (zonedata or {}).items():
        for entry in entries:
            if entry == "TIMEOUT":
                yield f"zone {field(name)} TIMEOUT"
                continue
            for kind, value in entry.items():
                if kind in ("TXT", "SPF") and value == "NONE":
                    yield f"zone {field(name)} NONE"
                elif kind in ("TXT", "SPF"):
                    text = "".join(value) if isinstance(value, list) else value
                    yield f"zone {field(name)} {kind} {field(text)}"
                elif kind == "MX":
                    yield f"zone {field(name)} MX {field(f'{value[0]} {value[1]}')}"
                else:
                    yield f"zone {field(name)} {kind} {field(value)}"


def main():
    driver = sys.argv[1]
    with open(SUITE, encoding="utf-8") as suite:
        scenarios = list(yaml.safe_load_all(suite))
    lines, expected = [], {}
    for number, scenario in enumerate(scenarios):
        lines.append("reset")
        lines.extend(zone_lines(scenario.get("zonedata")))
        for name, test in scenario["tests"].items():
            case = f"{number}/{name}"
            allowed = test["result"]
            expected[case] = set(allowed if isinstance(allowed, list) else [allowed])
            lines.append(f"case {case} {field(test['host'])} {field(test['mailfrom'])} {field(test['helo'])}")
    run = subprocess.run([driver], input="\n".join(lines) + "\n", capture_output=True, text=True, check=True)
    results = dict(line.split(" ", 1) for line in run.stdout.splitlines())
    failures = []
    for case, allowed in expected.items():
        got = results.get(case, "(no result)")
        if got in allowed or KNOWN_DIFFERENCES.get(case) == got:
            continue
        failures.append(f"  {case}: {got}, the suite allows {' or '.join(sorted(allowed))}")
    print(f"RFC 7208 suite: {len(expected) - len(failures)} of {len(expected)} passed")
    if failures:
        print("\n".join(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
