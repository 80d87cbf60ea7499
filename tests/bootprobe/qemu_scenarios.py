#!/usr/bin/python3
"""kBootProbe on QEMU's xlnx-zcu102: whole runs of the real image, checked as the loader sees them.

Each scenario boots the image with a boot block (or a wrong one), optionally flips one DDR bit
with gdb between a pattern's write and its verify, and checks the console lines, the log ring
(texts, order, sequence numbers, timestamps) and the result block word by word.
"""

import argparse
import os
import re
import struct
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools", "bootprobe"))
import board  # noqa: E402
import bootblock  # noqa: E402
import ocm  # noqa: E402
import run  # noqa: E402

IMAGE = os.path.join(ROOT, "build", "bootprobe", "kBootProbe.elf")
TIMEOUT = 150.0

WRITE = re.compile(r"kMemoryTest: DDR write result:  (\d+) \[us\] \(~(\d+) MB/s\)\.")
VERIFY = re.compile(r"kMemoryTest: DDR verify result: (\d+) \[us\] \(~(\d+) MB/s\)\.")
# The regions come from the board header, as the probe's own come from it.
LOW_SIZE = board.DDR_LOW_TEST_SIZE
HIGH_SIZE = board.DDR_HIGH_TEST_SIZE
LOW = "Testing DDR Low at 0x%08X, size: %u bytes" % (board.DDR_LOW_TEST_BASE, LOW_SIZE)
HIGH = "Testing DDR High at 0x%08X, size: %u bytes" % (board.DDR_HIGH_TEST_BASE, HIGH_SIZE)
OK = "kBootProbe completed successfully."
FAILED = "ERROR: kBootProbe failed."
LOW_FAILED = "ERROR: DDR Low memory test failed."
HIGH_FAILED = "ERROR: DDR High memory test failed."

# A board block with values that exercise the formats: zero-padded batch, eight-digit version,
# a serial number at the block's unaligned offset 0x5A.
BLOCK = dict(bootblock.DEFAULTS, controllerType=4, controllerVersion=0x102, socType=9,
             cpuFrequency=1333333320, flashSize=0x8000000, partNumber=4711, fileSystemType=2,
             socSpeedGrade=1, controllerBatch=7, serverIpAddress=(10, 0, 0, 1),
             controllerIpAddress=(172, 16, 254, 3), manufacturer="LM", serialNumber=0xFEDCBA98)


def config_lines(memory_size):
    return [
        "Boot Configuration:",
        "ControllerType: 4",
        "ControllerVersion: 0x00000102",
        "SocType: 9",
        "CpuFrequency: 1333333320",
        "MemorySize: %d" % memory_size,
        "FlashSize: 134217728",
        "PartNumber: 4711",
        "FileSystemType: 2",
        "SocSpeedGrade: 1",
        "ControllerBatch: 0007",
        "Server IP address: 10.0.0.1",
        "Controller IP address: 172.16.254.3",
        "Manufacturer: LM",
        "SerialNumber: 4275878552",
    ]


# A second board whose values need the other sides of the formats: upper-case hexadecimal
# digits, a batch wider than four digits, 64-bit sizes above 4 GiB, octets 0 and 255.
BLOCK_WIDE = dict(BLOCK, controllerType=0xFFFFFFFF, controllerVersion=0xABCDEF12, cpuFrequency=0x1000000001,
                  flashSize=0x200000000, controllerBatch=12345, serverIpAddress=(0, 255, 0, 255),
                  manufacturer="z9", serialNumber=0x80000000)


def config_lines_wide(memory_size):
    return [
        "Boot Configuration:",
        "ControllerType: 4294967295",
        "ControllerVersion: 0xABCDEF12",
        "SocType: 9",
        "CpuFrequency: 68719476737",
        "MemorySize: %d" % memory_size,
        "FlashSize: 8589934592",
        "PartNumber: 4711",
        "FileSystemType: 2",
        "SocSpeedGrade: 1",
        "ControllerBatch: 12345",
        "Server IP address: 0.255.0.255",
        "Controller IP address: 172.16.254.3",
        "Manufacturer: z9",
        "SerialNumber: 2147483648",
    ]


def patterns(count):
    return [WRITE, VERIFY] * count


def region(size, count):
    """Marks the throughput lines of one region run, for the rate check."""
    return [(line, size) for line in patterns(count)]


SCENARIOS = {
    # name: (block fields, flip, expected messages, status[, QEMU machine]); the default machine
    # enters at EL3 like the board's boot loader hands over.
    "valid_block_4GiB_both_regions_pass": (
        dict(BLOCK, memorySize=0x100000000), None,
        config_lines(4294967296) + [LOW] + region(LOW_SIZE, 3) + [HIGH] + region(HIGH_SIZE, 3) + [OK], 1),
    "wrong_magic_logs_no_configuration_and_tests_low_only": (
        dict(BLOCK, magic=0x5A51374C, memorySize=0x100000000), None,
        [LOW] + region(LOW_SIZE, 3) + [OK], 1),
    "memory_size_0x80000000_tests_low_only": (
        dict(BLOCK, memorySize=0x80000000), None,
        config_lines(2147483648) + [LOW] + region(LOW_SIZE, 3) + [OK], 1),
    "memory_size_0x80000001_tests_both_regions": (
        dict(BLOCK_WIDE, memorySize=0x80000001), None,
        config_lines_wide(2147483649) + [LOW] + region(LOW_SIZE, 3) + [HIGH] + region(HIGH_SIZE, 3) + [OK], 1),
    # Second write line = pattern 2 of DDR low; the high region still runs and passes.
    "bit_flipped_in_low_region_under_pattern_2": (
        dict(BLOCK, memorySize=0x100000000), (2, 0x40000000, 17, 0xAAAAAAAAAAAAAAAA),
        config_lines(4294967296) + [LOW] + region(LOW_SIZE, 2) + [LOW_FAILED, HIGH] + region(HIGH_SIZE, 3)
        + [FAILED], 0),
    # Sixth write line = pattern 3 of DDR high, where each word holds its offset.
    "bit_flipped_in_high_region_under_pattern_3": (
        dict(BLOCK, memorySize=0x100000000), (6, 0x812345670, 40, 0x12345670),
        config_lines(4294967296) + [LOW] + region(LOW_SIZE, 3) + [HIGH] + region(HIGH_SIZE, 3)
        + [HIGH_FAILED, FAILED], 0),
    "entered_at_EL2": (
        dict(BLOCK, memorySize=0x80000000), None,
        config_lines(2147483648) + [LOW] + region(LOW_SIZE, 3) + [OK], 1, "xlnx-zcu102,virtualization=on"),
    "entered_at_EL1": (
        dict(BLOCK, memorySize=0x80000000), None,
        config_lines(2147483648) + [LOW] + region(LOW_SIZE, 3) + [OK], 1, "xlnx-zcu102"),
}


class BootProbeOnQemu(unittest.TestCase):
    maxDiff = None

    def run_scenario(self, name):
        fields, flip, expected, status = SCENARIOS[name][:4]
        machine = SCENARIOS[name][4] if len(SCENARIOS[name]) > 4 else "xlnx-zcu102,secure=on"
        with tempfile.TemporaryDirectory(prefix="bootprobe-%s-" % name) as work:
            outcome = run.run_probe(IMAGE, work, ocm.pack_boot_config(fields),
                                    TIMEOUT, flip[:3] if flip else None, machine=machine)
            with open(os.path.join(work, "ocm.bin"), "rb") as f:
                dump = f.read()

        if flip:
            self.assertEqual(flip[3], outcome["flip"]["before"], "gdb stopped between the right write and verify")
            self.assertEqual(flip[3] ^ (1 << flip[2]), outcome["flip"]["after"])

        self.assertTrue(outcome["parked"], "the core never reached the exit loop (PC %s)" % outcome["pc"])
        self.assertEqual(0 if status == 1 else -1, outcome["exitStatus"], "main's return value")

        # Result block, word by word, straight from OCM.
        offset = ocm.RESULT_ADDRESS - ocm.DUMP_ADDRESS
        self.assertEqual((ocm.RESULT_MAGIC, status, ocm.LOG_HEADER_ADDRESS, ocm.LOG_ENTRIES_ADDRESS),
                         struct.unpack("<IIII", dump[offset:offset + 16]))

        # Console: exactly the messages, each ended by CR LF, nothing else.
        console = outcome["console"]
        self.assertTrue(console.endswith("\r\n"), repr(console[-40:]))
        console_lines = console[:-2].split("\r\n")
        self.assertEqual(len(expected), len(console_lines), console)
        for got, want in zip(console_lines, expected):
            self.assert_message(want, got)

        # Log ring: header, then every line in order with its sequence, slot and timestamp.
        report = outcome["report"]
        self.assertEqual({"magic": 0xB0074444, "version": 1, "capacity": 256, "count": len(expected),
                          "entries": 0xFFFF0300}, report["header"])
        lines = report["lines"]
        self.assertEqual(len(expected), len(lines))
        previous_us = 0
        for index, (line, want) in enumerate(zip(lines, expected)):
            self.assertEqual(index, line["sequence"])
            self.assertEqual(index, line["slot"])
            self.assertTrue(line["terminated"])
            self.assertIn("message", line, "no timestamp: %r" % line["text"])
            self.assertEqual((0, 0), (line["hours"], line["minutes"]))
            self.assertRegex(line["text"], r"^\[0:00:\d{2,}\.\d{3}\] ")
            self.assertEqual(console_lines[index], line["message"])
            stamp_us = line["seconds"] * 1000000 + line["millis"] * 1000
            self.assertGreaterEqual(stamp_us, previous_us, "timestamps go backwards at line %d" % index)
            # A throughput line is stamped after the pass it measures: the gap to the previous
            # line covers the logged duration (stamps are cut to whole milliseconds).
            match = self.throughput(want, line["message"])
            if match and index > 0:
                self.assertGreaterEqual(stamp_us - previous_us + 1000, int(match.group(1)), line["text"])
            previous_us = stamp_us
        self.assertLess(previous_us, TIMEOUT * 1000000)

    def throughput(self, want, message):
        pattern = want[0] if isinstance(want, tuple) else want
        return pattern.fullmatch(message) if isinstance(pattern, re.Pattern) else None

    def assert_message(self, want, got):
        if isinstance(want, tuple):
            pattern, size = want
            match = pattern.fullmatch(got)
            self.assertIsNotNone(match, "%r does not match %s" % (got, pattern.pattern))
            elapsed, rate = int(match.group(1)), int(match.group(2))
            self.assertGreater(elapsed, 0)
            self.assertEqual(size // elapsed, rate, got)
        else:
            self.assertEqual(want, got)


def _add_tests():
    for scenario in SCENARIOS:
        setattr(BootProbeOnQemu, "test_" + scenario,
                lambda self, name=scenario: self.run_scenario(name))


_add_tests()


def main():
    global IMAGE
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--image", default=IMAGE)
    parser.add_argument("-k", dest="patterns", action="append", default=[],
                        help="run only scenarios whose name contains this text")
    args = parser.parse_args()
    IMAGE = args.image

    loader = unittest.TestLoader()
    if args.patterns:
        loader.testNamePatterns = ["*%s*" % p for p in args.patterns]
    suite = loader.loadTestsFromTestCase(BootProbeOnQemu)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    failed = len(result.failures) + len(result.errors)
    print("qemu scenarios: %d passed, %d failed" % (result.testsRun - failed - len(result.skipped), failed))
    return 0 if result.wasSuccessful() and result.testsRun > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
