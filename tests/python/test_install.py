"""`cmake --install` of the python component puts the package where the
interpreter finds it, and the installed package works on its own."""
import os

import pytest

from optionc import _optionc
from conftest import PYTHON, run

CHECK = r"""
import sys, optionc
from optionc import capture
assert optionc.__file__.startswith(sys.argv[2]), optionc.__file__
assert optionc.tmf.__file__.startswith(sys.argv[2]), optionc.tmf.__file__
with optionc.open(sys.argv[1], "w") as w:
    w.write(b"installed")
with optionc.open(sys.argv[1]) as r:
    assert r.read() == b"installed"
print(capture.header_length(exthdr=True))
"""


@pytest.mark.parametrize("prefix, folder", [
    ("/usr", "lib/python3/dist-packages"),
    ("/usr/local", "lib/python%d.%d/dist-packages"),
    ("/opt/quillon", "lib/python3/dist-packages"),  # not searched: PYTHONPATH names it
])
def test_install_python_component(tmp_path, prefix, folder):
    cmake, build = os.environ.get("QUILLON_CMAKE"), os.environ.get("QUILLON_BUILD_DIR")
    if not (cmake and build):
        pytest.skip("QUILLON_CMAKE / QUILLON_BUILD_DIR unset")
    version = run([PYTHON, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"], env=dict(os.environ))
    folder = folder % tuple(map(int, version.stdout.decode().split("."))) if "%" in folder else folder
    dest = tmp_path / "root"
    run([cmake, "--install", build, "--prefix", prefix, "--component", "python"],
        env=dict(os.environ, DESTDIR=str(dest)))
    site = f"{prefix}/{folder}"
    installed = dest / site.lstrip("/")
    names = sorted(p.name for p in (installed / "optionc").iterdir())
    assert [n for n in names if n.endswith(".so")] == [os.path.basename(_optionc.__file__)]
    assert [n for n in names if not n.endswith(".so")] == \
        ["__init__.py", "_layout.py", "_optionc.pyi", "_version.py", "capture.py", "py.typed", "tmf.py"]
    sys_path = run([PYTHON, "-c", "import sys; print('\\n'.join(sys.path))"],
                   env=dict(os.environ, PYTHONPATH="")).stdout.decode().split("\n")
    assert (site in sys_path) == (prefix != "/opt/quillon")
    # The installed copy, not the build tree's, imports and works.
    env = dict(os.environ, PYTHONPATH=str(installed))
    r = run([PYTHON, "-c", CHECK, tmp_path / "q.mf", installed], env=env)
    assert r.stdout == b"124\n"
