// Signatures: the Ed25519 key pairs that keygen makes, the signature block
// that build --sign appends behind the trailer, and verify, which judges it
// with a public key that the user holds. The cryptography is libsodium's.
#include "tools/vemopkg.h"

#include "platform/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <sstream>

#include <sodium.h>

static_assert(SIGNING_PUBLIC_BYTES == crypto_sign_PUBLICKEYBYTES, "libsodium's public key size");
static_assert(SIGNING_SECRET_BYTES == crypto_sign_SECRETKEYBYTES, "libsodium's secret key size");
static_assert(PACKAGE_SIGNATURE_BYTES == crypto_sign_BYTES, "libsodium's signature size");

namespace {

const char SECRET_WORD[] = "ed25519-secret";
const char PUBLIC_WORD[] = "ed25519-public";
const int64_t SIGNED_CHUNK = 1 << 20;

std::string hex_text(const unsigned char *bytes, size_t count)
{
    std::string text(2 * count + 1, '\0');
    sodium_bin2hex(&text[0], text.size(), bytes, count);
    text.resize(2 * count);
    return text;
}

const off_t KEY_FILE_MAX = 1 << 16;

// A line of a key file that is not blank or a comment, split into its
// words.
struct KeyLine {
    int number;  // counted from 1
    std::vector<std::string> words;
};

// Forgets the text of a file that held a secret.
void key_lines_forget(std::vector<KeyLine> *lines)
{
    for (KeyLine &line : *lines)
        for (std::string &word : line.words)
            sodium_memzero(&word[0], word.size());
}

// The lines of a key file that are not blank or comments. A FIFO, a device
// or a directory is refused, never waited on; with secret, so is a file
// that other users may read or change. Returns 0, or -1 after a message.
int key_lines_read(const std::string &path, bool secret, std::vector<KeyLine> *lines)
{
    int handle = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    struct stat status;
    if (handle < 0 || fstat(handle, &status) != 0) {
        fprintf(stderr, "vemopkg: %s: cannot read the key file: %s\n", path.c_str(), strerror(errno));
        if (handle >= 0)
            close(handle);
        return -1;
    }
    const char *refusal = !S_ISREG(status.st_mode)         ? "it is no regular file"
                          : status.st_size > KEY_FILE_MAX ? "it is too long to be a key file"
                                                          : nullptr;
    if (!refusal && secret && (status.st_mode & 077) != 0) {
        fprintf(stderr,
                "vemopkg: %s: other users may read or change this secret key (mode %04o); "
                "chmod 600 it, or make a new key if others may have read it\n",
                path.c_str(), (unsigned)(status.st_mode & 07777));
        close(handle);
        return -1;
    }
    if (refusal) {
        fprintf(stderr, "vemopkg: %s: cannot read the key file: %s\n", path.c_str(), refusal);
        close(handle);
        return -1;
    }
    std::string text((size_t)status.st_size + 1, '\0');
    int64_t got = file_read_at(handle, &text[0], (int64_t)text.size(), 0);
    int saved = errno;
    close(handle);
    if (got < 0 || got > KEY_FILE_MAX) {
        fprintf(stderr, "vemopkg: %s: cannot read the key file: %s\n", path.c_str(),
                got < 0 ? describe_read_failure(saved) : "it is too long to be a key file");
        sodium_memzero(&text[0], text.size());
        return -1;
    }
    text.resize((size_t)got);
    std::istringstream in(text);
    std::string line;
    for (int number = 1; std::getline(in, line); number++) {
        std::istringstream words(line);
        KeyLine split = {number, {}};
        for (std::string word; words >> word;)
            split.words.push_back(word);
        if (!split.words.empty() && split.words[0][0] != '#')
            lines->push_back(split);
        sodium_memzero(&line[0], line.size());
    }
    sodium_memzero(&text[0], text.size());
    return 0;
}

// A key's bytes from its hexadecimal digits. Returns 0, or -1.
int hex_decode(const std::string &hex, unsigned char *bytes, size_t count)
{
    size_t decoded = 0;
    if (hex.size() != 2 * count ||
        sodium_hex2bin(bytes, count, hex.c_str(), hex.size(), nullptr, &decoded, nullptr) != 0 || decoded != count)
        return -1;
    return 0;
}

// The public keys of a key file, one a line. Returns 0, or -1 after a
// message naming the file and the line that is no public key.
int public_keys_read(const std::string &path, std::vector<PublicKey> *keys)
{
    std::vector<KeyLine> lines;
    if (key_lines_read(path, false, &lines) != 0)
        return -1;
    for (const KeyLine &line : lines) {
        const std::vector<std::string> &words = line.words;
        if (words[0] == SECRET_WORD) {
            fprintf(stderr, "vemopkg: %s:%d: a secret key; verify takes the public one (the .pub file)\n",
                    path.c_str(), line.number);
            return -1;
        }
        PublicKey key;
        if (words[0] != PUBLIC_WORD || words.size() < 2 ||
            hex_decode(words[1], key.bytes, SIGNING_PUBLIC_BYTES) != 0) {
            fprintf(stderr, "vemopkg: %s:%d: \"%s\" is no public key (\"%s\" and 64 hexadecimal digits)\n",
                    path.c_str(), line.number, escaped_text(words[0] == PUBLIC_WORD && words.size() >= 2
                                                                ? words[1] : words[0]).c_str(), PUBLIC_WORD);
            return -1;
        }
        if (words.size() > 2) {
            fprintf(stderr, "vemopkg: %s:%d: \"%s\" follows the public key; a line holds one key alone\n",
                    path.c_str(), line.number, escaped_text(words[2]).c_str());
            return -1;
        }
        key.id = key_id_of(key.bytes);
        key.line = line.number;
        keys->push_back(key);
    }
    if (keys->empty()) {
        fprintf(stderr, "vemopkg: %s: holds no public key\n", path.c_str());
        return -1;
    }
    return 0;
}

// Writes text to a new file of the mode, refusing one that exists: whole
// under a temporary name first (made 0600, so that no one else may open a
// secret meanwhile), and linked to its own name only then, so that a kill
// midway never leaves a part of it there. Returns 0, or -1 with errno (the
// temporary removed again).
int new_file_write(const std::string &path, const std::string &text, mode_t mode)
{
    std::string temporary = path + ".XXXXXX";
    int handle = mkstemp(&temporary[0]);
    if (handle < 0)
        return -1;
    // The mode exactly, whatever the umask took away.
    int failed = fchmod(handle, mode) != 0 || write_content(handle, text.data(), (int64_t)text.size()) != 0 ||
                 fsync(handle) != 0;
    int saved = errno;
    if (close(handle) != 0 && !failed) {
        failed = 1;
        saved = errno;
    }
    // A link, unlike a rename, refuses a name that is taken.
    if (!failed && link(temporary.c_str(), path.c_str()) != 0) {
        failed = 1;
        saved = errno;
    }
    unlink(temporary.c_str());
    errno = saved;
    return failed ? -1 : 0;
}

// Feeds the signed bytes of a file whose signature block starts at offset
// to the state: everything but the block's 64 signature bytes. Returns 0,
// or -1 with errno (0 when the file came short).
int signed_bytes_feed(int handle, int64_t offset, crypto_sign_state *state)
{
    std::vector<unsigned char> chunk((size_t)SIGNED_CHUNK);
    const int64_t spans[2][2] = {{0, offset + PACKAGE_SIGNATURE_AT},
                                 {offset + PACKAGE_SIGNATURE_AT + PACKAGE_SIGNATURE_BYTES,
                                  offset + PACKAGE_SIGNATURE_SIZE}};
    for (const auto &span : spans) {
        for (int64_t at = span[0]; at < span[1];) {
            int64_t want = span[1] - at < SIGNED_CHUNK ? span[1] - at : SIGNED_CHUNK;
            int64_t got = file_read_at(handle, chunk.data(), want, at);
            if (got != want) {
                if (got >= 0)
                    errno = 0;
                return -1;
            }
            crypto_sign_update(state, chunk.data(), (unsigned long long)got);
            at += got;
        }
    }
    return 0;
}

// The signature block of an installer, read and judged by its shape. Returns
// 0 with the block's bytes, 1 when the file has none at its end, or -1 after
// a message on why it cannot be read or is damaged.
int signature_block_read(const std::string &path, int handle, int64_t *offset,
                         unsigned char block[PACKAGE_SIGNATURE_SIZE])
{
    int64_t length = file_length(handle);
    if (length < 0) {
        fprintf(stderr, "vemopkg: %s: cannot read the installer: %s\n", path.c_str(), strerror(errno));
        return -1;
    }
    if (length < PACKAGE_SIGNATURE_SIZE + PACKAGE_TRAILER_SIZE)
        return 1;
    *offset = length - PACKAGE_SIGNATURE_SIZE;
    if (file_read_at(handle, block, PACKAGE_SIGNATURE_SIZE, *offset) != PACKAGE_SIGNATURE_SIZE) {
        fprintf(stderr, "vemopkg: %s: cannot read the installer: %s\n", path.c_str(),
                describe_read_failure(errno));
        return -1;
    }
    if (memcmp(block + PACKAGE_SIGNATURE_SIZE - 8, PACKAGE_SIGNATURE_MAGIC, 8) != 0)
        return 1;
    const char *damage = nullptr;
    std::string id((const char *)block + PACKAGE_KEY_ID_AT, PACKAGE_KEY_ID_SIZE);
    if (memcmp(block, PACKAGE_SIGNATURE_MAGIC, 8) != 0)
        damage = "its opening magic is not \"" PACKAGE_SIGNATURE_MAGIC "\"";
    else if (read_le16(block + 8) != PACKAGE_SIGNATURE_VERSION)
        damage = "its version is not 1";
    else if (read_le16(block + 10) != PACKAGE_SIGNATURE_ED25519PH)
        damage = "its algorithm is not 1 (Ed25519ph)";
    else if (id.find_first_not_of("0123456789abcdef") != std::string::npos)
        damage = "its key id is not 16 lower-case hexadecimal digits";
    if (damage) {
        fprintf(stderr, "vemopkg: %s: not verified: the signature block at offset %lld is damaged: %s\n",
                path.c_str(), (long long)*offset, damage);
        return -1;
    }
    return 0;
}

}  // namespace

std::string key_id_of(const unsigned char *public_key)
{
    unsigned char hash[32];
    crypto_generichash(hash, sizeof hash, public_key, SIGNING_PUBLIC_BYTES, nullptr, 0);
    return hex_text(hash, PACKAGE_KEY_ID_SIZE / 2);
}

int load_signing_key(const std::string &path, SigningKey *key)
{
    if (sodium_init() < 0) {
        fprintf(stderr, "vemopkg: libsodium cannot start\n");
        return -1;
    }
    std::vector<KeyLine> lines;
    if (key_lines_read(path, true, &lines) != 0)
        return -1;
    unsigned char seed[crypto_sign_SEEDBYTES];
    const std::vector<std::string> *words = lines.empty() ? nullptr : &lines[0].words;
    if (lines.size() != 1 || words->size() != 2 || (*words)[0] != SECRET_WORD ||
        hex_decode((*words)[1], seed, sizeof seed) != 0) {
        if (lines.empty())
            fprintf(stderr, "vemopkg: %s: no secret key of vemopkg keygen's: it holds no key line\n", path.c_str());
        else if (lines.size() > 1)
            fprintf(stderr, "vemopkg: %s:%d: a second key line; a secret key file of vemopkg keygen's holds one\n",
                    path.c_str(), lines[1].number);
        else if ((*words)[0] == PUBLIC_WORD)
            fprintf(stderr, "vemopkg: %s:%d: a public key; signing takes the secret one that vemopkg keygen made "
                            "beside it\n",
                    path.c_str(), lines[0].number);
        else
            fprintf(stderr, "vemopkg: %s:%d: no secret key of vemopkg keygen's (\"%s\" and 64 hexadecimal digits)\n",
                    path.c_str(), lines[0].number, SECRET_WORD);
        key_lines_forget(&lines);
        return -1;
    }
    key_lines_forget(&lines);
    crypto_sign_seed_keypair(key->public_key, key->secret, seed);
    sodium_memzero(seed, sizeof seed);
    key->id = key_id_of(key->public_key);
    return 0;
}

void forget_signing_key(SigningKey *key)
{
    sodium_memzero(key->secret, sizeof key->secret);
}

int append_signature(int handle, const SigningKey &key)
{
    int64_t offset = file_length(handle);
    if (offset < 0)
        return -1;
    unsigned char block[PACKAGE_SIGNATURE_SIZE] = {};
    memcpy(block, PACKAGE_SIGNATURE_MAGIC, 8);
    write_le16(block + 8, PACKAGE_SIGNATURE_VERSION);
    write_le16(block + 10, PACKAGE_SIGNATURE_ED25519PH);
    memcpy(block + PACKAGE_KEY_ID_AT, key.id.data(), PACKAGE_KEY_ID_SIZE);
    memcpy(block + PACKAGE_SIGNATURE_SIZE - 8, PACKAGE_SIGNATURE_MAGIC, 8);
    // The block goes in first with its signature zero, so that every byte
    // that it signs is read back from the file, as verify reads them.
    if (file_write_at(handle, block, PACKAGE_SIGNATURE_SIZE, offset) != PACKAGE_SIGNATURE_SIZE) {
        if (errno == 0)
            errno = ENOSPC;
        return -1;
    }
    crypto_sign_state state;
    crypto_sign_init(&state);
    if (signed_bytes_feed(handle, offset, &state) != 0) {
        if (errno == 0)
            errno = EIO;
        return -1;
    }
    crypto_sign_final_create(&state, block + PACKAGE_SIGNATURE_AT, nullptr, key.secret);
    if (file_write_at(handle, block + PACKAGE_SIGNATURE_AT, PACKAGE_SIGNATURE_BYTES, offset + PACKAGE_SIGNATURE_AT) !=
        PACKAGE_SIGNATURE_BYTES) {
        if (errno == 0)
            errno = ENOSPC;
        return -1;
    }
    return 0;
}

int make_key_pair(const std::string &path)
{
    if (sodium_init() < 0) {
        fprintf(stderr, "vemopkg: libsodium cannot start\n");
        return TOOL_FAILED;
    }
    std::string public_path = path + ".pub";
    // Neither file may be there; the links below hold against one that
    // appears meanwhile.
    struct stat status;
    for (const std::string &existing : {path, public_path}) {
        if (lstat(existing.c_str(), &status) == 0) {
            fprintf(stderr, "vemopkg: %s: exists; keygen overwrites no key, so nothing was made\n",
                    existing.c_str());
            return TOOL_FAILED;
        }
    }
    unsigned char seed[crypto_sign_SEEDBYTES], public_key[crypto_sign_PUBLICKEYBYTES],
        secret[crypto_sign_SECRETKEYBYTES];
    randombytes_buf(seed, sizeof seed);
    crypto_sign_seed_keypair(public_key, secret, seed);
    sodium_memzero(secret, sizeof secret);
    std::string id = key_id_of(public_key);
    std::string secret_text = "# vemopkg secret key, key id " + id + ": keep this file to yourself\n" + SECRET_WORD +
                              " " + hex_text(seed, sizeof seed) + "\n";
    sodium_memzero(seed, sizeof seed);
    std::string public_text = "# vemopkg public key, key id " + id + "\n" + PUBLIC_WORD + " " +
                              hex_text(public_key, sizeof public_key) + "\n";
    int made = new_file_write(path, secret_text, 0600);
    int saved = errno;
    sodium_memzero(&secret_text[0], secret_text.size());
    if (made != 0) {
        fprintf(stderr, "vemopkg: %s: cannot make the secret key: %s\n", path.c_str(), strerror(saved));
        return TOOL_FAILED;
    }
    if (new_file_write(public_path, public_text, 0644) != 0) {
        saved = errno;
        unlink(path.c_str());
        fprintf(stderr, "vemopkg: %s: cannot make the public key: %s; nothing was made\n", public_path.c_str(),
                strerror(saved));
        return TOOL_FAILED;
    }
    printf("%s: the secret key (mode 0600): keep it to yourself, and sign with vemopkg build --sign %s\n",
           path.c_str(), path.c_str());
    printf("%s: the public key (mode 0644), key id %s: give it to those who verify\n", public_path.c_str(),
           id.c_str());
    return TOOL_OK;
}

int verify_signature(const std::string &path, const std::string &key_path, const std::string &trusted_path,
                     FILE *out)
{
    if (sodium_init() < 0) {
        fprintf(stderr, "vemopkg: libsodium cannot start\n");
        return TOOL_FAILED;
    }
    std::vector<PublicKey> keys;
    const std::string &keys_path = key_path.empty() ? trusted_path : key_path;
    if (public_keys_read(keys_path, &keys) != 0)
        return TOOL_FAILED;
    if (!key_path.empty() && keys.size() != 1) {
        fprintf(stderr, "vemopkg: %s: holds %zu public keys; --key takes one, --key-id a list (the second is on line %d)\n",
                key_path.c_str(), keys.size(), keys[1].line);
        return TOOL_FAILED;
    }
    int handle = installer_open(path);
    if (handle < 0)
        return TOOL_FAILED;
    unsigned char block[PACKAGE_SIGNATURE_SIZE];
    int64_t offset = 0;
    int read = signature_block_read(path, handle, &offset, block);
    if (read != 0) {
        if (read > 0)
            fprintf(stderr, "vemopkg: %s: not verified: it is not signed (no signature block at its end)\n",
                    path.c_str());
        file_close(handle);
        return TOOL_FAILED;
    }
    std::string id((const char *)block + PACKAGE_KEY_ID_AT, PACKAGE_KEY_ID_SIZE);
    const PublicKey *key = nullptr;
    for (const PublicKey &candidate : keys)
        if (candidate.id == id)
            key = &candidate;
    if (!key) {
        if (!key_path.empty())
            fprintf(stderr, "vemopkg: %s: not verified: signed with another key, key id %s; %s is key id %s\n",
                    path.c_str(), id.c_str(), key_path.c_str(), keys[0].id.c_str());
        else
            fprintf(stderr, "vemopkg: %s: not verified: signed with key id %s, which is none of the %zu trusted "
                            "key(s) in %s\n",
                    path.c_str(), id.c_str(), keys.size(), trusted_path.c_str());
        file_close(handle);
        return TOOL_FAILED;
    }
    crypto_sign_state state;
    crypto_sign_init(&state);
    int fed = signed_bytes_feed(handle, offset, &state);
    int saved = errno;
    file_close(handle);
    if (fed != 0) {
        fprintf(stderr, "vemopkg: %s: cannot read the installer: %s\n", path.c_str(), describe_read_failure(saved));
        return TOOL_FAILED;
    }
    if (crypto_sign_final_verify(&state, block + PACKAGE_SIGNATURE_AT, key->bytes) != 0) {
        fprintf(stderr, "vemopkg: %s: not verified: the signature does not hold for key id %s: the installer, or "
                        "its signature, was changed after it was signed\n",
                path.c_str(), id.c_str());
        return TOOL_FAILED;
    }
    fprintf(out, "%s: the signature holds: every byte as key id %s (%s) signed it\n", path.c_str(), id.c_str(),
            keys_path.c_str());
    return TOOL_OK;
}
