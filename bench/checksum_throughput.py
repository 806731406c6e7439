"""Throughput of the checksum engine (tarnwick-checksum over a corpus of at
least 100 MB of mixed mail) divided by `openssl dgst -md5` over the same
files, in one run. Prints figures; passes or fails nothing.

  /usr/bin/python3 bench/checksum_throughput.py [--megabytes N]
"""
import argparse
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.environ.get("TARNWICK_BUILD", os.path.join(HERE, "..", "build"))
TOOL = os.path.join(BUILD, "tarnwick-checksum")
CORPUS = "/dev/shm/tarnwick-checksum-corpus"


def timed(argv, runs=3):
    best = None
    for _ in range(runs):
        started = time.perf_counter()
        subprocess.run(argv, stdout=subprocess.DEVNULL, check=True)
        elapsed = time.perf_counter() - started
        best = elapsed if best is None else min(best, elapsed)
    return best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--megabytes", type=float, default=110)
    options = parser.parse_args()
    shutil.rmtree(CORPUS, ignore_errors=True)
    subprocess.run([sys.executable, os.path.join(HERE, "make_corpus.py"), CORPUS, str(options.megabytes)], check=True)
    files = sorted(os.path.join(CORPUS, name) for name in os.listdir(CORPUS))
    total = sum(os.path.getsize(f) for f in files)
    try:
        engine = timed([TOOL, *files])
        md5 = timed(["openssl", "dgst", "-md5", *files])
        mb = total / 1024 / 1024
        print(f"corpus: {len(files)} mails, {mb:.1f} MB (plain, multipart with quoted-printable and base64, HTML)")
        print(f"  tarnwick-checksum  {engine:6.3f} s  {mb / engine:8.1f} MB/s")
        print(f"  openssl dgst -md5  {md5:6.3f} s  {mb / md5:8.1f} MB/s")
        print(f"  ratio (engine throughput / md5 throughput): {md5 / engine:.2f}")
    finally:
        shutil.rmtree(CORPUS, ignore_errors=True)


if __name__ == "__main__":
    main()
