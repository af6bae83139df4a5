"""pyelftools, the ELF reader the scripts use (Debian's python3-pyelftools, which
scripts/install-deps installs). Debian installs it for the system's Python; a python3 of
another installation found first on PATH (pyenv, a virtual environment) reads it from there."""
import sys

try:
    import elftools  # noqa: F401
except ImportError:
    sys.path.append("/usr/lib/python3/dist-packages")
    try:
        import elftools  # noqa: F401
    except ImportError:
        sys.exit("%s: pyelftools is missing (scripts/install-deps installs python3-pyelftools)" % sys.argv[0])

from elftools.common.exceptions import ELFError  # noqa: E402,F401
from elftools.elf.elffile import ELFFile  # noqa: E402,F401
