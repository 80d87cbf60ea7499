#!/usr/bin/python3
"""Prints the result block and the log ring of a kBootProbe OCM dump (saved from 0xFFFF0000)."""

import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ocm  # noqa: E402


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("dump", help="OCM dump starting at 0xFFFF0000")
    parser.add_argument("--json", action="store_true", help="print the decoded report as JSON")
    args = parser.parse_args(argv)
    with open(args.dump, "rb") as f:
        dump = f.read()
    try:
        report = ocm.decode(dump)
    except ValueError as error:
        print("decode: %s" % error, file=sys.stderr)
        return 1
    print(json.dumps(report, indent=1) if args.json else ocm.format_report(report))
    return 0


if __name__ == "__main__":
    sys.exit(main())
