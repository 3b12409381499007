"""module_dir.py PREFIX: prints the directory for pure-Python modules installed under PREFIX.

The first of sysconfig's purelib directories for the prefix that this Python searches (its
sys.path or its user site directory); when it searches none, sysconfig's standard one for the
prefix (posix_prefix), which PYTHONPATH must then name.
"""

import os
import site
import sys
import sysconfig


def main(prefix: str) -> str:
    prefix = os.path.normpath(prefix)
    variables = {"base": prefix, "platbase": prefix, "installed_base": prefix, "installed_platbase": prefix,
                 "userbase": prefix}
    schemes = [sysconfig.get_default_scheme(), "posix_prefix", "posix_user"]
    candidates = [sysconfig.get_path("purelib", scheme, variables)
                  for scheme in schemes if scheme in sysconfig.get_scheme_names()]
    # Debian's default scheme installs into /usr/local when its base is /usr: its default purelib.
    candidates.append(sysconfig.get_path("purelib"))
    searched = {os.path.normpath(p) for p in sys.path if p} | {os.path.normpath(site.getusersitepackages())}
    for candidate in candidates:
        candidate = os.path.normpath(candidate)
        if candidate in searched and (candidate + os.sep).startswith(prefix + os.sep):
            return candidate
    return os.path.normpath(sysconfig.get_path("purelib", "posix_prefix", variables))


if __name__ == "__main__":
    print(main(sys.argv[1]))
