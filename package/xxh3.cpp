// XXH3 with 64 bits of output, written from the algorithm's published
// description in its plainest form, for the DOS stub: libxxhash inlined is
// some 4 KB of 16-bit code, this a third of it. It gives libxxhash's
// hashes, which a test holds it to for every length class.
#include "package/package.h"

static const uint64_t PRIME32_1 = 0x9E3779B1u, PRIME32_2 = 0x85EBCA77u, PRIME32_3 = 0xC2B2AE3Du;
static const uint64_t PRIME64_1 = 0x9E3779B185EBCA87u, PRIME64_2 = 0xC2B2AE3D27D4EB4Fu,
                      PRIME64_3 = 0x165667B19E3779F9u, PRIME64_4 = 0x85EBCA77C2B2AE63u,
                      PRIME64_5 = 0x27D4EB2F165667C5u;
static const uint64_t PRIME_MX1 = 0x165667919E3779F9u, PRIME_MX2 = 0x9FB21C651E98DF25u;

enum {
    SECRET_SIZE = 192,
    STRIPE = 64,
    BLOCK_STRIPES = (SECRET_SIZE - STRIPE) / 8,  // 16 stripes, 1,024 bytes a block
    BLOCK = BLOCK_STRIPES * STRIPE,
};

static constexpr unsigned char DEFAULT_SECRET[SECRET_SIZE] = {
    0xb8, 0xfe, 0x6c, 0x39, 0x23, 0xa4, 0x4b, 0xbe, 0x7c, 0x01, 0x81, 0x2c, 0xf7, 0x21, 0xad, 0x1c,
    0xde, 0xd4, 0x6d, 0xe9, 0x83, 0x90, 0x97, 0xdb, 0x72, 0x40, 0xa4, 0xa4, 0xb7, 0xb3, 0x67, 0x1f,
    0xcb, 0x79, 0xe6, 0x4e, 0xcc, 0xc0, 0xe5, 0x78, 0x82, 0x5a, 0xd0, 0x7d, 0xcc, 0xff, 0x72, 0x21,
    0xb8, 0x08, 0x46, 0x74, 0xf7, 0x43, 0x24, 0x8e, 0xe0, 0x35, 0x90, 0xe6, 0x81, 0x3a, 0x26, 0x4c,
    0x3c, 0x28, 0x52, 0xbb, 0x91, 0xc3, 0x00, 0xcb, 0x88, 0xd0, 0x65, 0x8b, 0x1b, 0x53, 0x2e, 0xa3,
    0x71, 0x64, 0x48, 0x97, 0xa2, 0x0d, 0xf9, 0x4e, 0x38, 0x19, 0xef, 0x46, 0xa9, 0xde, 0xac, 0xd8,
    0xa8, 0xfa, 0x76, 0x3f, 0xe3, 0x9c, 0x34, 0x3f, 0xf9, 0xdc, 0xbb, 0xc7, 0xc7, 0x0b, 0x4f, 0x1d,
    0x8a, 0x51, 0xe0, 0x4b, 0xcd, 0xb4, 0x59, 0x31, 0xc8, 0x9f, 0x7e, 0xc9, 0xd9, 0x78, 0x73, 0x64,
    0xea, 0xc5, 0xac, 0x83, 0x34, 0xd3, 0xeb, 0xc3, 0xc5, 0x81, 0xa0, 0xff, 0xfa, 0x13, 0x63, 0xeb,
    0x17, 0x0d, 0xdd, 0x51, 0xb7, 0xf0, 0xda, 0x49, 0xd3, 0x16, 0x55, 0x26, 0x29, 0xd4, 0x68, 0x9e,
    0x2b, 0x16, 0xbe, 0x58, 0x7d, 0x47, 0xa1, 0xfc, 0x8f, 0xf8, 0xb8, 0xd1, 0x7a, 0xd0, 0x31, 0xce,
    0x45, 0xcb, 0x3a, 0x8f, 0x95, 0x16, 0x04, 0x28, 0xaf, 0xd7, 0xfb, 0xca, 0xbb, 0x4b, 0x40, 0x7e,
};

// The secret's little-endian word at a fixed offset, which the compiler
// decodes once, byte by byte, at its compile time.
static constexpr uint64_t secret_word(size_t at, int bytes)
{
    uint64_t word = 0;
    for (int i = bytes - 1; i >= 0; i--)
        word = word << 8 | DEFAULT_SECRET[at + i];
    return word;
}

// The 128-bit product's two halves xored, from four 32-bit products, which
// the 386 makes with one instruction each.
static uint64_t multiply_fold(uint64_t a, uint64_t b)
{
    uint64_t a_low = (uint32_t)a, a_high = a >> 32, b_low = (uint32_t)b, b_high = b >> 32;
    uint64_t low_low = a_low * b_low, high_low = a_high * b_low, low_high = a_low * b_high;
    uint64_t cross = (low_low >> 32) + (uint32_t)high_low + low_high;
    uint64_t upper = (high_low >> 32) + (cross >> 32) + a_high * b_high;
    return upper ^ (cross << 32 | (uint32_t)low_low);
}

// One product, so that 16-bit code holds one copy of its instructions.
static uint64_t times(uint64_t a, uint64_t b)
{
    return a * b;
}

static uint64_t avalanche(uint64_t x)
{
    x ^= x >> 37;
    x = times(x, PRIME_MX1);
    return x ^ (x >> 32);
}

static uint64_t avalanche_xxh64(uint64_t x)
{
    x ^= x >> 33;
    x = times(x, PRIME64_2);
    x ^= x >> 29;
    x = times(x, PRIME64_3);
    return x ^ (x >> 32);
}

static uint64_t rotate_left(uint64_t x, int bits)
{
    return x << bits | x >> (64 - bits);
}

// 16 bytes of input with 16 of the secret and the seed.
static uint64_t mix_step(const unsigned char *data, const unsigned char *secret, uint64_t seed)
{
    return multiply_fold(read_le64(data) ^ (read_le64(secret) + seed), read_le64(data + 8) ^ (read_le64(secret + 8) - seed));
}

static void accumulate(uint64_t acc[8], const unsigned char *stripe, const unsigned char *secret)
{
    for (int i = 0; i < 8; i++) {
        uint64_t value = read_le64(stripe + 8 * i);
        uint64_t keyed = value ^ read_le64(secret + 8 * i);
        acc[i ^ 1] += value;
        acc[i] += (uint64_t)(uint32_t)keyed * (keyed >> 32);
    }
}

// Inputs of more than 240 bytes: blocks of stripes into eight accumulators,
// with the secret that the seed derives from the default one.
static uint64_t hash_long(const unsigned char *input, size_t count, uint64_t seed)
{
    unsigned char secret[SECRET_SIZE];
    for (int i = 0; i < SECRET_SIZE; i += 16) {
        write_le64(secret + i, read_le64(DEFAULT_SECRET + i) + seed);
        write_le64(secret + i + 8, read_le64(DEFAULT_SECRET + i + 8) - seed);
    }
    uint64_t acc[8] = {PRIME32_3, PRIME64_1, PRIME64_2, PRIME64_3, PRIME64_4, PRIME32_2, PRIME64_5, PRIME32_1};
    // The last block, full or not, is left to the end.
    size_t blocks = (count - 1) / BLOCK;
    for (size_t block = 0; block <= blocks; block++) {
        const unsigned char *at = input + block * BLOCK;
        size_t stripes = block < blocks ? (size_t)BLOCK_STRIPES : (count - 1 - block * BLOCK) / STRIPE;
        for (size_t stripe = 0; stripe < stripes; stripe++)
            accumulate(acc, at + stripe * STRIPE, secret + stripe * 8);
        if (block == blocks)
            break;
        for (int i = 0; i < 8; i++) {
            acc[i] ^= acc[i] >> 47;
            acc[i] ^= read_le64(secret + SECRET_SIZE - STRIPE + 8 * i);
            acc[i] = times(acc[i], PRIME32_1);
        }
    }
    accumulate(acc, input + count - STRIPE, secret + SECRET_SIZE - STRIPE - 7);
    uint64_t result = times(count, PRIME64_1);
    for (int i = 0; i < 4; i++)
        result += multiply_fold(acc[2 * i] ^ read_le64(secret + 11 + 16 * i), acc[2 * i + 1] ^ read_le64(secret + 19 + 16 * i));
    return avalanche(result);
}

uint64_t hash_xxh3(const void *bytes, size_t count, uint64_t seed)
{
    const unsigned char *input = (const unsigned char *)bytes, *secret = DEFAULT_SECRET;
    uint64_t length = count;
    if (count == 0)
        return avalanche_xxh64(seed ^ secret_word(56, 8) ^ secret_word(64, 8));
    if (count <= 3) {
        uint32_t combined = (uint32_t)input[count - 1] | (uint32_t)count << 8 | (uint32_t)input[0] << 16 |
                            (uint32_t)input[count >> 1] << 24;
        return avalanche_xxh64(((secret_word(0, 4) ^ secret_word(4, 4)) + seed) ^ combined);
    }
    if (count <= 8) {
        uint64_t modified = seed ^ (uint64_t)__builtin_bswap32((uint32_t)seed) << 32;
        uint64_t combined = read_le32(input + count - 4) | (uint64_t)read_le32(input) << 32;
        uint64_t value = ((secret_word(8, 8) ^ secret_word(16, 8)) - modified) ^ combined;
        value ^= rotate_left(value, 49) ^ rotate_left(value, 24);
        value = times(value, PRIME_MX2);
        value ^= (value >> 35) + length;
        value = times(value, PRIME_MX2);
        return value ^ (value >> 28);
    }
    if (count <= 16) {
        uint64_t low = ((secret_word(24, 8) ^ secret_word(32, 8)) + seed) ^ read_le64(input);
        uint64_t high = ((secret_word(40, 8) ^ secret_word(48, 8)) - seed) ^ read_le64(input + count - 8);
        return avalanche(length + __builtin_bswap64(low) + high + multiply_fold(low, high));
    }
    if (count > 240)
        return hash_long(input, count, seed);
    uint64_t acc = times(length, PRIME64_1);
    if (count <= 128) {
        // Pairs of 16 bytes from both ends, the innermost first.
        for (size_t round = (count - 1) / 32 + 1; round-- > 0;) {
            acc += mix_step(input + 16 * round, secret + 32 * round, seed);
            acc += mix_step(input + count - 16 * round - 16, secret + 32 * round + 16, seed);
        }
        return avalanche(acc);
    }
    for (size_t chunk = 0; chunk < 8; chunk++)
        acc += mix_step(input + 16 * chunk, secret + 16 * chunk, seed);
    acc = avalanche(acc);
    for (size_t chunk = 8; chunk < count / 16; chunk++)
        acc += mix_step(input + 16 * chunk, secret + 16 * (chunk - 8) + 3, seed);
    acc += mix_step(input + count - 16, secret + 119, seed);
    return avalanche(acc);
}
