// Wrappers of the twelve C-API functions, called through the table as an
// engine calls them. For each function `name(arg[, opt])` returns the
// result's view or raises the function's exception, and `name_ex(...)`
// returns (view, exception or None) so that a test sees the failure result
// as well as the error. `opt` is the shot reader's optional-arguments
// record: None (a null pointer) or (count, engine_param).
#include <cctype>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "capi_call.h"
#include "pyref.h"
#include "testmod.h"

namespace {

using trelix::PyRef;
using testmod::Outcome;

// Calls the function in `Member` of the table with the arguments in `args`.
template <auto Member>
bool call_with(PyObject* args, Outcome& out) {
    PyObject* arg = nullptr;
    PyObject* opt = nullptr;
    if (!PyArg_ParseTuple(args, "O|O", &arg, &opt)) {
        return false;
    }
    testmod::Call call;
    const auto function = testmod::api.*Member;
    if (!testmod::prepare_for(function, arg, opt, call)) {
        return false;
    }
    out = testmod::outcome(testmod::invoke(function, call));
    return true;
}

template <auto Member>
PyObject* view_or_raise(PyObject*, PyObject* args) {
    Outcome out;
    return call_with<Member>(args, out) ? testmod::view_or_raise(std::move(out)) : nullptr;
}

template <auto Member>
PyObject* view_and_exception(PyObject*, PyObject* args) {
    Outcome out;
    return call_with<Member>(args, out) ? testmod::view_and_exception(std::move(out)) : nullptr;
}

// A one-item tuple whose size field claims `claimed` items, so that the
// reservation step sees an impossible length without any memory behind it.
// The reader fails before it touches an item; the true size is restored
// before the tuple is released.
PyObject* wind_sock_from_sized_tuple_ex(PyObject*, PyObject* args) {
    Py_ssize_t claimed;
    if (!PyArg_ParseTuple(args, "n", &claimed)) {
        return nullptr;
    }
    PyRef tuple(PyTuple_New(1));
    if (!tuple) {
        return nullptr;
    }
    PyTuple_SET_ITEM(tuple.get(), 0, Py_NewRef(Py_None));
    Py_SET_SIZE(reinterpret_cast<PyVarObject*>(tuple.get()), claimed);
    const trelix::TRELIX_WindSock ws =
        testmod::api.TRELIX_WindSock_from_pytuple(tuple.get());
    Py_SET_SIZE(reinterpret_cast<PyVarObject*>(tuple.get()), 1);
    return testmod::view_and_exception(testmod::outcome(ws));
}

// Largest element count a vector of winds accepts, for the reservation test.
PyObject* wind_vector_max_size(PyObject*, PyObject*) {
    return PyLong_FromSize_t(std::vector<trelix::TRELIX_Wind>().max_size());
}

// The wrapper name of a C-API key: the key without its leading underscore
// or `TRELIX_`, in snake case ("TRELIX_WindSock_from_pytuple" ->
// "wind_sock_from_pytuple"). The names live as long as the module.
const char* wrapper_name(const char* key, const char* suffix) {
    static std::deque<std::string> names;
    std::string name;
    std::string rest(key[0] == '_' ? key + 1 : key);
    if (rest.compare(0, 7, "TRELIX_") == 0) {
        rest.erase(0, 7);
    }
    for (const char c : rest) {
        if (std::isupper(static_cast<unsigned char>(c))) {
            if (!name.empty()) {
                name += '_';
            }
            name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        } else {
            name += c;
        }
    }
    names.push_back(name + suffix);
    return names.back().c_str();
}

#define TESTMOD_CAPI_WRAPPER(name, type, result, params, signature)                \
    {wrapper_name(#name, ""), view_or_raise<&trelix::TRELIX_CApi::name>, METH_VARARGS, \
     #name "(arg[, opt]) through the C-API table: the result's view."},             \
    {wrapper_name(#name, "_ex"), view_and_exception<&trelix::TRELIX_CApi::name>,    \
     METH_VARARGS,                                                                  \
     "(" #name "(arg[, opt])'s view, exception or None) through the C-API table."},

testmod::Register reg{{
    TRELIX_CAPI_FUNCTIONS(TESTMOD_CAPI_WRAPPER)
    {"wind_sock_from_sized_tuple_ex", wind_sock_from_sized_tuple_ex, METH_VARARGS,
     "Wind reader on a tuple whose size field claims n items (reservation only)."},
    {"wind_vector_max_size", wind_vector_max_size, METH_NOARGS,
     "max_size() of the wind vector."},
}};

#undef TESTMOD_CAPI_WRAPPER

}  // namespace
