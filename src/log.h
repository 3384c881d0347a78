// Levelled, coloured log lines of the core on standard error.
//
// The minimum level is read once from TRELIX_LOG_LEVEL on the first log
// call; below it a call costs one comparison. Defined inline so that the
// whole library shares one minimum level.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

namespace trelix {

enum TRELIX_LogLevel : int {
    NOTSET = 0,
    DEBUG = 10,
    INFO = 20,
    WARNING = 30,
    ERROR = 40,
    CRITICAL = 50,
};

inline int get_min_level() {
    // Guarded initialisation: concurrent first calls read the environment once.
    static int level = [] {
        const char* text = std::getenv("TRELIX_LOG_LEVEL");
        if (text == nullptr) {
            return 50;
        }
        try {
            int value = std::stoi(text);
            return value < 0 ? 0 : value;
        } catch (const std::exception&) {
            return 50;
        }
    }();
    return level;
}

inline void log_impl_v(TRELIX_LogLevel level, const char* file, int line,
                       const char* function, const char* format, va_list args) {
    va_list measure_args;
    va_copy(measure_args, args);
    int length = std::vsnprintf(nullptr, 0, format, measure_args);
    va_end(measure_args);
    if (length < 0) {
        std::cerr << "Log formatting error.\n";
        return;
    }
    std::string message(static_cast<std::size_t>(length), '\0');
    std::vsnprintf(&message[0], message.size() + 1, format, args);

    const char* colour = "\x1b[0m";
    const char* name = "NOTSET";
    switch (static_cast<int>(level)) {
        case DEBUG: colour = "\x1b[34m"; name = "DEBUG"; break;
        case INFO: colour = "\x1b[36m"; name = "INFO"; break;
        case WARNING: colour = "\x1b[33m"; name = "WARNING"; break;
        case ERROR: colour = "\x1b[31m"; name = "ERROR"; break;
        case CRITICAL: colour = "\x1b[1;35m"; name = "CRITICAL"; break;
        default: break;
    }
    std::cerr << colour << name << "\x1b[0m" << ": " << file << ":" << line
              << " in " << function << ": " << message << "\n";
    std::cerr.flush();
}

inline void log(TRELIX_LogLevel level, const char* file, int line,
                const char* function, const char* format, ...) {
    if (static_cast<int>(level) < get_min_level()) {
        return;
    }
    va_list args;
    va_start(args, format);
    log_impl_v(level, file, line, function, format, args);
    va_end(args);
}

}  // namespace trelix
