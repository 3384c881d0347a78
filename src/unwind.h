// Telling a thread's forced unwind from a C++ exception in `catch (...)`.
//
// pthread_exit (which the host calls to end a daemon thread that asks for
// the interpreter lock back during finalization) and pthread_cancel unwind
// the thread's C++ frames with an exception that is not a C++ object. A
// `catch (...)` that catches it must rethrow it, or the runtime aborts the
// process ("exception not rethrown"). Catching it by its own type
// (abi::__forced_unwind&) would bind a reference to no object, and
// abi::__cxa_current_exception_type() reads a type the unwind does not
// have; std::current_exception() gives no pointer for an exception that is
// not a C++ object, which is the one reliable sign.
#pragma once

#include <exception>

namespace trelix {

// Inside a `catch (...)` handler: true when what was caught is a forced
// unwind (or any other exception that is not a C++ object, which cannot be
// translated either) and must be rethrown with `throw;`.
inline bool caught_forced_unwind() { return !std::current_exception(); }

}  // namespace trelix
