// Owner of one strong Python reference.
//
// Holding every reference in a PyRef means a failure path only has to
// return: the destructor releases whatever is held, in reverse order of
// acquisition. Requires the interpreter lock wherever it is destroyed, with
// one exception, below.
#pragma once

#include <Python.h>

namespace trelix {

// Whether the interpreter is being finalized: one load of the runtime's
// state, cheaper than asking for this thread's state (which a shared
// libpython keeps in dynamic thread-local storage).
inline bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// Whether this thread has a thread state of its own attached, which in a
// build with the interpreter lock means that it holds the lock.
inline bool thread_holds_interpreter() {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked() != nullptr;
#else
    return _PyThreadState_UncheckedGet() != nullptr;
#endif
}

class PyRef {
public:
    PyRef() = default;
    // Takes over a new reference (may be null).
    explicit PyRef(PyObject* owned) : obj_(owned) {}
    // Makes a new reference to a borrowed object.
    static PyRef borrow(PyObject* borrowed) {
        Py_XINCREF(borrowed);
        return PyRef(borrowed);
    }

    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    PyRef(PyRef&& other) noexcept : obj_(other.obj_) { other.obj_ = nullptr; }
    PyRef& operator=(PyRef&& other) noexcept {
        if (this != &other) {
            PyObject* old = obj_;
            obj_ = other.obj_;
            other.obj_ = nullptr;
            Py_XDECREF(old);
        }
        return *this;
    }
    // A thread that asks for the lock back while the interpreter is being
    // finalized is ended by the host with pthread_exit, which unwinds this
    // thread's C++ frames with no thread state: the references they hold
    // are let go uncounted then (the process is ending), since touching a
    // count without the lock races with the finalization. The thread state
    // is looked at only once finalization has begun.
    ~PyRef() {
        if (obj_ != nullptr && (!interpreter_finalizing() || thread_holds_interpreter())) {
            Py_DECREF(obj_);
        }
    }

    PyObject* get() const { return obj_; }
    explicit operator bool() const { return obj_ != nullptr; }

    // Hands the reference on to the caller.
    PyObject* release() {
        PyObject* out = obj_;
        obj_ = nullptr;
        return out;
    }
    // Drops the held reference; the pointer is cleared before the release so
    // that code run by a destructor never sees a dangling owner.
    void reset(PyObject* owned = nullptr) {
        PyObject* old = obj_;
        obj_ = owned;
        Py_XDECREF(old);
    }

private:
    PyObject* obj_ = nullptr;
};

}  // namespace trelix
