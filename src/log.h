// Levelled, coloured log lines of the core on standard error.
//
// The minimum level is read once from TRELIX_LOG_LEVEL on the first log
// call; below it a call costs one comparison. Defined inline so that the
// whole library shares one minimum level.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
        static const char kFormattingError[] = "Log formatting error.\n";
        std::cerr.write(kFormattingError, sizeof(kFormattingError) - 1);
        return;
    }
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
    // The whole line is built in one string and written unformatted, so the
    // format state that other code left on std::cerr (base, width, fill)
    // never reaches it; the line number is made decimal by std::to_string.
    const std::size_t message_length = static_cast<std::size_t>(length);
    std::string text;
    text.reserve(std::strlen(file) + std::strlen(function) + message_length + 48);
    text.append(colour).append(name).append("\x1b[0m: ").append(file).append(":");
    text.append(std::to_string(line)).append(" in ").append(function).append(": ");
    const std::size_t head = text.size();
    text.resize(head + message_length);
    std::vsnprintf(&text[head], message_length + 1, format, args);
    text.push_back('\n');
    std::cerr.write(text.data(), static_cast<std::streamsize>(text.size()));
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
