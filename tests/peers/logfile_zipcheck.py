#!/usr/bin/python3
"""Checks a log archive with python's zipfile: every entry must test whole, be deflated and carry a
relative name; the entries are then extracted into the given folder.

usage: logfile_zipcheck.py ARCHIVE TARGET_DIR
Prints one line "name size" per entry; exit status 0 when the archive passed."""
import sys
import zipfile


def main():
    archive, target = sys.argv[1], sys.argv[2]
    with zipfile.ZipFile(archive) as zf:
        bad = zf.testzip()
        if bad is not None:
            print("corrupt entry", bad)
            return 1
        for info in zf.infolist():
            name = info.filename
            parts = name.replace("\\", "/").split("/")
            if name.startswith("/") or ".." in parts or len(parts) != 1:
                print("unsafe name", name)
                return 1
            if info.compress_type != zipfile.ZIP_DEFLATED:
                print("not deflated", name)
                return 1
            print(name, info.file_size)
        zf.extractall(target)
    return 0


if __name__ == "__main__":
    sys.exit(main())
