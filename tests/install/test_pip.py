"""The optionc package built and installed by pip, as a Python user does it:

    python -m venv --system-site-packages VENV
    VENV/bin/pip install --no-build-isolation ./python
    pip wheel --no-build-isolation ./python

with Debian's interpreter and with another CPython that has cffi and
setuptools, against the library's sources in the tree and against an
installed liboptionc found through pkg-config.  No package index is
reachable: every pip runs with --no-index.  Each case builds from a copy of
the parts of the tree the build reads, so that builds never share
python/build.  Every process has a time limit.
"""
import glob
import os
import shutil
import subprocess
import sys
import zipfile

import pytest

SOURCE = os.environ.get("QUILLON_SOURCE_DIR", "")
BUILD = os.environ.get("QUILLON_BUILD_DIR", "")
CMAKE = os.environ.get("QUILLON_CMAKE", "cmake")
LIBDIR = os.environ.get("QUILLON_LIBDIR", "lib")
VERSION = os.environ.get("QUILLON_VERSION", "")
SANITIZED = os.environ.get("QUILLON_SANITIZE", "") not in ("", "0", "OFF", "FALSE")
DEBIAN_PYTHON = "/usr/bin/python3"

if not (SOURCE and BUILD and VERSION):
    pytest.skip("QUILLON_SOURCE_DIR, QUILLON_BUILD_DIR or QUILLON_VERSION unset",
                allow_module_level=True)

# The installed package at work: a record written and read back, a capture
# header's length from the generated layout, and the release's version.
CHECK = r"""
import sys, optionc
from optionc import capture
assert optionc.__file__.startswith(sys.prefix), (optionc.__file__, sys.prefix)
with optionc.open(sys.argv[1], "w") as w:
    w.write(b"from pip")
with optionc.open(sys.argv[1]) as r:
    assert r.read() == b"from pip"
print(optionc.__version__, capture.header_length(exthdr=True), optionc._optionc.__file__)
"""


def run(argv, env=None, cwd=None, timeout=300):
    r = subprocess.run([str(a) for a in argv], env=env, cwd=cwd, capture_output=True,
                       timeout=timeout, stdin=subprocess.DEVNULL)
    assert r.returncode == 0, (argv, r.stdout.decode(errors="replace"),
                               r.stderr.decode(errors="replace"))
    return r


def copy_tree(dest):
    """The files the package's build reads: the version, the library's
    sources and header, the capture layout, python/."""
    shutil.copy(os.path.join(SOURCE, "CMakeLists.txt"), dest)
    ignore = shutil.ignore_patterns("__pycache__", "build", "*.egg-info")
    for part in ("msgfile", os.path.join("capture", "include"), "python"):
        shutil.copytree(os.path.join(SOURCE, part), os.path.join(dest, part), ignore=ignore)
    return os.path.join(dest, "python")


def pip_env(tmp_path, pkgconfig=None):
    """pkg-config sees only `pkgconfig` (None: no folder at all), so an
    optionc installed on the machine never decides a case by chance."""
    env = dict(os.environ, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1",
               PYTHONDONTWRITEBYTECODE="1")
    for name in ("PYTHONPATH", "PIP_FIND_LINKS", "QUILLON_OPTIONC", "PKG_CONFIG_PATH"):
        env.pop(name, None)
    empty = tmp_path / "no-pkgconfig"
    empty.mkdir(exist_ok=True)
    env["PKG_CONFIG_LIBDIR"] = str(pkgconfig or empty)
    return env


def venv(python, where, env):
    run([python, "-m", "venv", "--system-site-packages", where], env=env)
    py = os.path.join(where, "bin", "python")
    # setuptools older than 70.1 builds wheels through the wheel package;
    # an interpreter without it gets Debian's wheel file, offline.
    if subprocess.run([py, "-c", "import wheel"], env=env, capture_output=True).returncode != 0:
        whl = sorted(glob.glob("/usr/share/python-wheels/wheel-*.whl"))
        if not whl:
            pytest.skip(f"{python} has no wheel package and there is no wheel file "
                        "(apt-get install python3-wheel-whl)")
        run([py, "-m", "pip", "install", "--no-index", whl[-1]], env=env)
    return py


def needed(path):
    """The NEEDED and RUNPATH entries of a shared object."""
    out = run(["readelf", "-d", path]).stdout.decode()
    return [line.split("[", 1)[1].rstrip("]") for line in out.splitlines()
            if "(NEEDED)" in line or "(RUNPATH)" in line]


def other_cpython():
    """Another CPython >= 3.9 with cffi and setuptools than Debian's:
    QUILLON_OTHER_PYTHON, or the first one found on PATH or under pyenv."""
    named = os.environ.get("QUILLON_OTHER_PYTHON")
    candidates = [named] if named else []
    candidates += [shutil.which(f"python3.{minor}") for minor in range(9, 20)]
    candidates += sorted(glob.glob(os.path.expanduser("~/.pyenv/versions/3.*/bin/python3")))
    # The interpreter itself, also behind a launcher (pyenv's shims).
    probe = ("import sys, cffi, setuptools; "
             "assert sys.implementation.name == 'cpython' and sys.version_info >= (3, 9); "
             "print(sys.executable)")
    for c in candidates:
        if not c or not os.path.exists(c):
            continue
        r = subprocess.run([c, "-c", probe], capture_output=True, timeout=60)
        real = r.stdout.decode().strip()
        if r.returncode == 0 and os.path.realpath(real) != os.path.realpath(DEBIAN_PYTHON):
            return real
    return None


def check_installed(py, tmp_path, env):
    r = run([py, "-c", CHECK, tmp_path / "q.msg"], env=env, cwd=tmp_path)
    version, header, module = r.stdout.decode().split()
    assert (version, header) == (VERSION, "124")
    return module


@pytest.fixture(scope="module")
def installed_prefix(tmp_path_factory):
    """The build tree installed into a prefix of its own: liboptionc with
    its header and pkg-config file, as a site installs it."""
    prefix = tmp_path_factory.mktemp("prefix")
    run([CMAKE, "--install", BUILD, "--prefix", prefix, "--component", "optionc"])
    return prefix


@pytest.mark.parametrize("case", ["tree", "installed"])
def test_pip_install_into_a_debian_venv(tmp_path, case, request):
    if case == "installed" and SANITIZED:
        pytest.skip("a sanitized liboptionc.so cannot load into an interpreter without the sanitizers")
    src = copy_tree(tmp_path)
    pkgconfig = None
    if case == "installed":
        prefix = request.getfixturevalue("installed_prefix")
        pkgconfig = prefix / LIBDIR / "pkgconfig"
    env = pip_env(tmp_path, pkgconfig)
    py = venv(DEBIAN_PYTHON, tmp_path / "venv", env)
    # -v: pip shows what the build says, which library it chose among it.
    r = run([py, "-m", "pip", "install", "-v", "--no-build-isolation", src], env=env)
    where = "the installed liboptionc" if case == "installed" else "the library's sources"
    assert f"built against {where}" in r.stdout.decode() + r.stderr.decode()
    module = check_installed(py, tmp_path, env)
    entries = needed(module)
    if case == "installed":
        # Linked to the installed shared library, found where it lies.
        assert "liboptionc.so.2" in entries, entries
        assert str(prefix / LIBDIR) in entries, entries
    else:
        # The library compiled in: nothing to find at run time.
        assert not [e for e in entries if "optionc" in e], entries


def test_pip_install_into_another_cpython(tmp_path):
    python = other_cpython()
    if python is None:
        pytest.skip("no other CPython >= 3.9 with cffi and setuptools "
                    "(QUILLON_OTHER_PYTHON names one)")
    print("the other CPython:", python)
    src = copy_tree(tmp_path)
    env = pip_env(tmp_path)
    py = venv(python, tmp_path / "venv", env)
    run([py, "-m", "pip", "install", "--no-build-isolation", src], env=env)
    check_installed(py, tmp_path, env)


def test_pip_wheel(tmp_path):
    src = copy_tree(tmp_path)
    env = pip_env(tmp_path)
    out = tmp_path / "wheels"
    run([DEBIAN_PYTHON, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps", "-w", out, src],
        env=env)
    wheels = os.listdir(out)
    tag = "cp%d%d" % sys.version_info[:2]
    assert len(wheels) == 1 and wheels[0].startswith(f"optionc-{VERSION}-{tag}-"), wheels
    with zipfile.ZipFile(out / wheels[0]) as z:
        names = {n for n in z.namelist() if n.startswith("optionc/")}
        version = z.read("optionc/_version.py").decode()
    assert {"optionc/__init__.py", "optionc/capture.py", "optionc/tmf.py", "optionc/_layout.py",
            "optionc/_version.py", "optionc/py.typed", "optionc/_optionc.pyi"} <= names, names
    assert [n for n in names if n.startswith("optionc/_optionc.") and n.endswith(".so")], names
    assert f'__version__ = "{VERSION}"' in version
