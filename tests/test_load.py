"""Loading py_orbitalquarry_exts.bind: the published C-API table, the
module-level names, re-import, the one-interpreter rule, the creation step,
and the failures of the execution step with their traceback entries.

The module state is process-wide, so every load scenario runs in a fresh
interpreter; stand-ins for the imported modules are put into sys.modules
before bind is imported."""

import ctypes
import importlib.util
import json
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

from _traceback import BIND_FILE as TB_FILE, LINE
from conftest import run_python

REPO_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
INIT_NAME = "init py_orbitalquarry_exts.bind"

CAPI_TABLE = [
    ("_key_to_attribute",
     "PyObject *(__PYX_ENUM_CLASS_DECL trelix::TRELIX_BaseTrajData_InterpKey)"),
    ("v3d_to_vector", "PyObject *(trelix::TRELIX_V3dT const *)"),
    ("feet_from_c", "PyObject *(double)"),
    ("rad_from_c", "PyObject *(double)"),
    ("_attribute_to_key",
     "__PYX_ENUM_CLASS_DECL trelix::TRELIX_BaseTrajData_InterpKey (PyObject *)"),
    ("TRELIX_Atmosphere_from_pyobject", "trelix::TRELIX_Atmosphere (PyObject *)"),
    ("TRELIX_Config_from_pyobject", "trelix::TRELIX_Config (PyObject *)"),
    ("TRELIX_Coriolis_from_pyobject", "trelix::TRELIX_Coriolis (PyObject *)"),
    ("TRELIX_Curve_from_pylist", "trelix::TRELIX_Curve (PyObject *)"),
    ("TRELIX_MachList_from_pylist", "trelix::TRELIX_MachList (PyObject *)"),
    ("TRELIX_ShotProps_from_pyobject",
     "trelix::TRELIX_ShotProps (PyObject *, struct "
     "__pyx_opt_args_21py_orbitalquarry_exts_4bind_TRELIX_ShotProps_from_pyobject "
     "*__pyx_optional_args)"),
    ("TRELIX_WindSock_from_pytuple", "trelix::TRELIX_WindSock (PyObject *)"),
]

BOUND_NAMES = ["__builtins__", "__pyx_capi__", "Angular", "Distance", "Unit", "Vector",
               "Coriolis", "__test__"]

# Helpers for the scenarios run in a fresh interpreter. `load()` imports
# bind and describes the failure (None on success); `report(x)` prints it.
PRELUDE = '''
import builtins, gc, json, sys, types, warnings
import py_orbitalquarry_exts
# The package imports all its submodules; with it loaded first, a fake put
# into sys.modules replaces just the submodule that bind imports.
import py_orbitalquarry

BIND = "py_orbitalquarry_exts.bind"
sys.path.insert(0, TESTS_DIR)
from _traceback import BIND_FILE as TB_FILE, bind_entries, walk

def fake(name, **attrs):
    module = types.ModuleType(name)
    for key, value in attrs.items():
        setattr(module, key, value)
    sys.modules[name] = module
    return module

def sized(n_slots, base=object):
    # Instances of a class with n __slots__ are 8 bytes per slot larger
    # than its base's.
    return type("Sized%d" % n_slots, (base,), {"__slots__": tuple("s%d" % i for i in range(n_slots))})

def entries(exc):
    return list(walk(exc.__traceback__))

FAILED = {}

def load():
    try:
        import py_orbitalquarry_exts.bind
    except BaseException as exc:
        ours = [e for e in entries(exc) if e.tb_frame.f_code.co_filename == TB_FILE]
        info = {"type": type(exc).__name__, "msg": str(exc),
                "in_sys_modules": BIND in sys.modules, "entries": bind_entries(exc)}
        if ours:
            FAILED["globals"] = ours[-1].tb_frame.f_globals
            info["last_is_ours"] = entries(exc)[-1] is ours[-1]
            info["bound"] = [k for k in FAILED["globals"] if k in BOUND_NAMES]
        return info
    return None

def report(value):
    print(json.dumps(value))
'''.replace("BOUND_NAMES", repr(BOUND_NAMES)).replace(
    "TESTS_DIR", repr(os.path.dirname(os.path.abspath(__file__))))


def run_scenario(python_subprocess, body, env=None):
    proc = python_subprocess(PRELUDE + textwrap.dedent(body), env=env)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.strip().splitlines()
    assert lines, proc.stderr
    return json.loads(lines[-1]), proc


def init_entry(line):
    return [[INIT_NAME, line]]


# ---- After a successful load ---------------------------------------------------------

def test_capi_table_keys_and_capsule_names():
    import py_orbitalquarry_exts.bind as bind

    get_name = ctypes.pythonapi.PyCapsule_GetName
    get_name.restype, get_name.argtypes = ctypes.c_char_p, [ctypes.py_object]
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype, get_pointer.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    get_context = ctypes.pythonapi.PyCapsule_GetContext
    get_context.restype, get_context.argtypes = ctypes.c_void_p, [ctypes.py_object]
    get_destructor = ctypes.pythonapi.PyCapsule_GetDestructor
    get_destructor.restype, get_destructor.argtypes = ctypes.c_void_p, [ctypes.py_object]

    table = bind.__pyx_capi__
    assert type(table) is dict
    assert list(table) == [key for key, _ in CAPI_TABLE]
    pointers = []
    for key, signature in CAPI_TABLE:
        capsule = table[key]
        assert type(capsule).__name__ == "PyCapsule"
        assert get_name(capsule).decode() == signature
        pointers.append(get_pointer(capsule, signature.encode()))
        assert get_context(capsule) is None
        assert get_destructor(capsule) is None
    assert get_name(table["feet_from_c"]) == get_name(table["rad_from_c"]) == b"PyObject *(double)"
    # Twelve distinct functions, none missing.
    assert None not in pointers and len(set(pointers)) == 12


def test_capi_header_table_is_the_published_one(tm):
    # The engine's view (the header an engine is compiled against) names the
    # same rows in the same order, and the other-interpreter table below
    # covers every row.
    assert list(tm.CAPI_TABLE) == CAPI_TABLE
    assert list(FOREIGN_CALLS) == [key for key, _ in CAPI_TABLE]


def test_module_names(python_subprocess):
    out, _ = run_scenario(python_subprocess, """
        import importlib.util
        spec = importlib.util.find_spec(BIND)
        import py_orbitalquarry_exts.bind as bind
        import py_orbitalquarry.unit as unit, py_orbitalquarry.vector as vector
        import py_orbitalquarry.conditions as conditions
        ns = vars(bind)
        report({
            "keys": list(ns),
            "callables": [k for k, v in ns.items() if callable(v)],
            "doc_is_none": bind.__doc__ is None,
            "test": [type(bind.__test__).__name__, len(bind.__test__)],
            "builtins_module": bind.__builtins__ is builtins,
            "imported": [bind.Angular is unit.Angular, bind.Distance is unit.Distance,
                         bind.Unit is unit.Unit, bind.Vector is vector.Vector,
                         bind.Coriolis is conditions.Coriolis],
            "file": bind.__file__ == spec.origin,
            "loader": bind.__loader__ is bind.__spec__.loader,
            "package": bind.__package__,
            "name": bind.__name__,
        })
    """)
    assert out["keys"] == ["__name__", "__doc__", "__package__", "__loader__", "__spec__",
                           "__file__"] + BOUND_NAMES
    assert out["callables"] == ["Angular", "Distance", "Unit", "Vector", "Coriolis"]
    assert out["doc_is_none"] and out["builtins_module"] and out["file"] and out["loader"]
    assert out["test"] == ["dict", 0]
    assert out["imported"] == [True] * 5
    assert out["package"] == "py_orbitalquarry_exts"
    assert out["name"] == "py_orbitalquarry_exts.bind"


@pytest.mark.parametrize("again", ["sys_modules", "reload"])
def test_second_import_is_the_same_module_and_runs_nothing(python_subprocess, again):
    # If the execution step ran again it would rebind Vector and __test__.
    out, _ = run_scenario(python_subprocess, f"""
        import importlib
        import py_orbitalquarry_exts.bind as first
        capsule = first.__pyx_capi__["feet_from_c"]
        marker = object()
        first.Vector = marker
        del first.__test__
        if {again!r} == "sys_modules":
            del sys.modules[BIND]
            import py_orbitalquarry_exts.bind as second
        else:
            second = importlib.reload(first)
        report({{"same": second is first, "vector_kept": second.Vector is marker,
                "no_test": not hasattr(second, "__test__"),
                "capsule_kept": second.__pyx_capi__["feet_from_c"] is capsule,
                "registered": sys.modules[BIND] is first}})
    """)
    assert out == {"same": True, "vector_kept": True, "no_test": True, "capsule_kept": True,
                   "registered": True}


INTERPRETER_MESSAGE = ("Interpreter change detected - this module can only be loaded into one "
                       "interpreter per process.")


def test_second_interpreter_is_refused(python_subprocess):
    out, proc = run_scenario(python_subprocess, """
        from _subinterpreters import new_interpreter, run_in
        import py_orbitalquarry_exts.bind
        sid = new_interpreter()
        outer = run_in(sid, "import py_orbitalquarry_exts.bind")
        # The same import seen from inside the second interpreter.
        run_in(sid, '''if 1:
            try:
                import py_orbitalquarry_exts.bind
            except ImportError as exc:
                print("INNER " + type(exc).__name__ + ": " + str(exc), flush=True)
        ''')
        report({"outer": outer})
    """)
    # The failure comes back to the calling interpreter with the original
    # class and message.
    assert out["outer"] == "ImportError: " + INTERPRETER_MESSAGE
    assert "INNER ImportError: " + INTERPRETER_MESSAGE in proc.stdout.splitlines()


def test_first_interpreter_wins_even_if_not_the_main_one(python_subprocess):
    out, _ = run_scenario(python_subprocess, """
        from _subinterpreters import new_interpreter, run_in
        sid = new_interpreter()
        assert run_in(sid, "import py_orbitalquarry_exts.bind as b; assert len(b.__pyx_capi__) == 12") is None
        report(load())
    """)
    assert out["type"] == "ImportError"
    assert out["msg"] == INTERPRETER_MESSAGE
    assert out["entries"] == []  # a creation-step failure adds no entry


# Run in the one interpreter that loaded bind, printing "CALLS {json}": each
# C-API function called as an engine calls it (through the test module),
# with arguments it takes, and the engine's calls. CPython 3.13 runs the
# initialisation of a single-phase module (the test module) imported in a
# subinterpreter in the main interpreter, whose import of bind is then
# refused: there the engine (multi-phase) alone calls the table.
SINGLE_PHASE_IN_SUBINTERPRETERS = sys.version_info < (3, 13)
SERVED_CALLS = PRELUDE + '''
import py_orbitalquarry as q
import py_orbitalquarry_exts.bind
import trelix_engine
from _shots import make_shot
U = q.Unit
shot = make_shot(wind=(10.0, 90.0))
out = {}
if sys.version_info < (3, 13):
    import _trelix_test as tm
    args = {"_key_to_attribute": 5, "v3d_to_vector": (1.5, -2.5, 3.5), "feet_from_c": 12.5,
            "rad_from_c": 0.25, "_attribute_to_key": "mach",
            "TRELIX_Atmosphere_from_pyobject": q.Atmo.icao(),
            "TRELIX_Config_from_pyobject": q.Config(),
            "TRELIX_Coriolis_from_pyobject": q.Coriolis.create(q.Angular(0.5, U.Radian), None,
                                                               2800.0),
            "TRELIX_Curve_from_pylist": q.load_table("g7"),
            "TRELIX_MachList_from_pylist": q.load_table("g7"),
            "TRELIX_ShotProps_from_pyobject": shot, "TRELIX_WindSock_from_pytuple": ()}
    for fname, arg in args.items():
        view, exc, failure = tm.rel_call(fname, arg, None)
        out[fname] = [repr(view), repr(exc)]
prepared = trelix_engine.prepare(shot, q.Config())
zero = trelix_engine.zero_elevation(prepared, zero_distance=q.Distance(100, U.Yard))
result = trelix_engine.trajectory(prepared.with_elevation(zero), at=[0.5], key="time")
row = result["rows"][0]
out["engine"] = [zero._rad, result["key"], row["drop"]._feet, row["windage_angle"]._rad,
                 row["velocity"].x]
print("CALLS " + json.dumps(out), flush=True)
'''


def served_calls(stdout):
    lines = [line for line in stdout.splitlines() if line.startswith("CALLS ")]
    assert len(lines) == 1, stdout
    return json.loads(lines[0][len("CALLS "):])


def test_the_first_interpreter_is_served_even_if_not_the_main_one(python_subprocess):
    """bind loaded first into a subinterpreter belongs to it: the C-API
    functions and the engine work there as they do in a process whose main
    interpreter loaded it."""
    home = python_subprocess(SERVED_CALLS)
    assert home.returncode == 0, home.stderr
    expected = served_calls(home.stdout)
    table = [name for name, _ in CAPI_TABLE] if SINGLE_PHASE_IN_SUBINTERPRETERS else []
    assert list(expected) == table + ["engine"]
    assert all(expected[name][1] == "None" for name in table), expected
    proc = python_subprocess(PRELUDE + textwrap.dedent(f"""
        from _subinterpreters import new_interpreter, run_in
        assert BIND not in sys.modules
        sid = new_interpreter()
        print("FAILURE", run_in(sid, {SERVED_CALLS!r}), flush=True)
    """))
    assert proc.returncode == 0, proc.stderr
    assert "FAILURE None" in proc.stdout.splitlines(), proc.stdout
    assert served_calls(proc.stdout) == expected


# Each C-API function called from a second interpreter, through an engine
# module (the single-phase test module) that a legacy subinterpreter shares
# with the first one: (argument, line of the entry). Some of the arguments
# would succeed at home.
FOREIGN_CALLS = {
    "_key_to_attribute": ("0", LINE.key_to_attribute_entry),
    "v3d_to_vector": ("(1.0, 2.0, 3.0)", LINE.vector_entry),
    "feet_from_c": ("1.0", LINE.feet_entry),
    "rad_from_c": ("1.0", LINE.rad_entry),
    "_attribute_to_key": ("'time'", LINE.attribute_to_key_entry),
    "TRELIX_Atmosphere_from_pyobject": ("object()", LINE.atmosphere_entry),
    "TRELIX_Config_from_pyobject": ("object()", LINE.config_entry),
    "TRELIX_Coriolis_from_pyobject": ("None", LINE.coriolis_entry),
    "TRELIX_Curve_from_pylist": ("[]", LINE.curve_entry),
    "TRELIX_MachList_from_pylist": ("[]", LINE.mach_list_entry),
    "TRELIX_ShotProps_from_pyobject": ("object()", LINE.shot_entry),
    "TRELIX_WindSock_from_pytuple": ("()", LINE.wind_entry),
}


@pytest.fixture(scope="module")
def foreign_calls():
    inner = "import json, _trelix_test as tm\nout = {}\n" + "".join(
        f"view, exc, failure = tm.rel_call({fname!r}, {arg}, None)\n"
        f"out[{fname!r}] = [failure, type(exc).__name__, str(exc), "
        f"[[tb.tb_frame.f_code.co_filename, tb.tb_frame.f_code.co_name, tb.tb_lineno] "
        f"for tb in (entries(exc) if exc else [])]]\n"
        for fname, (arg, _) in FOREIGN_CALLS.items()
    ) + "print('FOREIGN ' + json.dumps(out), flush=True)\n"
    proc = run_python(PRELUDE + textwrap.dedent(f"""
        from _subinterpreters import new_interpreter, run_in
        import _trelix_test as tm
        sid = new_interpreter()
        assert run_in(sid, {PRELUDE + inner!r}) is None
        # Still served at home afterwards.
        report([tm.rel_call("_key_to_attribute", 0, None)[0],
                tm.rel_call("TRELIX_MachList_from_pylist", [], None)[:2]])
    """))
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    foreign = [line for line in lines if line.startswith("FOREIGN ")]
    assert len(foreign) == 1, proc.stdout
    return json.loads(foreign[0][len("FOREIGN "):]), json.loads(lines[-1])


@pytest.mark.parametrize("fname", list(FOREIGN_CALLS))
def test_capi_refuses_another_interpreter(foreign_calls, fname):
    foreign, home = foreign_calls
    line = FOREIGN_CALLS[fname][1]
    assert foreign[fname] == [True, "ImportError", INTERPRETER_MESSAGE,
                              [[TB_FILE, "py_orbitalquarry_exts.bind." + fname, line]]]
    assert home == ["time", [[], None]]


# ---- Creation and execution outside the import system ---------------------------------

def test_creation_step_copies_spec_and_exec_registers(python_subprocess):
    # A module made from a hand-written spec: the spec's values (None too)
    # are copied, __path__ only when given; executing it stores it in
    # sys.modules and fills a __pyx_capi__ dict that is already there.
    out, _ = run_scenario(python_subprocess, """
        import _imp, importlib.util
        origin = importlib.util.find_spec(BIND).origin
        class Spec:
            name = "elsewhere.bind"
            loader = None
            parent = None
            submodule_search_locations = ["somewhere"]
        Spec.origin = origin
        module = _imp.create_dynamic(Spec())
        created = {k: repr(v) for k, v in vars(module).items()}
        existing = {"pre": 1}
        module.__pyx_capi__ = existing
        assert BIND not in sys.modules
        _imp.exec_dynamic(module)
        import py_orbitalquarry_exts.bind as imported
        report({
            "created": created,
            "file_is_origin": module.__file__ == origin,
            "registered": sys.modules[BIND] is module,
            "import_gives_it": imported is module,
            "capi_same_dict": module.__pyx_capi__ is existing,
            "capi_keys": list(existing),
        })
    """)
    assert out["created"]["__name__"] == "'elsewhere.bind'"
    assert out["created"]["__loader__"] == "None"
    assert out["created"]["__package__"] == "None"
    assert out["created"]["__path__"] == "['somewhere']"
    assert out["file_is_origin"] and out["registered"] and out["import_gives_it"]
    assert out["capi_same_dict"]
    assert out["capi_keys"] == ["pre"] + [key for key, _ in CAPI_TABLE]


def test_creation_step_without_optional_spec_attributes(python_subprocess):
    out, _ = run_scenario(python_subprocess, """
        import _imp, importlib.util
        origin = importlib.util.find_spec(BIND).origin
        class Spec:
            name = BIND
        Spec.origin = origin
        module = _imp.create_dynamic(Spec())
        report(list(vars(module)))
    """)
    # Missing spec attributes are skipped: no error, no __path__.
    assert out == ["__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"]


def test_creation_step_fails_on_spec_attribute_error(python_subprocess):
    out, _ = run_scenario(python_subprocess, """
        import _imp, importlib.util
        origin = importlib.util.find_spec(BIND).origin
        class Spec:
            name = BIND
            @property
            def parent(self):
                raise LookupError("no parent today")
        Spec.origin = origin
        try:
            _imp.create_dynamic(Spec())
        except LookupError as exc:
            first = [type(exc).__name__, str(exc)]
        # Nothing was kept: an ordinary import still works.
        report({"first": first, "then": load()})
    """)
    assert out == {"first": ["LookupError", "no parent today"], "then": None}


def test_existing_sys_modules_entry_is_not_replaced(python_subprocess):
    out, _ = run_scenario(python_subprocess, """
        import _imp, importlib.util
        spec = importlib.util.find_spec(BIND)
        placeholder = types.SimpleNamespace()
        sys.modules[BIND] = placeholder
        module = _imp.create_dynamic(spec)
        _imp.exec_dynamic(module)
        report({"kept": sys.modules[BIND] is placeholder, "loaded": len(module.__pyx_capi__)})
    """)
    assert out == {"kept": True, "loaded": 12}


def test_failing_sys_modules_lookup_fails_the_registration(python_subprocess):
    # A key with the module name's hash whose comparison raises once: the
    # registration's lookup fails, and that error is the load's (it does not
    # read as a missing entry).
    out, _ = run_scenario(python_subprocess, """
        import _imp, importlib.util
        spec = importlib.util.find_spec(BIND)
        module = _imp.create_dynamic(spec)
        class Once(str):
            armed = False
            def __hash__(self):
                return hash(BIND)
            def __eq__(self, other):
                if Once.armed:
                    Once.armed = False
                    raise LookupError("compared with " + other)
                return False
        sys.modules[Once("x")] = None
        Once.armed = True
        try:
            _imp.exec_dynamic(module)
        except LookupError as exc:
            report({"msg": str(exc), "registered": BIND in sys.modules,
                    "entries": bind_entries(exc)})
    """)
    assert out == {"msg": "compared with " + "py_orbitalquarry_exts.bind", "registered": False,
                   "entries": init_entry(LINE.load)}


def test_other_module_object_cannot_be_initialised(python_subprocess):
    # A second module object, made while none was initialised but executed
    # only after another one was, is refused and changes nothing. (The host
    # skips executing a module object a second time, so the second object
    # must be one that was never executed.)
    out, _ = run_scenario(python_subprocess, """
        import _imp, importlib.util
        other = _imp.create_dynamic(importlib.util.find_spec(BIND))
        first = load()
        import py_orbitalquarry_exts.bind as good
        import _trelix_test as tm
        try:
            _imp.exec_dynamic(other)
        except RuntimeError as exc:
            refused = str(exc)
        else:
            refused = None
        from py_orbitalquarry.vector import Vector
        report({
            "first": first, "refused": refused,
            "distinct": good is not other,
            "good_kept": sys.modules[BIND] is good,
            "state_uses_good_dict": tm.lookup_module_global("Vector") is Vector,
            "other_untouched": sorted(set(vars(other)) & set(%r)),
        })
    """ % BOUND_NAMES)
    assert out == {
        "first": None,
        "refused": "Module 'bind' has already been imported. Re-initialisation is not supported.",
        "distinct": True, "good_kept": True, "state_uses_good_dict": True,
        "other_untouched": [],
    }


# ---- Failed imports ----------------------------------------------------------------------

@pytest.mark.parametrize(
    "setup, message, line, bound",
    [
        # unit lacking Unit: Angular and Distance are bound by then.
        ("fake('py_orbitalquarry.unit', Angular=MARK_A, Distance=MARK_D)",
         "cannot import name Unit", LINE.load_unit, ["__builtins__", "__pyx_capi__", "Angular", "Distance"]),
        ("fake('py_orbitalquarry.unit', Distance=MARK_D, Unit=MARK_U)",
         "cannot import name Angular", LINE.load_unit, ["__builtins__", "__pyx_capi__"]),
        ("fake('py_orbitalquarry.vector')",
         "cannot import name Vector", LINE.load_vector,
         ["__builtins__", "__pyx_capi__", "Angular", "Distance", "Unit"]),
        ("fake('py_orbitalquarry.conditions', Atmo=1)",
         "cannot import name Coriolis", LINE.load_conditions,
         ["__builtins__", "__pyx_capi__", "Angular", "Distance", "Unit", "Vector"]),
    ],
)
def test_missing_name_in_imported_module(python_subprocess, setup, message, line, bound):
    out, _ = run_scenario(python_subprocess, f"""
        MARK_A, MARK_D, MARK_U = object(), object(), object()
        {setup}
        result = load()
        g = FAILED.get("globals", {{}})
        result["marks"] = [g.get("Angular") is MARK_A, g.get("Distance") is MARK_D]
        report(result)
    """)
    assert out["type"] == "ImportError"
    assert out["msg"] == message
    assert out["entries"] == init_entry(line)
    assert out["last_is_ours"] is True
    assert out["bound"] == bound
    assert out["in_sys_modules"] is False
    if line == LINE.load_unit and "Angular" in bound:
        assert out["marks"] == [True, True]


def test_name_found_as_submodule(python_subprocess):
    # A name that is no attribute but a submodule in sys.modules is taken
    # from there.
    out, _ = run_scenario(python_subprocess, """
        fake("py_orbitalquarry.vector")
        sub = fake("py_orbitalquarry.vector.Vector")
        import py_orbitalquarry_exts.bind as bind
        report({"vector_is_submodule": bind.Vector is sub})
    """)
    assert out == {"vector_is_submodule": True}


def test_attribute_error_other_than_missing_is_cannot_import(python_subprocess):
    out, _ = run_scenario(python_subprocess, """
        class Raising(types.ModuleType):
            def __getattr__(self, name):
                if name == "Coriolis":
                    raise KeyError(name)
                raise AttributeError(name)
        module = Raising("py_orbitalquarry.conditions")
        sys.modules["py_orbitalquarry.conditions"] = module
        report(load())
    """)
    assert out["type"] == "ImportError"
    assert out["msg"] == "cannot import name Coriolis"
    assert out["entries"] == init_entry(LINE.load_conditions)


def test_failed_import_can_be_retried(python_subprocess):
    out, _ = run_scenario(python_subprocess, """
        sys.modules["py_orbitalquarry.vector"] = None
        first = load()
        failed_dict = FAILED.pop("globals")
        del sys.modules["py_orbitalquarry.vector"]
        second = load()
        import py_orbitalquarry_exts.bind as bind
        from py_orbitalquarry.vector import Vector
        import _trelix_test as tm
        report({"first": first, "second": second, "new_module": vars(bind) is not failed_dict,
                "vector": bind.Vector is Vector, "test": bind.__test__ == {},
                "capi": list(bind.__pyx_capi__) == list(failed_dict["__pyx_capi__"]),
                "state_dict": tm.lookup_module_global("Vector") is Vector})
    """)
    first = out.pop("first")
    assert first["type"] == "ModuleNotFoundError"
    assert first["entries"] == init_entry(LINE.load_vector)
    assert first["in_sys_modules"] is False
    assert out == {"second": None, "new_module": True, "vector": True, "test": True,
                   "capi": True, "state_dict": True}


# ---- Type checks of `type` and of the sibling module's types -------------------------------

TRAJ = "py_orbitalquarry_exts.traj_data"

# Each case replaces one type of the sibling module (the other stays real).
# `DATA` and `SEQ` are the instance sizes of the real types, which the module
# declares from the same header.
TYPE_CASES = [
    ("NativizedBaseTrajData", "42", "TypeError",
     TRAJ + ".NativizedBaseTrajData is not a type object"),
    ("NativizedBaseTrajSeq", "'a str'", "TypeError",
     TRAJ + ".NativizedBaseTrajSeq is not a type object"),
    ("NativizedBaseTrajData", "sized((DATA - 16) // 8 - 1)", "ValueError",
     TRAJ + ".NativizedBaseTrajData size changed, may indicate binary incompatibility. "
            "Expected {DATA} from C header, got {DATA_SMALL} from PyObject"),
    ("NativizedBaseTrajSeq", "sized((SEQ - 16) // 8 - 1)", "ValueError",
     TRAJ + ".NativizedBaseTrajSeq size changed, may indicate binary incompatibility. "
            "Expected {SEQ} from C header, got {SEQ_SMALL} from PyObject"),
    # Variable-size types: an item size below the record's alignment counts
    # as the alignment (int: 24 + 4 -> 24 + 8).
    ("NativizedBaseTrajData", "type('I', (int,), {'__slots__': ()})", "ValueError",
     TRAJ + ".NativizedBaseTrajData size changed, may indicate binary incompatibility. "
            "Expected {DATA} from C header, got 32 from PyObject"),
]


@pytest.mark.parametrize("name, value, exc_type, message", TYPE_CASES)
def test_sibling_type_check_failures(python_subprocess, name, value, exc_type, message):
    out, _ = run_scenario(python_subprocess, f"""
        import {TRAJ} as real
        DATA = real.NativizedBaseTrajData.__basicsize__
        SEQ = real.NativizedBaseTrajSeq.__basicsize__
        fake("{TRAJ}", NativizedBaseTrajSeq=real.NativizedBaseTrajSeq,
             NativizedBaseTrajData=real.NativizedBaseTrajData)
        setattr(sys.modules["{TRAJ}"], "{name}", {value})
        result = load()
        result["sizes"] = {{"DATA": DATA, "SEQ": SEQ, "DATA_SMALL": DATA - 8, "SEQ_SMALL": SEQ - 8}}
        report(result)
    """)
    assert out["type"] == exc_type
    assert out["msg"] == message.format(**out["sizes"])
    assert out["entries"] == init_entry(LINE.load)
    assert out["bound"] == ["__builtins__", "__pyx_capi__"]


def test_sibling_type_missing_or_module_missing(python_subprocess):
    out, _ = run_scenario(python_subprocess, f"""
        import {TRAJ} as real
        fake("{TRAJ}", NativizedBaseTrajSeq=real.NativizedBaseTrajSeq)
        no_type = load()
        sys.modules["{TRAJ}"] = None
        no_module = load()
        sys.modules["{TRAJ}"] = real
        report({{"no_type": no_type, "no_module": no_module, "then": load()}})
    """)
    assert out["no_type"]["type"] == "AttributeError"
    assert "NativizedBaseTrajData" in out["no_type"]["msg"]
    assert out["no_type"]["entries"] == init_entry(LINE.load)
    assert out["no_module"]["type"] == "ModuleNotFoundError"
    assert out["no_module"]["entries"] == init_entry(LINE.load)
    assert out["then"] is None


def test_variable_size_type_rounded_up_is_accepted(python_subprocess):
    # bytes: 33 + 1, the item size counts as 8, so 41 covers a 40-byte record.
    out, _ = run_scenario(python_subprocess, f"""
        import {TRAJ} as real
        B = type("B", (bytes,), {{"__slots__": ()}})
        fake("{TRAJ}", NativizedBaseTrajSeq=B, NativizedBaseTrajData=real.NativizedBaseTrajData)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            result = load()
        report({{"seq_size": real.NativizedBaseTrajSeq.__basicsize__, "sizes": [B.__basicsize__, B.__itemsize__],
                "result": result, "warnings": [str(w.message) for w in caught]}})
    """)
    assert out["seq_size"] == 40 and out["sizes"] == [33, 1]  # premise of the case
    assert out["result"] is None
    assert out["warnings"] == []


LARGER_BODY = f"""
    import {TRAJ} as real
    DATA = real.NativizedBaseTrajData.__basicsize__
    fake("{TRAJ}", NativizedBaseTrajSeq=real.NativizedBaseTrajSeq,
         NativizedBaseTrajData=sized((DATA - 16) // 8 + 1))
    with warnings.catch_warnings(record=True) as caught:
        result = load()
    report({{"data": DATA, "result": result,
            "warnings": [[w.category.__name__, str(w.message)] for w in caught]}})
"""


def test_larger_sibling_type_warns(python_subprocess):
    out, _ = run_scenario(python_subprocess, LARGER_BODY)
    text = (TRAJ + ".NativizedBaseTrajData size changed, may indicate binary incompatibility. "
            f"Expected {out['data']} from C header, got {out['data'] + 8} from PyObject")
    assert out["result"] is None
    assert out["warnings"] == [["RuntimeWarning", text]]


def test_larger_sibling_type_fails_when_warnings_are_errors(python_subprocess):
    out, _ = run_scenario(python_subprocess, LARGER_BODY,
                          env={"PYTHONWARNINGS": "error::RuntimeWarning"})
    result = out["result"]
    assert result["type"] == "RuntimeWarning"
    assert result["msg"] == (TRAJ + ".NativizedBaseTrajData size changed, may indicate binary "
                             f"incompatibility. Expected {out['data']} from C header, got "
                             f"{out['data'] + 8} from PyObject")
    assert result["entries"] == init_entry(LINE.load)


# ---- Version check ---------------------------------------------------------------------------

def _cmake():
    here = os.path.join(os.path.dirname(sys.executable), "cmake")
    return here if os.path.exists(here) else shutil.which("cmake")


# The minor version a test build of bind claims: another one than the
# running interpreter's.
CLAIMED_MINOR = sys.version_info.minor + 1


@pytest.fixture(scope="module")
def bind_claiming_other(tmp_path_factory):
    """A copy of the package whose bind was built claiming another Python
    minor version than the running one."""
    cmake = _cmake()
    if cmake is None:
        pytest.skip("cmake is not available")
    root = tmp_path_factory.mktemp("bind_other")
    build = root / "build"
    configure = [cmake, "-S", REPO_ROOT, "-B", str(build), f"-DPython_EXECUTABLE={sys.executable}",
                 f"-DTRELIX_COMPILED_PY_MINOR={CLAIMED_MINOR}", "-DCMAKE_BUILD_TYPE=Release"]
    ninja = os.path.join(os.path.dirname(sys.executable), "ninja")
    if os.path.exists(ninja):
        configure += ["-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={ninja}"]
    for command in (configure, [cmake, "--build", str(build), "--target", "bind"]):
        proc = subprocess.run(command, capture_output=True, text=True, timeout=900)
        assert proc.returncode == 0, proc.stdout + proc.stderr
    (built,) = [p for p in build.iterdir() if p.name.startswith("bind.") and p.suffix == ".so"]
    package = root / "site" / "py_orbitalquarry_exts"
    package.mkdir(parents=True)
    shutil.copy(os.path.join(REPO_ROOT, "python", "py_orbitalquarry_exts", "__init__.py"), package)
    shutil.copy(built, package / built.name)
    traj_data = importlib.util.find_spec("py_orbitalquarry_exts.traj_data").origin
    shutil.copy(traj_data, package / os.path.basename(traj_data))
    return str(root / "site")


VERSION_BODY = """
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = load()
    bind = sys.modules.get(BIND)
    report({"result": result, "origin": getattr(bind, "__file__", None),
            "capi": len(bind.__pyx_capi__) if bind else None,
            "warnings": [[w.category.__name__, str(w.message)] for w in caught]})
"""

VERSION_TEXT = (f"compile time Python version 3.{CLAIMED_MINOR} of module "
                f"'py_orbitalquarry_exts.bind' does not match runtime version "
                f"3.{sys.version_info.minor}")


@pytest.mark.slow
def test_version_mismatch_warns(python_subprocess, bind_claiming_other):
    out, _ = run_scenario(python_subprocess, VERSION_BODY,
                          env={"PYTHONPATH": bind_claiming_other})
    assert out["origin"].startswith(bind_claiming_other)  # the copy claiming another version was loaded
    assert out["result"] is None and out["capi"] == 12
    assert out["warnings"] == [["RuntimeWarning", VERSION_TEXT]]


@pytest.mark.slow
def test_version_mismatch_fails_when_warnings_are_errors(python_subprocess, bind_claiming_other):
    body = VERSION_BODY.replace('warnings.simplefilter("always")',
                                'warnings.simplefilter("error", RuntimeWarning)')
    out, _ = run_scenario(python_subprocess, body, env={"PYTHONPATH": bind_claiming_other})
    assert out["result"]["type"] == "RuntimeWarning"
    assert out["result"]["msg"] == VERSION_TEXT
    assert out["result"]["entries"] == []  # the version check adds no traceback entry
    assert out["result"]["in_sys_modules"] is False


def test_matching_version_does_not_warn(python_subprocess):
    out, _ = run_scenario(python_subprocess, VERSION_BODY)
    assert out["result"] is None and out["warnings"] == []
