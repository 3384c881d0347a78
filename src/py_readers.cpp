// Core readers of Python objects: drag table, config, atmosphere.
#include "py_readers.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include "pyref.h"

namespace trelix {

namespace {

// Monotone cubic Hermite slopes t[0..m] of m segments of widths h and
// secants s: harmonic mean of the neighbouring secants inside, a three-point
// estimate limited to keep the shape at both ends.
void pchip_slopes(const double* h, const double* s, std::size_t m, double* t) {
    if (m == 1) {
        t[0] = s[0];
        t[1] = s[0];
        return;
    }
    for (std::size_t k = 1; k < m; ++k) {
        if (s[k - 1] == 0 || s[k] == 0 || s[k] * s[k - 1] < 0) {
            t[k] = 0;
        } else {
            const double w1 = 2 * h[k] + h[k - 1];
            const double w2 = 2 * h[k - 1] + h[k];
            t[k] = (w1 + w2) / (w1 / s[k - 1] + w2 / s[k]);
        }
    }

    double first = ((2 * h[0] + h[1]) * s[0] - h[0] * s[1]) / (h[0] + h[1]);
    if (first * s[0] <= 0) {
        first = 0;
    } else if (s[0] * s[1] < 0 && std::fabs(first) > 3 * std::fabs(s[0])) {
        first = 3 * s[0];
    }
    t[0] = first;

    double last = ((2 * h[m - 1] + h[m - 2]) * s[m - 1] - h[m - 1] * s[m - 2]) /
                  (h[m - 1] + h[m - 2]);
    if (s[m - 1] * last <= 0) {
        last = 0;
    } else if (s[m - 1] * s[m - 2] < 0 &&
               std::fabs(last) > 3 * std::fabs(s[m - 1])) {
        last = 3 * s[m - 1];
    }
    t[m] = last;
}

// New reference to list[i], or null when a getter or a conversion run for an
// earlier item has shrunk the list below i + 1.
inline PyRef list_item(PyObject* list, Py_ssize_t i) {
    if (i >= PyList_GET_SIZE(list)) {
        return PyRef();
    }
    return PyRef::borrow(PyList_GET_ITEM(list, i));
}

// An attribute name made once and kept for the life of the process. An
// interned name is found by the type's attribute cache; the fresh string
// that PyObject_GetAttrString makes for every call misses that cache and
// walks the type's MRO each time.
struct AttrName {
    const char* text;
    PyObject* name = nullptr;

    // New reference to obj.<text>, or null with the error set.
    PyObject* of(PyObject* obj) {
        if (name == nullptr) {
            name = PyUnicode_InternFromString(text);
            if (name == nullptr) {
                return nullptr;
            }
        }
        return PyObject_GetAttr(obj, name);
    }
};

AttrName kMach{"Mach"};
AttrName kCD{"CD"};
AttrName kStepMultiplier{"cStepMultiplier"};
AttrName kZeroFindingAccuracy{"cZeroFindingAccuracy"};
AttrName kMinimumVelocity{"cMinimumVelocity"};
AttrName kMaximumDrop{"cMaximumDrop"};
AttrName kMaxIterations{"cMaxIterations"};
AttrName kGravityConstant{"cGravityConstant"};
AttrName kMinimumAltitude{"cMinimumAltitude"};
AttrName kT0{"_t0"};
AttrName kA0{"_a0"};
AttrName kP0{"_p0"};
AttrName kMachAtBase{"_mach"};
AttrName kDensityRatio{"density_ratio"};
AttrName kLowestTempC{"cLowestTempC"};

// Reads one attribute as a double; false with the Python error set on
// failure.
bool read_double_attr(PyObject* obj, AttrName& name, double& out) {
    PyRef value(name.of(obj));
    return value && as_double(value.get(), out);
}

}  // namespace

TRELIX_Curve TRELIX_Curve_fromPylist(PyObject* data_points) {
    // Held for the call: a getter may drop the caller's last reference.
    PyRef list_ref = PyRef::borrow(data_points);
    // Also the check that the argument is a list (the host's bad-argument
    // error otherwise), so the items can be taken directly below.
    const Py_ssize_t n = PyList_Size(data_points);
    if (n < 0) {
        return {};
    }
    if (n < 2) {
        PyErr_SetString(PyExc_ValueError,
                        "TRELIX_Curve requires at least 2 data points.");
        return {};
    }

    // The points, x then y; one allocation made before any point is read.
    const std::size_t count = static_cast<std::size_t>(n);
    std::vector<double> points(2 * count);
    double* const x = points.data();
    double* const y = x + count;
    for (Py_ssize_t i = 0; i < n; ++i) {
        // A strong reference: the `Mach` getter may remove the item from the
        // list, and `CD` must still be read from a live object. The size is
        // checked for every item: any getter or conversion may shrink it.
        PyRef item = list_item(data_points, i);
        if (!item) {
            PyErr_SetString(PyExc_IndexError,
                            "Curve generation: list item access failed.");
            return {};
        }
        PyRef mach(kMach.of(item.get()));
        if (!mach) {
            return {};
        }
        PyRef cd(kCD.of(item.get()));
        if (!cd) {
            return {};
        }
        if (!as_double(mach.get(), x[i]) || !as_double(cd.get(), y[i])) {
            return {};
        }
    }

    // The fit's work arrays: widths, secants and slopes, in one allocation.
    const std::size_t m = count - 1;
    std::vector<double> work(3 * m + 1);
    double* const h = work.data();
    double* const s = h + m;
    double* const t = s + m;
    for (std::size_t j = 0; j < m; ++j) {
        h[j] = x[j + 1] - x[j];
        s[j] = (y[j + 1] - y[j]) / h[j];
    }
    pchip_slopes(h, s, m, t);

    TRELIX_Curve curve(m);
    for (std::size_t i = 0; i < m; ++i) {
        const double v = ((y[i + 1] - y[i]) - t[i] * h[i]) / (h[i] * h[i]);
        const double w = (t[i + 1] - t[i]) / h[i];
        TRELIX_CurvePoint& segment = curve[i];
        segment.a = (w - 2 * v) / h[i];
        segment.b = 3 * v - w;
        segment.c = t[i];
        segment.d = y[i];
    }
    return curve;
}

TRELIX_MachList TRELIX_MachList_fromPylist(PyObject* data_points) {
    // Held for the call: a getter may drop the caller's last reference.
    PyRef list_ref = PyRef::borrow(data_points);
    // Also the list check, as in the curve reader.
    const Py_ssize_t n = PyList_Size(data_points);
    if (n < 0) {
        return {};
    }
    TRELIX_MachList values;
    values.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        // A strong reference, as in the curve reader: a `Mach` getter may
        // remove the item from the list, and the host's attribute lookup
        // still uses the object after the getter has returned or raised.
        PyRef item = list_item(data_points, i);
        if (!item) {
            PyErr_SetString(PyExc_IndexError,
                            "MachList: list index out of range during iteration.");
            return {};
        }
        PyRef mach(kMach.of(item.get()));
        if (!mach) {
            return {};
        }
        double value;
        const bool converted = as_double(mach.get(), value);
        mach.reset();
        if (!converted) {
            return {};
        }
        values.push_back(value);
    }
    return values;
}

TRELIX_Config TRELIX_Config_fromPyObject(PyObject* obj) {
    // Held for the call: a getter may drop the caller's last reference.
    PyRef obj_ref = PyRef::borrow(obj);
    double step, accuracy, min_velocity, max_drop, gravity, min_altitude;
    if (!read_double_attr(obj, kStepMultiplier, step) ||
        !read_double_attr(obj, kZeroFindingAccuracy, accuracy) ||
        !read_double_attr(obj, kMinimumVelocity, min_velocity) ||
        !read_double_attr(obj, kMaximumDrop, max_drop)) {
        return TRELIX_Config{};
    }
    long iterations;
    {
        PyRef value(kMaxIterations.of(obj));
        if (!value) {
            return TRELIX_Config{};
        }
        iterations = PyLong_AsLong(value.get());
        if (iterations == -1 && PyErr_Occurred()) {
            return TRELIX_Config{};
        }
        if (iterations < INT32_MIN || iterations > INT32_MAX) {
            PyErr_SetString(PyExc_OverflowError,
                            "Python int too large to convert to C int");
            return TRELIX_Config{};
        }
    }
    if (!read_double_attr(obj, kGravityConstant, gravity) ||
        !read_double_attr(obj, kMinimumAltitude, min_altitude)) {
        return TRELIX_Config{};
    }
    return TRELIX_Config(step, accuracy, min_velocity, max_drop,
                         static_cast<int>(iterations), gravity, min_altitude);
}

TRELIX_Atmosphere TRELIX_Atmosphere_fromPyObject(PyObject* obj) {
    // Held for the call: a getter may drop the caller's last reference.
    PyRef obj_ref = PyRef::borrow(obj);
    double t0, a0, p0, mach, density_ratio, lowest_temp;
    if (!read_double_attr(obj, kT0, t0) || !read_double_attr(obj, kA0, a0) ||
        !read_double_attr(obj, kP0, p0) ||
        !read_double_attr(obj, kMachAtBase, mach) ||
        !read_double_attr(obj, kDensityRatio, density_ratio) ||
        !read_double_attr(obj, kLowestTempC, lowest_temp)) {
        return TRELIX_Atmosphere{};
    }
    return TRELIX_Atmosphere(t0, a0, p0, mach, density_ratio, lowest_temp);
}

}  // namespace trelix
