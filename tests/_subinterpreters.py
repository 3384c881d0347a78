"""Legacy subinterpreters (sharing single-phase modules with the main one)
on CPython 3.12 (_xxsubinterpreters) and 3.13 (_interpreters), which differ
in name, in how they are configured and in how a failure comes back."""

try:
    import _xxsubinterpreters as _interp

    def new_interpreter():
        return _interp.create(isolated=False)

    def run_in(sid, code):
        """None, or "Type: message" of the exception the code raised."""
        try:
            _interp.run_string(sid, code)
        except _interp.RunFailedError as exc:  # "<class 'T'>: message"
            text = str(exc)
            if text.startswith("<class '"):
                name, _, message = text[len("<class '"):].partition("'>: ")
                return f"{name}: {message}"
            return text
        return None
except ModuleNotFoundError:
    import _interpreters as _interp

    def new_interpreter():
        return _interp.create("legacy")

    def run_in(sid, code):
        failure = _interp.run_string(sid, code)
        return None if failure is None else f"{failure.type.__name__}: {failure.msg}"
