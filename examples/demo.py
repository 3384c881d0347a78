"""Prints the C-API table that py_orbitalquarry_exts.bind publishes."""

import ctypes

import py_orbitalquarry_exts.bind as bind

_get_name = ctypes.pythonapi.PyCapsule_GetName
_get_name.restype = ctypes.c_char_p
_get_name.argtypes = [ctypes.py_object]


def main():
    print("py_orbitalquarry_exts.bind.__pyx_capi__:")
    for key, capsule in bind.__pyx_capi__.items():
        print(f"  {key:32s} {_get_name(capsule).decode()}")


if __name__ == "__main__":
    main()
