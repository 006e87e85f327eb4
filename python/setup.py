"""Builds the optionc package for pip (pyproject.toml names this file).

    pip install --no-build-isolation ./python
    pip wheel --no-build-isolation ./python

The extension module optionc._optionc is written by cffi from the message-
file library's header (build_optionc.py, as the CMake build does) and
compiled by setuptools.  Where the library comes from is chosen by
QUILLON_OPTIONC in the environment:

    auto       (the default) an installed liboptionc of this release or a
               later one, found through pkg-config (PKG_CONFIG_PATH finds
               one under a prefix); the sources in this tree when there is
               none
    installed  the installed one; none found stops the build
    tree       the library's sources in this tree (msgfile/), compiled into
               the module, which then needs no liboptionc at run time

Built against an installed library, the module loads its liboptionc.so.2
at run time, from the library folder that pkg-config gave (a runtime path
when that is not one of the system's own).  The generated modules
optionc.tmf (the library's constants, from the header the module is built
with), optionc._layout (the capture record's layout, from
capture/include/capture_layout.h) and optionc._version are written into the
build, never into the tree.  The version is the project's, from
project(Quillon VERSION ...) in the top-level CMakeLists.txt.
"""
import os
import re
import shlex
import subprocess
import sys
import sysconfig

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from setuptools.command.build_py import build_py

HERE = os.path.dirname(os.path.abspath(__file__))
TREE = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import build_layout  # noqa: E402
import build_optionc  # noqa: E402
import cffi  # noqa: E402


def fail(message):
    raise SystemExit(f"optionc setup.py: {message}")


def release():
    """The project's version, from the top-level CMakeLists.txt."""
    path = os.path.join(TREE, "CMakeLists.txt")
    try:
        with open(path, encoding="utf-8") as f:
            m = re.search(r"^project\(Quillon VERSION ([0-9]+(?:\.[0-9]+)*)", f.read(), re.M)
    except OSError as e:
        fail(f"{path}: {e.strerror} (the package is built from the project's tree)")
    if not m:
        fail(f"{path}: no line project(Quillon VERSION ...)")
    return m.group(1)


def tree_sources():
    """The library's sources, as msgfile/CMakeLists.txt lists them
    (set(OPTIONC_SOURCES ...))."""
    path = os.path.join(TREE, "msgfile", "CMakeLists.txt")
    with open(path, encoding="utf-8") as f:
        m = re.search(r"set\(OPTIONC_SOURCES\s+([^)]*)\)", f.read())
    if not m:
        fail(f"{path}: no set(OPTIONC_SOURCES ...)")
    return [os.path.join(TREE, "msgfile", name) for name in m.group(1).split()]


def pkg_config(*args):
    """pkg-config's words for optionc, or None when it has no such package
    (or there is no pkg-config)."""
    try:
        r = subprocess.run(["pkg-config", *args, "optionc"], capture_output=True, text=True)
    except OSError:
        return None
    return shlex.split(r.stdout) if r.returncode == 0 else None


def system_library_dirs():
    multiarch = sysconfig.get_config_var("MULTIARCH") or ""
    dirs = ["/lib", "/usr/lib", "/lib64", "/usr/lib64"]
    if multiarch:
        dirs += [f"/lib/{multiarch}", f"/usr/lib/{multiarch}"]
    return {os.path.realpath(d) for d in dirs}


def installed_library(version):
    """The build settings for an installed liboptionc, or None."""
    if pkg_config(f"--atleast-version={version}") is None:
        return None
    flags = pkg_config("--cflags", "--libs")
    includedir = pkg_config("--variable=includedir")
    if flags is None or not includedir:
        return None
    header = os.path.join(includedir[0], "optionc.h")
    if not os.path.isfile(header):
        fail(f"pkg-config gives {includedir[0]}, which has no optionc.h")
    # optionc.pc finds its prefix from where it lies (.../pkgconfig/../..).
    include_dirs = [os.path.normpath(w[2:]) for w in flags if w.startswith("-I")]
    library_dirs = [os.path.normpath(w[2:]) for w in flags if w.startswith("-L")]
    libraries = [w[2:] for w in flags if w.startswith("-l")]
    system = system_library_dirs()
    return {
        "where": f"the installed liboptionc {pkg_config('--modversion')[0]} ({header})",
        "header": header,
        "ext": dict(include_dirs=include_dirs, library_dirs=library_dirs, libraries=libraries,
                    runtime_library_dirs=[d for d in library_dirs
                                          if os.path.realpath(d) not in system]),
        "sources": [],
    }


def tree_library():
    include = os.path.join(TREE, "msgfile", "include")
    return {
        "where": f"the library's sources in {os.path.join(TREE, 'msgfile')}",
        "header": os.path.join(include, "optionc.h"),
        # The library is C++ inside: its runtime comes along.
        "ext": dict(include_dirs=[include], libraries=["stdc++"]),
        # Compiled as the CMake build compiles it: C++20, everything hidden
        # but what optionc.h declares.
        "sources": tree_sources(),
        "source_includes": [TREE, include],
        "source_flags": ["-std=c++20", "-fvisibility=hidden"],
    }


def choose_library(version):
    how = os.environ.get("QUILLON_OPTIONC", "auto")
    if how not in ("auto", "installed", "tree"):
        fail(f"QUILLON_OPTIONC={how}: give auto, installed or tree")
    if how != "tree":
        found = installed_library(version)
        if found:
            return found
        if how == "installed":
            fail(f"no installed liboptionc {version} or later found through pkg-config "
                 "(PKG_CONFIG_PATH names the folder of an installed optionc.pc)")
    return tree_library()


VERSION = release()
LIBRARY = choose_library(VERSION)
print(f"optionc {VERSION}: built against {LIBRARY['where']}", file=sys.stderr)
with open(LIBRARY["header"], encoding="utf-8") as f:
    CONSTANTS = build_optionc.constants(f.read())
if not CONSTANTS:
    fail(f"{LIBRARY['header']}: no TMF_ constants found")
LAYOUT_HEADER = os.path.join(TREE, "capture", "include", "capture_layout.h")


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(path + ".tmp", path)


class BuildPy(build_py):
    """The pure-Python modules, and the generated ones beside them."""

    def run(self):
        super().run()
        pkg = os.path.join(self.build_lib, "optionc")
        write(os.path.join(pkg, "tmf.py"), build_optionc.tmf_module(CONSTANTS))
        with open(LAYOUT_HEADER, encoding="utf-8") as f:
            try:
                layout = build_layout.module(*build_layout.read_header(f.read()))
            except build_layout.HeaderError as e:
                fail(f"{LAYOUT_HEADER}: {e}")
        write(os.path.join(pkg, "_layout.py"), layout)
        write(os.path.join(pkg, "_version.py"),
              "# Generated by the build from the project's version; do not edit.\n"
              f'__version__ = "{VERSION}"\n')


class BuildExt(build_ext):
    """Writes the cffi source of optionc._optionc into the build first, and
    compiles the library's sources into it when they come from the tree."""

    def build_extension(self, ext):
        if ext.name == "optionc._optionc":
            ffi = cffi.FFI()
            ffi.cdef(build_optionc.CDEF + "".join(f"#define {n} ...\n" for n in sorted(CONSTANTS)))
            ffi.set_source("optionc._optionc", build_optionc.HELPERS)
            os.makedirs(self.build_temp, exist_ok=True)
            source = os.path.join(self.build_temp, "_optionc.c")
            ffi.emit_c_code(source)
            ext.sources = [source]
            if LIBRARY["sources"]:
                ext.extra_objects = self.compiler.compile(
                    LIBRARY["sources"], output_dir=os.path.join(self.build_temp, "liboptionc"),
                    include_dirs=LIBRARY["source_includes"], extra_postargs=LIBRARY["source_flags"],
                    debug=self.debug)
        super().build_extension(ext)


setup(
    version=VERSION,
    packages=["optionc"],
    package_data={"optionc": ["py.typed", "_optionc.pyi"]},
    zip_safe=False,
    ext_modules=[Extension("optionc._optionc", sources=[], **LIBRARY["ext"])],
    cmdclass={"build_py": BuildPy, "build_ext": BuildExt},
)
