#!/usr/bin/env python3
"""Checks the host's plug-in package: a zip archive whose single top folder NSNotification/ holds
the Windows and Linux builds under "Build Resources", byte-identical to the files the tests ran.

usage: check_package.py PACKAGE DLL SO
"""
import sys
import zipfile

EXPECTED = {
    "NSNotification/Build Resources/Windows x86-64/NSNotification.dll": 2,
    "NSNotification/Build Resources/Linux x86-64/NSNotification.so": 3,
}


def main() -> int:
    package = sys.argv[1]
    try:
        archive = zipfile.ZipFile(package)
    except (OSError, zipfile.BadZipFile) as error:
        print(f"{package}: not a readable zip archive ({error}); run scripts/package.sh")
        return 1
    with archive:
        if archive.testzip() is not None:
            print(f"{package}: a member fails its CRC check")
            return 1
        files = {info.filename for info in archive.infolist() if not info.is_dir()}
        folders = {name.split("/", 1)[0] for name in archive.namelist()}
        failures = []
        if folders != {"NSNotification"}:
            failures.append(f"top folders {sorted(folders)}, expected only NSNotification")
        if files != set(EXPECTED):
            failures.append(f"files {sorted(files)}, expected {sorted(EXPECTED)}")
        for member, argument in EXPECTED.items():
            if member not in files:
                continue
            with open(sys.argv[argument], "rb") as built:
                if archive.read(member) != built.read():
                    failures.append(f"{member} differs from {sys.argv[argument]}")
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
