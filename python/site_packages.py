"""Prints where the jb2 package goes under an install prefix, relative to the prefix: the
interpreter's own site-packages directory that lies under it (lib/python3.X/dist-packages under
Debian's /usr/local, lib/python3/dist-packages under /usr); for any other prefix, the
interpreter's platlib taken relative to its own prefix. Run by python/CMakeLists.txt."""

import os
import site
import sys
import sysconfig

prefix = os.path.realpath(sys.argv[1])
under = [os.path.relpath(os.path.realpath(path), prefix)
         for path in [sysconfig.get_path("platlib"), *site.getsitepackages()]]
under = [path for path in under if path != os.curdir and not path.startswith(os.pardir)]
# PREFIX/lib/... before PREFIX/local/lib/...: for /usr, Debian's /usr/lib/python3/dist-packages.
under.sort(key=lambda path: not path.startswith("lib" + os.sep))
if under:
    print(under[0])
else:
    print(os.path.relpath(sysconfig.get_path("platlib"), sysconfig.get_path("data")))
