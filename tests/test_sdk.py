"""What engine authors build against: the installed headers, the bind library,
the CMake package, and the import function of capi.h."""

import ast
import importlib
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import py_orbitalquarry_exts
from _sdk_layout import check_sdk_helpers

PUBLIC_HEADERS = ["base_types.h", "capi.h", "log.h", "py_readers.h", "pyref.h", "traj_data.h",
                  "unwind.h"]


def test_package_points_at_headers_library_and_cmake_package():
    include = py_orbitalquarry_exts.get_include()
    assert sorted(name for name in os.listdir(include) if name.endswith(".h")) == PUBLIC_HEADERS
    with open(os.path.join(include, "capi.h"), encoding="utf-8") as handle:
        assert "inline int trelix_import_capi(TRELIX_CApi* api)" in handle.read()

    import py_orbitalquarry_exts.bind as bind

    assert os.path.samefile(py_orbitalquarry_exts.get_library(), bind.__file__)
    cmake_dir = py_orbitalquarry_exts.get_cmake_dir()
    assert os.path.isfile(os.path.join(cmake_dir, "py_orbitalquarry_extsConfig.cmake"))


def test_helpers_of_the_installed_wheel_point_at_files_that_exist():
    """The same checks run in the editable and source-tree layouts
    (test_engine_wheels.py)."""
    paths = check_sdk_helpers(sys.executable, dict(os.environ))
    assert os.path.dirname(paths["get_library"]) == os.path.dirname(
        os.path.dirname(paths["get_include"] + os.sep))


def _tool(name):
    here = os.path.join(os.path.dirname(sys.executable), name)
    return here if os.path.exists(here) else None


MINIMAL_CMAKE = """\
cmake_minimum_required(VERSION 3.18)
project(mini_engine LANGUAGES CXX)
find_package(Python 3.12 REQUIRED COMPONENTS Interpreter Development.Module)
execute_process(COMMAND ${Python_EXECUTABLE} -c
    "import py_orbitalquarry_exts as p; print(p.get_cmake_dir())"
    OUTPUT_VARIABLE py_orbitalquarry_exts_DIR OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
find_package(py_orbitalquarry_exts CONFIG REQUIRED)
trelix_add_engine(mini_engine mini.cpp)
target_compile_options(mini_engine PRIVATE -Wall -Wextra -Werror)
"""

# Uses the table (a converter) and the exported core (a helper formula).
MINIMAL_SOURCE = """\
#include <Python.h>
#include "capi.h"

static trelix::TRELIX_CApi api;

static PyObject* energy_feet(PyObject*, PyObject*) {
    return api.feet_from_c(trelix::TRELIX_calculateEnergy(150.0, 900.0));
}

static PyMethodDef methods[] = {
    {"energy_feet", energy_feet, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
static PyModuleDef module = {PyModuleDef_HEAD_INIT, "mini_engine", nullptr, -1, methods,
                             nullptr, nullptr, nullptr, nullptr};

PyMODINIT_FUNC PyInit_mini_engine(void) {
    if (trelix::trelix_import_capi(&api) < 0) {
        return nullptr;
    }
    return PyModule_Create(&module);
}
"""


def test_minimal_engine_builds_with_the_cmake_package(tmp_path):
    cmake = _tool("cmake")
    if cmake is None:
        pytest.skip("cmake is not installed next to this interpreter")
    source = tmp_path / "src"
    source.mkdir()
    (source / "CMakeLists.txt").write_text(MINIMAL_CMAKE)
    (source / "mini.cpp").write_text(MINIMAL_SOURCE)
    build = tmp_path / "build"
    configure = [cmake, "-S", str(source), "-B", str(build), f"-DPython_EXECUTABLE={sys.executable}"]
    if _tool("ninja"):
        configure += ["-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={_tool('ninja')}"]
    for command in (configure, [cmake, "--build", str(build)]):
        done = subprocess.run(command, capture_output=True, text=True)
        assert done.returncode == 0, done.stdout + done.stderr

    # A fresh interpreter that has not imported bind yet: the loader finds
    # bind's shared object through the run path the helper set.
    code = "import mini_engine; d = mini_engine.energy_feet(); print(type(d).__name__, d._feet)"
    env = dict(os.environ, PYTHONPATH=str(build))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["Distance", repr(150.0 * 900.0 * 900.0 / 450400)]


# Replaces one entry of bind's table before the test module (which fills its
# table with trelix_import_capi at import) is loaded.
TAMPER = """
import ctypes
import py_orbitalquarry_exts.bind as bind

new_capsule = ctypes.pythonapi.PyCapsule_New
new_capsule.restype = ctypes.py_object
new_capsule.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
target = ctypes.c_int(0)
# The capsule keeps a pointer to its name: keep the buffer alive.
name = ctypes.create_string_buffer({name!r})

def capsule(with_name):
    return new_capsule(ctypes.addressof(target), ctypes.addressof(name) if with_name else None, None)

table = dict(bind.__pyx_capi__)
{action}
try:
    import _trelix_test
except Exception as error:
    print(type(error).__name__ + ": " + str(error))
else:
    print("imported")
"""

V3D_SIG = "PyObject *(trelix::TRELIX_V3dT const *)"
SHOT_SIG = (
    "trelix::TRELIX_ShotProps (PyObject *, struct "
    "__pyx_opt_args_21py_orbitalquarry_exts_4bind_TRELIX_ShotProps_from_pyobject "
    "*__pyx_optional_args)"
)


@pytest.mark.parametrize(
    "name, action, expected",
    [
        (b"", 'del bind.__pyx_capi__["feet_from_c"]',
         "ImportError: py_orbitalquarry_exts.bind does not export expected C function feet_from_c"),
        (b"PyObject *(double)", 'bind.__pyx_capi__["v3d_to_vector"] = capsule(True)',
         "TypeError: C function py_orbitalquarry_exts.bind.v3d_to_vector has wrong signature "
         f"(expected {V3D_SIG}, got PyObject *(double))"),
        # A table built before the optional-arguments record existed.
        (b"trelix::TRELIX_ShotProps (PyObject *)",
         'bind.__pyx_capi__["TRELIX_ShotProps_from_pyobject"] = capsule(True)',
         "TypeError: C function py_orbitalquarry_exts.bind.TRELIX_ShotProps_from_pyobject has "
         f"wrong signature (expected {SHOT_SIG}, got trelix::TRELIX_ShotProps (PyObject *))"),
        (b"", 'bind.__pyx_capi__["rad_from_c"] = capsule(False)',
         "TypeError: C function py_orbitalquarry_exts.bind.rad_from_c has wrong signature "
         "(expected PyObject *(double), got (none))"),
        (b"", 'bind.__pyx_capi__["_key_to_attribute"] = 7',
         "TypeError: C function py_orbitalquarry_exts.bind._key_to_attribute has wrong signature "
         "(expected PyObject *(__PYX_ENUM_CLASS_DECL trelix::TRELIX_BaseTrajData_InterpKey), "
         "got int object)"),
        (b"", "bind.__pyx_capi__ = list(table)",
         "TypeError: py_orbitalquarry_exts.bind.__pyx_capi__ is not a dict (got list)"),
        (b"", "del bind.__pyx_capi__",
         "AttributeError: module 'py_orbitalquarry_exts.bind' has no attribute '__pyx_capi__'"),
    ],
    ids=["missing", "other-signature", "old-signature", "unnamed", "not-a-capsule", "not-a-dict",
         "no-table"],
)
def test_import_function_reports_a_bad_table(python_subprocess, name, action, expected):
    done = python_subprocess(TAMPER.format(name=name, action=action))
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == expected


def test_import_succeeds_once_the_table_is_restored(python_subprocess):
    action = textwrap.dedent("""
        del bind.__pyx_capi__["feet_from_c"]
        try:
            import _trelix_test
        except ImportError:
            pass
        bind.__pyx_capi__.update(table)
    """)
    done = python_subprocess(TAMPER.format(name=b"", action=action))
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "imported"


def sdk_settings(*flags):
    done = subprocess.run([sys.executable, "-m", "py_orbitalquarry_exts", *flags],
                          capture_output=True, text=True)
    return done.returncode, done.stdout.strip(), done.stderr


def test_build_settings_lead_to_the_installed_files():
    import sysconfig

    import py_orbitalquarry_exts.bind as bind

    status, out, _ = sdk_settings("--includes")
    assert status == 0
    includes = [flag[2:] for flag in out.split()]
    assert os.path.isfile(os.path.join(includes[0], "capi.h"))
    assert os.path.isfile(os.path.join(includes[1], "Python.h"))
    assert includes[1] == sysconfig.get_path("include")
    assert os.path.samefile(sdk_settings("--libs")[1], bind.__file__)
    assert bind.__file__.endswith(sdk_settings("--extension-suffix")[1])
    assert os.path.isfile(os.path.join(sdk_settings("--cmakedir")[1],
                                       "py_orbitalquarry_extsConfigVersion.cmake"))
    assert sdk_settings("--version")[1] == py_orbitalquarry_exts.__version__ == "0.1.0"
    # Without an option: the usage, and a failure for scripts that forgot one.
    status, out, _ = sdk_settings()
    assert status == 1 and out.startswith("usage: python -m py_orbitalquarry_exts")


def test_pkg_config_file_leads_to_the_installed_files():
    if shutil.which("pkg-config") is None:
        pytest.skip("pkg-config is not installed")
    env = dict(os.environ, PKG_CONFIG_PATH=sdk_settings("--pkgconfigdir")[1])
    def query(*args):
        return subprocess.run(["pkg-config", *args, "py_orbitalquarry_exts"], env=env,
                              capture_output=True, text=True, check=True).stdout.split()
    standard, include = query("--cflags")
    assert standard == "-std=c++17"  # the headers' standard
    library, rpath = query("--libs")
    assert os.path.samefile(include[2:], py_orbitalquarry_exts.get_include())
    assert os.path.samefile(library, py_orbitalquarry_exts.get_library())
    assert rpath.startswith("-Wl,-rpath,")
    assert os.path.samefile(rpath[len("-Wl,-rpath,"):], os.path.dirname(library))
    assert query("--modversion") == [py_orbitalquarry_exts.__version__]


VERSIONED_CMAKE = """\
cmake_minimum_required(VERSION 3.18)
project(versioned LANGUAGES CXX)
find_package(Python 3.12 REQUIRED COMPONENTS Interpreter Development.Module)
find_package(py_orbitalquarry_exts {version} CONFIG REQUIRED)
"""


# A 0.x release is compatible with requests of its own minor version only.
@pytest.mark.parametrize("version, found", [("0.1", True), ("0.1.0", True), ("0.2", False),
                                            ("0.0", False)])
def test_cmake_package_version_file(tmp_path, version, found):
    cmake = _tool("cmake")
    if cmake is None:
        pytest.skip("cmake is not installed next to this interpreter")
    (tmp_path / "CMakeLists.txt").write_text(VERSIONED_CMAKE.format(version=version))
    done = subprocess.run(
        [cmake, "-S", str(tmp_path), "-B", str(tmp_path / "build"),
         f"-DPython_EXECUTABLE={sys.executable}",
         f"-Dpy_orbitalquarry_exts_DIR={py_orbitalquarry_exts.get_cmake_dir()}"],
        capture_output=True, text=True)
    assert (done.returncode == 0) == found, done.stdout + done.stderr
    if not found:
        assert "version: 0.1.0" in done.stderr


def _stub_names(body):
    names = set()
    for node in body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            names.add(node.target.id)
        elif isinstance(node, ast.ImportFrom):  # `import X as X` re-exports X
            names.update(alias.name for alias in node.names if alias.asname == alias.name)
    return names


def _public(names):
    return {name for name in names if not name.startswith("_")}


@pytest.mark.parametrize("module_name", ["bind", "traj_data"])
def test_stubs_name_what_the_modules_define(module_name):
    module = importlib.import_module("py_orbitalquarry_exts." + module_name)
    stub = os.path.join(os.path.dirname(py_orbitalquarry_exts.__file__), module_name + ".pyi")
    with open(stub, encoding="utf-8") as handle:
        tree = ast.parse(handle.read())
    names = _stub_names(tree.body)
    assert _public(names) == _public(dir(module))
    assert all(hasattr(module, name) for name in names)
    # The record types' attributes and methods too (TrajVector is a struct
    # sequence, written as the NamedTuple it behaves like).
    for node in tree.body:
        if isinstance(node, ast.ClassDef) and not node.bases:
            assert _public(_stub_names(node.body)) == _public(dir(getattr(module, node.name)))


@pytest.mark.parametrize("compiler, language", [
    ("g++", ["-std=c++14"]),
    ("g++", ["-std=c++11"]),
    ("gcc", ["-x", "c"]),
])
def test_capi_header_names_the_standard_it_needs(tmp_path, compiler, language):
    """Under an older standard, or as C, one line says what to do instead of
    pages of errors from the records."""
    if shutil.which(compiler) is None:
        pytest.skip(f"{compiler} is not installed")
    source = tmp_path / "engine.cpp"
    source.write_text('#include "capi.h"\n')
    done = subprocess.run([compiler, *language, "-fsyntax-only", f"-I{py_orbitalquarry_exts.get_include()}",
                           *sdk_settings("--includes")[1].split(), str(source)],
                          capture_output=True, text=True)
    assert done.returncode != 0
    errors = [line for line in done.stderr.splitlines() if "error:" in line]
    assert len(errors) == 1, done.stderr
    assert ("py_orbitalquarry_exts/capi.h needs C++17 or later: compile with -std=c++17"
            in errors[0])


def test_the_version_is_read_only_when_asked_for():
    """Importing bind and an engine leaves importlib.metadata unimported
    (tens of milliseconds of every command's start); the version is still
    there when asked for."""
    code = textwrap.dedent("""
        import sys
        import trelix_engine.cli
        print("importlib.metadata" in sys.modules)
        import py_orbitalquarry_exts
        print(py_orbitalquarry_exts.__version__, "importlib.metadata" in sys.modules)
        """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (0, "False\n0.1.0 True\n", "")
