// The digests of what determines a Monte Carlo run (run_identity.h).
#include "run_identity.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace engine {

// Indexed by RunComponent, so the order must follow that enum. The array's size comes from the
// enum too, and a name left out would compile and leave a null pointer at the end. These texts are
// not digested: component() gets its own tags, so rewording a message here leaves the digests as
// they are.
const char* const kRunComponentNames[kRunComponents] = {
    "the shot", "the config", "the integration's stepping", "the spreads", "the target",
    "the target centre", "the distance", "n", "the seed",
};

namespace {

// put_double copies a double's eight bytes into a 64-bit integer, which gives the same digest on
// two hosts only if both hold doubles in this format.
static_assert(std::numeric_limits<double>::is_iec559 && sizeof(double) == 8,
              "doubles are serialised as their IEEE 754 binary64 bits");

// SHA-256 (FIPS 180-4) of the bytes added, in one pass: a shot's records
// are digested as they are serialised, never held as one buffer.
struct Sha256 {
    std::uint32_t state[8] = {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                              0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};
    unsigned char block[64] = {};
    // Below 64 between calls of add(), because a full block is compressed at once. finish() relies
    // on this to have room for its first padding byte.
    std::size_t used = 0;       // bytes waiting in `block`
    std::uint64_t length = 0;   // bytes added in all

    // Splits the input wherever the block fills: with 60 bytes waiting, 10 more go in as 4, a
    // compress(), then 6 at the start of the block. How the bytes are divided among calls
    // therefore does not change the digest.
    void add(const unsigned char* data, std::size_t size) {
        length += size;
        while (size > 0) {
            const std::size_t take = std::min(size, sizeof(block) - used);
            std::memcpy(block + used, data, take);
            used += take;
            data += take;
            size -= take;
            if (used == sizeof(block)) {
                compress();
                used = 0;
            }
        }
    }

    // Pads through add() itself, which changes the state, so an object gives one digest and takes
    // no more data afterwards. For n_digest, 2 name bytes and 8 value bytes make 10; the 0x80 byte
    // and 45 zeros bring them to 56, and the 8 length bytes complete a single block.
    Digest finish() {
        // Taken before the padding, since add() counts padding bytes in `length` as well.
        const std::uint64_t bits = length * 8;
        const unsigned char one = 0x80;
        add(&one, 1);
        const unsigned char zero = 0;
        // With more than 56 bytes waiting, the zeros run through the end of this block, add()
        // compresses it, and they go on to 56 in the next one.
        while (used != 56) {
            add(&zero, 1);
        }
        unsigned char tail[8];
        for (int i = 0; i < 8; ++i) {
            tail[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));  // big-endian
        }
        // These 8 bytes fill the block to 64, so add() runs the last compress() and `state` is
        // final when it is read below.
        add(tail, 8);
        Digest digest;
        for (int i = 0; i < 32; ++i) {
            digest[i] = static_cast<unsigned char>(state[i / 4] >> (24 - 8 * (i % 4)));
        }
        return digest;
    }

    // `by` must lie in 1 to 31, as a shift by 32 would be undefined; the calls below pass 2 to 25.
    static std::uint32_t rotate(std::uint32_t x, int by) { return (x >> by) | (x << (32 - by)); }

    void compress() {
        static const std::uint32_t k[64] = {
            0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u,
            0x923f82a4u, 0xab1c5ed5u, 0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u,
            0x72be5d74u, 0x80deb1feu, 0x9bdc06a7u, 0xc19bf174u, 0xe49b69c1u, 0xefbe4786u,
            0x0fc19dc6u, 0x240ca1ccu, 0x2de92c6fu, 0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau,
            0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u, 0xc6e00bf3u, 0xd5a79147u,
            0x06ca6351u, 0x14292967u, 0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu, 0x53380d13u,
            0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u, 0xa2bfe8a1u, 0xa81a664bu,
            0xc24b8b70u, 0xc76c51a3u, 0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u,
            0x19a4c116u, 0x1e376c08u, 0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au,
            0x5b9cca4fu, 0x682e6ff3u, 0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u,
            0x90befffau, 0xa4506cebu, 0xbef9a3f7u, 0xc67178f2u};
        std::uint32_t w[64];
        for (int i = 0; i < 16; ++i) {
            // Widened before the shift: a plain unsigned char would be promoted to int, and a byte
            // of 0x80 or more would reach its sign bit.
            w[i] = static_cast<std::uint32_t>(block[4 * i]) << 24 |
                   static_cast<std::uint32_t>(block[4 * i + 1]) << 16 |
                   static_cast<std::uint32_t>(block[4 * i + 2]) << 8 |
                   static_cast<std::uint32_t>(block[4 * i + 3]);
        }
        // Each word needs only earlier ones, so the loop must run upwards: w[16] comes from w[0],
        // w[1], w[9] and w[14].
        for (int i = 16; i < 64; ++i) {
            const std::uint32_t a = w[i - 15], b = w[i - 2];
            const std::uint32_t s0 = rotate(a, 7) ^ rotate(a, 18) ^ (a >> 3);
            const std::uint32_t s1 = rotate(b, 17) ^ rotate(b, 19) ^ (b >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int i = 0; i < 64; ++i) {
            const std::uint32_t s1 = rotate(e, 6) ^ rotate(e, 11) ^ rotate(e, 25);
            const std::uint32_t choice = (e & f) ^ (~e & g);
            const std::uint32_t t1 = h + s1 + choice + k[i] + w[i];
            const std::uint32_t s0 = rotate(a, 2) ^ rotate(a, 13) ^ rotate(a, 22);
            const std::uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
            const std::uint32_t t2 = s0 + majority;
            // The order matters: each variable takes its neighbour's old value before that
            // neighbour is overwritten, and t1 and t2 were computed from the old values of all
            // eight.
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
};

// ---- Canonical bytes ---------------------------------------------------------------

void put_u64(Sha256& out, std::uint64_t value) {
    unsigned char bytes[8];
    for (int i = 0; i < 8; ++i) {
        bytes[i] = static_cast<unsigned char>(value >> (8 * i));  // little-endian
    }
    out.add(bytes, sizeof(bytes));
}

void put_double(Sha256& out, double value) {
    std::uint64_t bits = 0;
    // Copies the bits instead of converting the value, so 0.0 and -0.0 count as different, as do
    // doubles that differ in the last bit only.
    std::memcpy(&bits, &value, sizeof(bits));
    put_u64(out, bits);
}

// A signed integer as the 64-bit two's complement of its value.
void put_int(Sha256& out, long long value) { put_u64(out, static_cast<std::uint64_t>(value)); }

// A component's bytes start with its name and a NUL byte, so that no two
// components (nor two versions of one, renamed) share their bytes.
Sha256 component(const char* name) {
    Sha256 out;
    // The NUL is counted in, which separates "target" from "target centre", whose first six bytes
    // are the same.
    out.add(reinterpret_cast<const unsigned char*>(name), std::strlen(name) + 1);
    return out;
}

void put_vector(Sha256& out, const trelix::TRELIX_V3dT& v) {
    put_double(out, v.x);
    put_double(out, v.y);
    put_double(out, v.z);
}

Digest shot_digest(const trelix::TRELIX_ShotProps& p) {
    Sha256 out = component("shot");
    for (double value : {p.bc, p.look_angle, p.twist, p.length, p.diameter, p.weight,
                         p.barrel_elevation, p.barrel_azimuth, p.sight_height, p.cant_cosine,
                         p.cant_sine, p.altitude, p.engine_param, p.muzzle_velocity,
                         p.stability_coefficient}) {
        put_double(out, value);
    }
    // The length goes in ahead of the items so that neighbouring sequences cannot run together:
    // one segment with no Mach numbers and no segment with four Mach numbers would otherwise both
    // be just four doubles.
    put_u64(out, p.curve.size());
    for (const trelix::TRELIX_CurvePoint& segment : p.curve) {
        for (double value : {segment.a, segment.b, segment.c, segment.d}) {
            put_double(out, value);
        }
    }
    put_u64(out, p.mach_list.size());
    for (double mach : p.mach_list) {
        put_double(out, mach);
    }
    const trelix::TRELIX_Atmosphere& a = p.atmo;
    for (double value : {a._t0, a._a0, a._p0, a._mach, a.density_ratio, a.cLowestTempC}) {
        put_double(out, value);
    }
    const trelix::TRELIX_Coriolis& c = p.coriolis;
    for (double value : {c.sin_lat, c.cos_lat, c.sin_az, c.cos_az, c.range_east, c.range_north,
                         c.cross_east, c.cross_north}) {
        put_double(out, value);
    }
    put_int(out, c.flat_fire_only);
    put_double(out, c.muzzle_velocity_fps);
    const trelix::TRELIX_WindSock& sock = p.wind_sock;
    put_u64(out, sock.winds.size());
    for (const trelix::TRELIX_Wind& w : sock.winds) {
        for (double value : {w.velocity, w.direction_from, w.until_distance, w.MAX_DISTANCE_FEET}) {
            put_double(out, value);
        }
    }
    // These fields are digested as they stand in the record, so shots with equal winds but
    // different values here have different digests.
    put_u64(out, sock.current);
    put_double(out, sock.next_range);
    put_vector(out, sock.last_vector_cache);
    // Going through 32 unsigned bits keeps a set top bit from being extended into the upper half,
    // unlike put_int, where -1 becomes eight 0xFF bytes.
    put_u64(out, static_cast<std::uint32_t>(p.traj_flags));
    return out.finish();
}

Digest config_digest(const trelix::TRELIX_Config& c) {
    Sha256 out = component("config");
    for (double value : {c.cStepMultiplier, c.cZeroFindingAccuracy, c.cMinimumVelocity,
                         c.cMaximumDrop}) {
        put_double(out, value);
    }
    put_int(out, c.cMaxIterations);
    put_double(out, c.cGravityConstant);
    put_double(out, c.cMinimumAltitude);
    return out.finish();
}

Digest stepping_digest(const Stepping& s) {
    Sha256 out = component("stepping");
    // Numbered here rather than cast from the enum, so reordering Method leaves the digests alone.
    // Anything but ADAPTIVE gives 1, so a further method needs its own number.
    put_u64(out, s.method == Method::ADAPTIVE ? 0 : 1);
    put_double(out, s.time_step);
    put_double(out, s.tolerance);
    return out.finish();
}

Digest spreads_digest(const Spreads& s) {
    Sha256 out = component("spreads");
    for (double value : {s.muzzle_velocity, s.bc, s.wind_speed, s.wind_direction, s.range,
                         s.rifle, s.aim_vertical, s.aim_horizontal}) {
        put_double(out, value);
    }
    return out.finish();
}

}  // namespace

Digest centre_digest(const Target& t) {
    Sha256 out = component("target centre");
    put_double(out, t.cx);
    put_double(out, t.cy);
    return out.finish();
}

// All three sizes go in whatever the shape, so two circles of equal diameter but different `width`
// differ here although hit() treats them alike. The centre is left to centre_digest, so moving it
// changes that digest alone.
Digest target_digest(const Target& t) {
    Sha256 out = component("target");
    std::uint64_t shape = 0;
    switch (t.shape) {
        case Target::Shape::NONE: shape = 0; break;
        case Target::Shape::CIRCLE: shape = 1; break;
        case Target::Shape::RECTANGLE: shape = 2; break;
    }
    put_u64(out, shape);
    put_double(out, t.diameter);
    put_double(out, t.width);
    put_double(out, t.height);
    return out.finish();
}

Digest distance_digest(double distance) {
    Sha256 out = component("distance");
    put_double(out, distance);
    return out.finish();
}

Digest n_digest(std::size_t n) {
    Sha256 out = component("n");
    put_u64(out, n);
    return out.finish();
}

Digest seed_digest(std::uint64_t seed) {
    Sha256 out = component("seed");
    put_u64(out, seed);
    return out.finish();
}

RunIdentity run_identity(const Shot& shot, const Spreads& spreads, const Target& target,
                         double distance, std::size_t n, std::uint64_t seed) {
    // Starts with indeterminate bytes, so every RunComponent needs its assignment below; a new one
    // also needs a name in kRunComponentNames. Thread and lane counts are not part of the
    // identity, because the impacts are the same bits for any of them.
    RunIdentity identity;
    identity[RUN_SHOT] = shot_digest(shot.props);
    identity[RUN_CONFIG] = config_digest(shot.config);
    identity[RUN_STEPPING] = stepping_digest(shot.stepping);
    identity[RUN_SPREADS] = spreads_digest(spreads);
    identity[RUN_TARGET] = target_digest(target);
    identity[RUN_CENTRE] = centre_digest(target);
    identity[RUN_DISTANCE] = distance_digest(distance);
    identity[RUN_N] = n_digest(n);
    identity[RUN_SEED] = seed_digest(seed);
    return identity;
}

}  // namespace engine
