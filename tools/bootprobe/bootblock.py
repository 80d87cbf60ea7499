#!/usr/bin/python3
"""Writes a kBootProbe boot configuration block (as the boot loader leaves it at 0xFFFF0000).

Every field has an option; numbers take decimal or 0x-hex. Example:
  bootblock.py --memory-size 0x100000000 --controller-batch 7 -o block.bin
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ocm  # noqa: E402

DEFAULTS = {
    "magic": ocm.BOOT_CONFIG_MAGIC,
    "controllerType": 2,
    "controllerVersion": 0x102,
    "socType": 3,
    "cpuFrequency": 1199999988,
    "memorySize": 0x100000000,
    "flashSize": 0x4000000,
    "partNumber": 30001,
    "fileSystemType": 1,
    "socSpeedGrade": 2,
    "controllerBatch": 7,
    "serverIpAddress": (192, 168, 1, 10),
    "controllerIpAddress": (192, 168, 1, 77),
    "manufacturer": "KV",
    "serialNumber": 123456789,
}


def _number(text):
    return int(text, 0)


def _ip(text):
    octets = tuple(int(part, 0) for part in text.split("."))
    if len(octets) != 4:
        raise argparse.ArgumentTypeError("an IP address has four parts: %s" % text)
    return octets


def _manufacturer(text):
    if len(text) != 2:
        raise argparse.ArgumentTypeError("the manufacturer is two characters: %s" % text)
    return text


def _option(field):
    return "--" + "".join("-" + c.lower() if c.isupper() else c for c in field)


def add_field_options(parser):
    """Adds one option per kBootConfig field, defaulting to a plausible board."""
    for field, default in DEFAULTS.items():
        kind = _ip if isinstance(default, tuple) else _manufacturer if field == "manufacturer" else _number
        shown = hex(default) if isinstance(default, int) else ".".join(map(str, default)) if isinstance(default, tuple) else default
        parser.add_argument(_option(field), dest=field, type=kind, default=default, help="default: %s" % shown)


def build_parser():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    add_field_options(parser)
    parser.add_argument("--pad", type=_number, default=256, help="pad the block to this many bytes (default 256)")
    parser.add_argument("-o", "--output", required=True, help="file to write")
    return parser


def fields_from(args):
    return {field: getattr(args, field) for field in DEFAULTS}


def write_block(path, fields, pad=256):
    data = ocm.pack_boot_config(fields)
    data += b"\0" * max(0, pad - len(data))
    with open(path, "wb") as f:
        f.write(data)


def main(argv=None):
    args = build_parser().parse_args(argv)
    write_block(args.output, fields_from(args), args.pad)
    return 0


if __name__ == "__main__":
    sys.exit(main())
