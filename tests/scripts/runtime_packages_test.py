#!/usr/bin/env python3
"""Checks the packages that `scripts/install-deps --runtime` installs against the built binary:
every shared library it names or loads (the names in the binary, as the dynamic loader and its
dlopen calls see them) belongs to one of them, through ldconfig's paths and `dpkg -S`; the list
names no other library package, nothing to build with, and the README names each of them.

    runtime_packages_test.py TOOL SOURCE_DIR

Exit status 0 when all holds, 1 otherwise, 77 (skipped) on a system without dpkg.
"""
import os
import re
import shutil
import subprocess
import sys

SKIPPED = 77
# Packages the list holds for the commands around the tool, not for the binary itself.
COMMANDS = {"ffmpeg"}


def libraryPaths():
    """Library name to path, as the dynamic loader finds them (ldconfig's cache)."""
    ldconfig = shutil.which("ldconfig") or "/sbin/ldconfig"
    listing = subprocess.run([ldconfig, "-p"], capture_output=True, text=True, check=True).stdout
    paths = {}
    for name, flags, path in re.findall(r"^\s+(\S+) \(([^)]*)\) => (\S+)$", listing, re.M):
        if "x86-64" in flags or "64bit" in flags or not paths.get(name):
            paths.setdefault(name, path)
    return paths


def owner(path):
    """The Debian package that holds `path`, with or without the merged /usr prefix."""
    real = os.path.realpath(path)
    for candidate in (path, real, re.sub(r"^/usr", "", path), re.sub(r"^/usr", "", real)):
        run = subprocess.run(["dpkg", "-S", candidate], capture_output=True, text=True)
        if run.returncode == 0:
            return run.stdout.split(":")[0]
    return None


def main(tool, source):
    if not shutil.which("dpkg"):
        print("SKIPPED: dpkg is not installed (the run-time packages are Debian's)")
        return SKIPPED
    listed = subprocess.run([os.path.join(source, "scripts", "install-deps"), "--runtime", "--list"],
                            capture_output=True, text=True, check=True).stdout.split()
    names = sorted(set(re.findall(rb"lib[A-Za-z0-9_+-]+\.so(?:\.[0-9]+)+", open(tool, "rb").read())))
    ldd = subprocess.run(["ldd", tool], capture_output=True, text=True).stdout
    paths = libraryPaths()
    failures = []
    needed = set()
    if "not found" in ldd:
        failures.append("ldd finds no path for a library:\n" + ldd)
    for name in (n.decode() for n in names):
        path = paths.get(name)
        package = owner(path) if path else None
        print(f"{name} -> {path} -> {package}")
        if not package:
            failures.append(f"{name}: no installed package holds it")
        else:
            needed.add(package)
    for package in sorted(needed - set(listed)):
        failures.append(f"{package} is needed at run time but not in install-deps --runtime")
    for package in sorted(set(listed) - needed - COMMANDS):
        failures.append(f"{package} is in install-deps --runtime but the binary needs no library of it")
    for package in listed:
        if re.search(r"-dev$|^(gcc|g\+\+|clang|cmake|build-essential)", package):
            failures.append(f"{package} is for building, not running")
    readme = open(os.path.join(source, "README.md"), encoding="utf-8").read()
    section = readme[readme.index("### Machines that only run the tool"):]
    section = section[:section.index("\n## ")]
    for package in listed:
        if f"`{package}`" not in section:
            failures.append(f"the README's 'Machines that only run the tool' does not name `{package}`")
    for failure in failures:
        print("FAILED:", failure)
    print(f"{len(failures)} checks failed" if failures else f"{len(listed)} run-time packages, as the binary needs")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
