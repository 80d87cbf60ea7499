#!/usr/bin/env python3
"""Every text the sources give to VxTr has a translation in each catalogue: catalogue_check.py ROOT
PO... Extracts the texts with xgettext and names each one a catalogue lacks or leaves empty."""

import glob
import os
import re
import subprocess
import sys
import tempfile

SOURCE_FOLDERS = ("VxStdCommon", "VxApi", "platform", "apps", "tools")


def entries(path):
    """The msgid -> msgstr of a .po or .pot file (contexts ignored, the header left out)."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    found = {}
    pattern = r'(?ms)^msgid ((?:"(?:[^"\\]|\\.)*"\s*)+)^msgstr ((?:"(?:[^"\\]|\\.)*"\s*)+)'
    for match in re.finditer(pattern, text):
        msgid, msgstr = ("".join(re.findall(r'"((?:[^"\\]|\\.)*)"', group)) for group in match.groups())
        if msgid:
            found[msgid] = msgstr
    return found


def main():
    root, catalogues = sys.argv[1], sys.argv[2:]
    sources = sorted(path for folder in SOURCE_FOLDERS
                     for pattern in ("**/*.cpp", "**/*.h")
                     for path in glob.glob(os.path.join(root, folder, pattern), recursive=True))
    with tempfile.TemporaryDirectory() as work:
        extracted = os.path.join(work, "extracted.pot")
        subprocess.run(["xgettext", "--keyword=VxTr", "--from-code=UTF-8", "--omit-header", "-o", extracted]
                       + sources, check=True)
        texts = entries(extracted) if os.path.exists(extracted) else {}
    if not texts:
        print("no text given to VxTr was found under %s" % root)
        return 1
    failed = 0
    for catalogue in catalogues:
        translated = entries(catalogue)
        missing = sorted(text for text in texts if not translated.get(text))
        for text in missing:
            print("%s: no translation of \"%s\"" % (os.path.basename(catalogue), text))
        failed += len(missing)
        print("%s: %d of %d texts translated" % (os.path.basename(catalogue), len(texts) - len(missing), len(texts)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
