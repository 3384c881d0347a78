// What determines a Monte Carlo run, as the digests that each part of the
// run carries, so that the merge takes only parts of one run.
//
// Each component (the shot as read, the config, ...) is serialised field by
// field into canonical bytes - its name and a NUL byte, then every double as
// its IEEE 754 bits and every count, enum and integer as an unsigned 64-bit
// integer, all little-endian, a sequence as its length then its items - and
// digested with SHA-256. The bytes never depend on the host's byte order,
// the records' padding or the process, so a part made on any machine of the
// same engine has the digests of one made here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "sampling.h"
#include "state.h"

namespace engine {

constexpr std::size_t kDigestBytes = 32;
using Digest = std::array<unsigned char, kDigestBytes>;

// The components of a run, in the order of their digests in a part.
enum RunComponent : unsigned {
    RUN_SHOT,      // the shot's records as read (drag_factor and barrel elevation included)
    RUN_CONFIG,    // the config's records
    RUN_STEPPING,  // the integration's method, step and tolerance
    RUN_SPREADS,
    RUN_TARGET,    // its shape and size (none: no target)
    RUN_CENTRE,    // target_center
    RUN_DISTANCE,
    RUN_N,
    RUN_SEED,
    kRunComponents
};
// "the shot", "the spreads", ...: the components as messages name them.
extern const char* const kRunComponentNames[kRunComponents];

// The digests of a run, component by component: kRunIdentityBytes bytes.
using RunIdentity = std::array<Digest, kRunComponents>;
constexpr std::size_t kRunIdentityBytes = kRunComponents * kDigestBytes;

RunIdentity run_identity(const Shot& shot, const Spreads& spreads, const Target& target,
                         double distance, std::size_t n, std::uint64_t seed);

// The digests of single components, for a part whose entries must agree
// with its identity.
Digest distance_digest(double distance);
Digest n_digest(std::size_t n);
Digest seed_digest(std::uint64_t seed);
Digest target_digest(const Target& target);
Digest centre_digest(const Target& target);

}  // namespace engine
