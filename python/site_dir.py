"""Prints the folder under PREFIX where this interpreter finds packages.

    python3 site_dir.py PREFIX

Run at install time: Debian's interpreter searches lib/python3/dist-packages
under /usr and lib/python3.X/dist-packages under /usr/local.  Under a prefix
it does not search, prints lib/python3/dist-packages (PYTHONPATH must then
name it).
"""
import sys

prefix = sys.argv[1].rstrip("/")
version = "%d.%d" % sys.version_info[:2]
for folder in ("lib/python3/dist-packages", f"lib/python{version}/dist-packages",
               f"lib/python{version}/site-packages"):
    if f"{prefix}/{folder}" in sys.path:
        print(folder)
        break
else:
    print("lib/python3/dist-packages")
