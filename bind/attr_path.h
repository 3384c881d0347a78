// Attribute-path reads shared by the Coriolis, wind and shot readers.
#pragma once

#include <Python.h>

#include <cstddef>
#include <initializer_list>
#include <utility>

#include "convert.h"
#include "errors.h"
#include "pyref.h"

namespace trelix {

// New reference to root.names[0].names[1]... (the `count` names at `names`),
// or an empty PyRef with the lookup's exception set. Each link is released
// as soon as the next one is held, so a getter further down the path never
// sees a stale extra reference.
inline PyRef get_attr_path(PyObject* root, PyObject* const* names, std::size_t count) {
    PyRef current = PyRef::borrow(root);
    for (std::size_t i = 0; i < count; ++i) {
        PyRef next(PyObject_GetAttr(current.get(), names[i]));
        if (!next) {
            return PyRef();
        }
        current = std::move(next);
    }
    return current;
}

inline PyRef get_attr_path(PyObject* root, std::initializer_list<PyObject*> names) {
    return get_attr_path(root, names.begin(), names.size());
}

// Reads root.names... as a double (the module's float conversion). False
// with the exception set on failure; the value object is released either way.
inline bool read_double_path(PyObject* root, PyObject* const* names, std::size_t count,
                             double& out) {
    PyRef value = get_attr_path(root, names, count);
    return value && as_double(value.get(), out);
}

inline bool read_double_path(PyObject* root, std::initializer_list<PyObject*> names,
                             double& out) {
    return read_double_path(root, names.begin(), names.size(), out);
}

}  // namespace trelix
