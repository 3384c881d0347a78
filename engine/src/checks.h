// The input checks: every number a flight depends on, checked by one rule
// before any integration. The readers hand on whatever numbers the Python
// objects hold, and a NaN or an impossible value (a negative BC, a pressure
// of 0) would fly and come back as rows of nonsense.
//
// Plain native code: no Python object, safe without the interpreter lock,
// so that a batch's variation, applied on a worker thread, is checked by
// the same rule with the same message as a single shot.
#pragma once

#include <string>

#include "state.h"

namespace engine {

enum class Need { FINITE, POSITIVE, NOT_NEGATIVE, NOT_NAN, ABOVE_ABSOLUTE_ZERO, BELOW_VERTICAL };

// One input: where its value comes from, as the user wrote it, what it
// needs, and the unit appended to the value in the message.
struct Rule {
    const char* name;
    Need need;
    const char* unit;
};

// The rules of the values a variation of a batch may change.
extern const Rule kMuzzleVelocityRule;
extern const Rule kBcRule;
extern const Rule kBarrelElevationRule;

// True when `value` meets `rule`; else false with `error` set to
// "<name> must be <need>, got <value> <unit>".
bool check(const Rule& rule, double value, std::string& error);

// The config's numbers (check_shot checks them first).
bool check_config(const trelix::TRELIX_Config& config, std::string& error);

// Every input of a shot, causes before consequences. False with `error`
// set for the first that fails its rule.
bool check_shot(const Shot& shot, std::string& error);

}  // namespace engine
