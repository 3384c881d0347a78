"""The core's log lines: minimum level from TRELIX_LOG_LEVEL, format, filtering.

Each case runs in a fresh interpreter: the minimum level is fixed for the
life of a process on the first log call.
"""

import pytest

ESC = "\x1b"
LEVELS = [0, 5, 10, 20, 30, 35, 40, 50, 55]
NAMES = {
    10: (ESC + "[34m", "DEBUG"),
    20: (ESC + "[36m", "INFO"),
    30: (ESC + "[33m", "WARNING"),
    40: (ESC + "[31m", "ERROR"),
    50: (ESC + "[1;35m", "CRITICAL"),
}


def expected_line(level, file, line, function, message):
    colour, name = NAMES.get(level, (ESC + "[0m", "NOTSET"))
    return f"{colour}{name}{ESC}[0m: {file}:{line} in {function}: {message}\n"


def run(python_subprocess, body, level=None):
    """Runs `body` with TRELIX_LOG_LEVEL set to `level` (None: unset)."""
    prologue = "import os\n"
    if level is None:
        prologue += "os.environ.pop('TRELIX_LOG_LEVEL', None)\n"
    else:
        prologue += f"os.environ['TRELIX_LOG_LEVEL'] = {level!r}\n"
    proc = python_subprocess(prologue + "import _trelix_test as tm\n" + body)
    assert proc.returncode == 0, proc.stderr
    return proc.stderr


ALL_LEVELS = "".join(f"tm.log({lv}, 'lvl.cpp', {lv}, 'caller', 'level %d', {lv})\n" for lv in LEVELS)


@pytest.mark.parametrize(
    "setting, minimum",
    [
        (None, 50),
        ("30", 30),
        (" 40abc", 40),
        ("+20", 20),
        ("abc", 50),
        ("", 50),
        ("100000000000", 50),
        ("-100000000000", 50),
        ("-5", 0),
        ("0", 0),
        ("60", 60),
    ],
)
def test_minimum_level(python_subprocess, setting, minimum):
    stderr = run(python_subprocess, ALL_LEVELS, setting)
    expected = "".join(
        expected_line(lv, "lvl.cpp", lv, "caller", f"level {lv}") for lv in LEVELS if lv >= minimum
    )
    assert stderr == expected


def test_line_format_exact_for_every_level(python_subprocess):
    stderr = run(
        python_subprocess,
        "for lv in (0, 10, 20, 30, 35, 40, 50):\n"
        "    tm.log(lv, '/some/dir/file name.cpp', 1234, 'fn_name', 'value=%.3f!', 2.5)\n",
        "0",
    )
    expected = "".join(
        expected_line(lv, "/some/dir/file name.cpp", 1234, "fn_name", "value=2.500!")
        for lv in (0, 10, 20, 30, 35, 40, 50)
    )
    assert stderr == expected
    # spelled out once, byte by byte
    assert stderr.splitlines(keepends=True)[4] == (
        "\x1b[0mNOTSET\x1b[0m: /some/dir/file name.cpp:1234 in fn_name: value=2.500!\n"
    )
    assert stderr.splitlines(keepends=True)[6] == (
        "\x1b[1;35mCRITICAL\x1b[0m: /some/dir/file name.cpp:1234 in fn_name: value=2.500!\n"
    )


def test_level_read_on_first_call_and_fixed_after(python_subprocess):
    # The variable is read on the first log call, not at load, and a later
    # change has no effect.
    body = (
        "os.environ['TRELIX_LOG_LEVEL'] = '30'\n"
        "tm.log(30, 'a.cpp', 1, 'f', 'first')\n"
        "os.environ['TRELIX_LOG_LEVEL'] = '60'\n"
        "tm.log(40, 'a.cpp', 2, 'f', 'second')\n"
        "os.environ['TRELIX_LOG_LEVEL'] = '0'\n"
        "tm.log(20, 'a.cpp', 3, 'f', 'third')\n"
    )
    stderr = run(python_subprocess, body, None)
    assert stderr == expected_line(30, "a.cpp", 1, "f", "first") + expected_line(40, "a.cpp", 2, "f", "second")


def test_level_shared_with_the_core_own_calls(python_subprocess):
    # The core's first warning fixes the level for the exported log and for
    # the inline copy of a module that includes the logging header.
    body = (
        "tm.atmo_at((15.0, 0.0, 1013.25, 1116.0, 1.0, -90.0), [40000.0])\n"
        "os.environ['TRELIX_LOG_LEVEL'] = '50'\n"
        "tm.log(30, 'b.cpp', 9, 'g', 'after')\n"
        "tm.log_inline(30, 'c.cpp', 10, 'h', 'inline')\n"
    )
    stderr = run(python_subprocess, body, "30")
    lines = stderr.splitlines(keepends=True)
    assert len(lines) == 3
    assert "Density request for altitude above troposphere." in lines[0]
    assert lines[1] == expected_line(30, "b.cpp", 9, "g", "after")
    assert lines[2] == expected_line(30, "c.cpp", 10, "h", "inline")


def test_long_message_written_whole(python_subprocess):
    body = (
        "text = ''.join(chr(65 + i % 26) for i in range(20000))\n"
        "tm.log(50, 'big.cpp', 1, 'f', '<%s>', text)\n"
        "tm.log_impl_v(10, 'big.cpp', 2, 'f', text)\n"
    )
    stderr = run(python_subprocess, body, None)
    text = "".join(chr(65 + i % 26) for i in range(20000))
    assert stderr == expected_line(50, "big.cpp", 1, "f", f"<{text}>") + expected_line(10, "big.cpp", 2, "f", text)


def test_message_formatting(python_subprocess):
    body = (
        "tm.log(40, 'x.cpp', 1, 'f', 'int %05d', -42)\n"
        "tm.log(40, 'x.cpp', 2, 'f', 'pct %% %s', 'txt')\n"
        "tm.log(40, 'x.cpp', 3, 'f', '')\n"
        "tm.log(40, 'x.cpp', 4, 'f', 'deg %.2f °C', -273.15)\n"
    )
    stderr = run(python_subprocess, body, "40")
    assert stderr == (
        expected_line(40, "x.cpp", 1, "f", "int -0042")
        + expected_line(40, "x.cpp", 2, "f", "pct % txt")
        + expected_line(40, "x.cpp", 3, "f", "")
        + expected_line(40, "x.cpp", 4, "f", "deg -273.15 °C")
    )


def test_formatting_error_writes_only_the_fixed_text(python_subprocess):
    # %lc of an invalid wide character makes the formatter fail.
    body = (
        "tm.log(50, 'e.cpp', 1, 'f', 'bad %lc', -1)\n"
        "tm.log(50, 'e.cpp', 2, 'f', 'good')\n"
        "tm.log_impl_v(20, 'e.cpp', 3, 'f', '%lc', -1)\n"
    )
    stderr = run(python_subprocess, body, None)
    assert stderr == (
        "Log formatting error.\n" + expected_line(50, "e.cpp", 2, "f", "good") + "Log formatting error.\n"
    )


def test_log_impl_v_is_unfiltered(python_subprocess):
    stderr = run(python_subprocess, "tm.log_impl_v(10, 'u.cpp', 5, 'h', 'shown %d', 1)\n", "60")
    assert stderr == expected_line(10, "u.cpp", 5, "h", "shown 1")


@pytest.mark.parametrize("state", ["plain", "hex", "width", "showpos"])
def test_line_independent_of_the_stream_format_state(python_subprocess, state):
    # Another part of the process may leave std::cerr in hex, with a width
    # and fill, or with showpos: each line still comes out exact, in one
    # write, and the stream's state is left as it was found.
    proc = python_subprocess(
        "import _trelix_test as tm\n"
        "calls = [lambda: tm.log(50, 'f.cpp', 255, 'fn', 'msg %d', 42),\n"
        "         lambda: tm.log_inline(50, 'g.cpp', 4096, 'gn', 'text'),\n"
        "         lambda: tm.log_impl_v(30, 'h.cpp', 10, 'hn', 'bad %lc', -1)]\n"
        f"print(repr([tm.cerr_capture(call, {state!r}) for call in calls]))\n")
    assert proc.returncode == 0, proc.stderr
    assert eval(proc.stdout) == [
        (expected_line(50, "f.cpp", 255, "fn", "msg 42"), 1, True),
        (expected_line(50, "g.cpp", 4096, "gn", "text"), 1, True),
        ("Log formatting error.\n", 1, True),
    ]
