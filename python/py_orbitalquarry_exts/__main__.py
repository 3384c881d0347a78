"""Build settings for engines: `python -m py_orbitalquarry_exts --includes` etc."""

import argparse
import sys
import sysconfig

import py_orbitalquarry_exts as package


def _includes() -> str:
    folders = [package.get_include(), sysconfig.get_path("include")]
    platform = sysconfig.get_path("platinclude")
    if platform not in folders:
        folders.append(platform)
    return " ".join("-I" + folder for folder in folders)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m py_orbitalquarry_exts",
        description="Build settings of engines that use py_orbitalquarry_exts.bind.",
    )
    parser.add_argument("--version", action="store_true", help="the package version")
    parser.add_argument("--includes", action="store_true",
                        help="compiler flags: the package's and Python's include folders")
    parser.add_argument("--libs", action="store_true",
                        help="linker input: the bind shared object to link against")
    parser.add_argument("--cmakedir", action="store_true",
                        help="folder of the CMake package (py_orbitalquarry_exts_DIR)")
    parser.add_argument("--pkgconfigdir", action="store_true",
                        help="folder of py_orbitalquarry_exts.pc (PKG_CONFIG_PATH)")
    parser.add_argument("--extension-suffix", action="store_true",
                        help="file name suffix of extension modules of this Python")
    args = parser.parse_args(argv)
    answers = {
        "version": lambda: package.__version__,
        "includes": _includes,
        "libs": package.get_library,
        "cmakedir": package.get_cmake_dir,
        "pkgconfigdir": package.get_pkgconfig_dir,
        "extension_suffix": lambda: sysconfig.get_config_var("EXT_SUFFIX"),
    }
    chosen = [name for name in answers if getattr(args, name)]
    if not chosen:
        parser.print_help()
        return 1
    try:
        print(" ".join(answers[name]() for name in chosen))
    except FileNotFoundError as error:
        print(f"{parser.prog}: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
