// Interpolation keys and attribute names, both ways.
#include <cstring>

#include "capi.h"
#include "errors.h"
#include "pyref.h"
#include "state.h"
#include "traceback_lines.h"

namespace trelix {

namespace {

constexpr const char* kKeyToAttributeName = "py_orbitalquarry_exts.bind._key_to_attribute";
constexpr const char* kAttributeToKeyName = "py_orbitalquarry_exts.bind._attribute_to_key";

// The attribute names in key order, with the source line reported when
// comparing a str subclass against that name fails.
struct KeyName {
    PyObject* ModuleStrings::*name;
    int line;
};

constexpr KeyName kKeyNames[] = {
    {&ModuleStrings::key_time, tb_line::attribute_to_key_time},
    {&ModuleStrings::key_mach, tb_line::attribute_to_key_mach},
    {&ModuleStrings::key_pos_x, tb_line::attribute_to_key_pos_x},
    {&ModuleStrings::key_pos_y, tb_line::attribute_to_key_pos_y},
    {&ModuleStrings::key_pos_z, tb_line::attribute_to_key_pos_z},
    {&ModuleStrings::key_vel_x, tb_line::attribute_to_key_vel_x},
    {&ModuleStrings::key_vel_y, tb_line::attribute_to_key_vel_y},
    {&ModuleStrings::key_vel_z, tb_line::attribute_to_key_vel_z},
};

constexpr int kKeyCount = static_cast<int>(sizeof(kKeyNames) / sizeof(kKeyNames[0]));

// Same length and same code points. Strings are stored in their narrowest
// kind, so equal strings share the kind and the bytes; no Python code runs.
bool same_characters(PyObject* a, PyObject* b) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(a);
    if (length != PyUnicode_GET_LENGTH(b)) {
        return false;
    }
    const int kind = PyUnicode_KIND(a);
    if (kind != static_cast<int>(PyUnicode_KIND(b))) {
        return false;
    }
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                       static_cast<std::size_t>(length) * static_cast<std::size_t>(kind)) == 0;
}

// 1 equal, 0 not equal, -1 with the comparison's exception set.
int equals_candidate(PyObject* name, PyObject* candidate) {
    if (name == candidate) {
        return 1;
    }
    if (PyUnicode_CheckExact(name)) {
        return same_characters(name, candidate) ? 1 : 0;
    }
    if (name == Py_None) {
        return 0;
    }
    // A str subclass (or any other object) decides through its own __eq__.
    PyRef result(PyObject_RichCompare(name, candidate, Py_EQ));
    if (!result) {
        return -1;
    }
    return PyObject_IsTrue(result.get());
}

// The text shown between the quotes: a str's own characters (copied, so a
// subclass's __str__/__format__ never runs), "None" for None, and str() of
// anything else.
PyObject* shown_name(PyObject* name) {
    if (name == Py_None) {
        return PyUnicode_FromString("None");
    }
    if (PyUnicode_Check(name)) {
        return PyUnicode_FromKindAndData(PyUnicode_KIND(name), PyUnicode_DATA(name),
                                         PyUnicode_GET_LENGTH(name));
    }
    return PyObject_Str(name);
}

void raise_no_match(PyObject* name) {
    PyRef shown(shown_name(name));
    if (!shown) {
        return;
    }
    PyRef head(PyUnicode_Concat(S().msg_cannot_interpolate, shown.get()));
    if (!head) {
        return;
    }
    PyRef message(PyUnicode_Concat(head.get(), S().msg_quote));
    if (!message) {
        return;
    }
    raise_built(PyExc_AttributeError, message.get());
}

}  // namespace

PyObject* _key_to_attribute(TRELIX_BaseTrajData_InterpKey key) {
    if (!in_module_interpreter()) {
        add_traceback(kKeyToAttributeName, tb_line::key_to_attribute_entry);
        return nullptr;
    }
    const int value = static_cast<int>(key);
    if (value >= 0 && value < kKeyCount) {
        return Py_NewRef(S().*(kKeyNames[value].name));
    }
    PyRef message(PyUnicode_FromFormat("%U%d", S().msg_unknown_key, value));
    if (message) {
        raise_built(PyExc_ValueError, message.get());
    }
    add_traceback(kKeyToAttributeName, tb_line::key_to_attribute_unknown);
    return nullptr;
}

TRELIX_BaseTrajData_InterpKey _attribute_to_key(PyObject* name) {
    if (!in_module_interpreter()) {
        add_traceback(kAttributeToKeyName, tb_line::attribute_to_key_entry);
        return TRELIX_BaseTrajData_InterpKey::TIME;
    }
    // Held for the call: a str subclass's __eq__ may drop the caller's last
    // reference before the next comparison or the message uses it.
    PyRef name_ref = PyRef::borrow(name);
    for (int i = 0; i < kKeyCount; ++i) {
        const int equal = equals_candidate(name, S().*(kKeyNames[i].name));
        if (equal < 0) {
            add_traceback(kAttributeToKeyName, kKeyNames[i].line);
            return TRELIX_BaseTrajData_InterpKey::TIME;
        }
        if (equal > 0) {
            return static_cast<TRELIX_BaseTrajData_InterpKey>(i);
        }
    }
    raise_no_match(name);
    add_traceback(kAttributeToKeyName, tb_line::attribute_to_key_no_match);
    return TRELIX_BaseTrajData_InterpKey::TIME;
}

}  // namespace trelix
