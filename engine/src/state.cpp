// The module state, the shared helpers and the mapping of native
// exceptions (state.h).
#include "state.h"

#include <cstdio>
#include <exception>
#include <new>
#include <stdexcept>

namespace engine {

trelix::TRELIX_CApi api;
PyObject* points_type = nullptr;
unsigned long main_thread_ident = 0;

const char* const kNameTexts[kNames] = {
#define ENGINE_NAME(n) #n,
    ENGINE_ROW_FIELDS(ENGINE_NAME) ENGINE_RESULT_KEYS(ENGINE_NAME)
#undef ENGINE_NAME
};
PyObject* names[kNames] = {};

std::string text(double value) {
    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), "%.6g", value);
    return buffer;
}

NativeError native_error() {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return {PyExc_MemoryError, "out of memory"};
    } catch (const std::invalid_argument& e) {
        return {PyExc_ValueError, e.what()};
    } catch (const std::domain_error& e) {
        return {PyExc_ValueError, e.what()};
    } catch (const std::exception& e) {
        return {PyExc_RuntimeError, e.what()};
    } catch (...) {
        return {PyExc_RuntimeError, "Unknown exception"};
    }
}

void raise_native() {
    const NativeError error = native_error();
    if (error.type == PyExc_MemoryError) {
        PyErr_NoMemory();
    } else {
        PyErr_SetString(error.type, error.message);
    }
}

}  // namespace engine
