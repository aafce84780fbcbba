// Signed installers on the built programs: vemopkg keygen's key files,
// build --sign, verify with a key and with a list of trusted keys, a changed
// byte in every region of a signed installer, and the stub on a signed
// installer (it installs, and --check names the key without judging it).
// Also verify of an installed tree against its installer.
#include "test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <functional>

namespace {

using nlohmann::json;

const std::string SIGNED = VEMO_SAMPLE_SIGNED_PATH;
// The path of the secret key; the public one is the same path with ".pub" added.
const std::string SAMPLE_KEY = VEMO_SAMPLE_KEY_PATH;

// Runs the built tool as a process of its own and collects its exit status and both output
// streams. The tests below expect 0 for success, 1 for a refusal or a difference, and 2 for a
// wrong command line.
ProcessResult vemopkg(const std::vector<std::string> &arguments)
{
    return run_process(VEMOPKG_PATH, arguments, ProcessOptions{});
}

// The check on the status does not stop the function, since an ASSERT cannot be used in one that
// returns a value. Output that is no JSON then makes the parser throw, which fails the calling
// test.
json list_json(const std::string &installer)
{
    ProcessResult listed = vemopkg({"list", installer, "--json"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    return json::parse(listed.out);
}

unsigned file_mode(const std::string &path)
{
    struct stat status;
    EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
    // Keeps the permission bits with set-user-id, set-group-id and sticky, and drops the file
    // type, so the result compares directly with a value such as 0600.
    return status.st_mode & 07777;
}

// The word after "ed25519-secret" in a secret key file: the key itself.
std::string secret_digits(const std::string &path)
{
    std::string text = read_file(path);
    size_t at = text.find("ed25519-secret ");
    EXPECT_NE(at, std::string::npos) << text;
    // 15 is the length of "ed25519-secret" and the blank behind it; the 64 hexadecimal digits that
    // follow stand for 32 bytes.
    return text.substr(at + 15, 64);
}

// A key pair made by keygen in the directory, named name and name.pub.
std::string make_key(const std::string &directory, const std::string &name)
{
    std::string key = directory + "/" + name;
    ProcessResult made = vemopkg({"keygen", key});
    EXPECT_EQ(made.status, 0) << made.err;
    return key;
}

TEST(Keygen, MakesASecretOnlyItsOwnerReadsAndAPublicKeyAllMayReadAndPrintsNoSecret)
{
    ScratchDir scratch;
    // A umask that would take the public key's read bits away, and one
    // that would leave the secret's open: the modes are set, not asked for.
    for (mode_t mask : {(mode_t)077, (mode_t)0}) {
        std::string key = scratch.path + "/key" + std::to_string(mask);
        // The mask belongs to the whole process and the tool inherits it. It is put back before
        // the first ASSERT, so that a failure that leaves the test early cannot pass the changed
        // mask on to later tests.
        mode_t previous = umask(mask);
        ProcessResult made = vemopkg({"keygen", key});
        umask(previous);
        ASSERT_EQ(made.status, 0) << made.err;
        EXPECT_EQ(file_mode(key), 0600u) << "umask " << mask;
        EXPECT_EQ(file_mode(key + ".pub"), 0644u) << "umask " << mask;
        std::string secret = secret_digits(key);
        // Looks through both streams, because a secret printed in an error message would be as
        // exposed as one on standard output.
        EXPECT_FALSE(contains(made.out + made.err, secret)) << made.out;
        EXPECT_FALSE(contains(read_file(key + ".pub"), secret));
    }
}

TEST(Keygen, RefusesToOverwriteEitherFileAndMakesNothingThen)
{
    ScratchDir scratch;
    std::string key = make_key(scratch.path, "key");
    // Both files are kept whole before the second run, so the comparisons below catch a key that
    // was replaced as well as one that was truncated.
    std::string secret = read_file(key), public_key = read_file(key + ".pub");
    ProcessResult again = vemopkg({"keygen", key});
    EXPECT_EQ(again.status, 1);
    EXPECT_TRUE(contains(again.err, "exists")) << again.err;
    EXPECT_EQ(read_file(key), secret);
    EXPECT_EQ(read_file(key + ".pub"), public_key);

    // Only the public key's name is taken: no secret is made beside it.
    std::string lone = scratch.path + "/lone";
    write_file(lone + ".pub", "someone's");
    EXPECT_EQ(vemopkg({"keygen", lone}).status, 1);
    EXPECT_FALSE(path_exists(lone));
    EXPECT_EQ(read_file(lone + ".pub"), "someone's");
}

TEST(Keygen, KilledAtAnyWriteLeavesEachKeyWholeOrNotThere)
{
    // Tracing may be forbidden, as in some containers, or strace may not be installed. Either
    // makes this probe fail, and the test is skipped instead of failing.
    if (system("strace -o /dev/null -e trace=none true 2>/dev/null") != 0)
        GTEST_SKIP() << "strace cannot trace here";
#ifdef __SANITIZE_ADDRESS__
    // The sanitizer's runtime tells readable memory by writes to a pipe of
    // its own, so the Nth write is no longer the tool's.
    GTEST_SKIP() << "the sanitizer's runtime makes writes of its own";
#endif
    // A key file ends with its key line: the word, 64 hexadecimal digits.
    auto whole = [](const std::string &path, const std::string &word) {
        std::string text = read_file(path);
        size_t at = text.find(word + " ");
        // The key line must end the file exactly. For the secret that is 14 + 1 + 64 + 1 = 80
        // bytes from the word on, with the blank and the line feed counted, so a line cut short or
        // followed by more text is not whole.
        return at != std::string::npos && text.size() == at + word.size() + 1 + 64 + 1;
    };
    // The secret's write, the public key's, and standard output's at the end.
    for (int nth = 1; nth <= 3; nth++) {
        SCOPED_TRACE("killed at write " + std::to_string(nth));
        // A fresh directory for each round, since keygen refuses a name that is already taken.
        ScratchDir scratch;
        std::string key = scratch.path + "/key";
        // strace counts only calls of write and sends SIGKILL at the chosen one, which gives the
        // tool no chance to clean up. What is found afterwards is what the order of its steps
        // guarantees.
        ProcessResult killed = run_process(
            "/usr/bin/strace",
            {"-o", "/dev/null", "-e", "inject=write:signal=SIGKILL:when=" + std::to_string(nth), VEMOPKG_PATH, "keygen", key},
            ProcessOptions{});
        EXPECT_NE(killed.status, 0);
        EXPECT_EQ(path_exists(key), nth > 1) << "the secret key is linked once written";
        EXPECT_EQ(path_exists(key + ".pub"), nth > 2) << "the public key is linked once written";
        if (path_exists(key)) {
            EXPECT_EQ(file_mode(key), 0600u);
            EXPECT_TRUE(whole(key, "ed25519-secret")) << read_file(key);
        }
        if (path_exists(key + ".pub")) {
            EXPECT_TRUE(whole(key + ".pub", "ed25519-public")) << read_file(key + ".pub");
        }
    }
}

TEST(SignedInstaller, VerifiesWithItsKeyAndTheStubNamesTheKeyWithoutJudgingIt)
{
    ProcessResult verified = vemopkg({"verify", "--key", SAMPLE_KEY + ".pub", SIGNED});
    EXPECT_EQ(verified.status, 0) << verified.err;
    EXPECT_TRUE(contains(verified.out, "the signature holds")) << verified.out;
    EXPECT_EQ(verified.err, "");

    json listed = list_json(SIGNED);
    ASSERT_TRUE(listed["signature"].is_object()) << listed.dump();
    std::string key_id = listed["signature"]["key_id"];
    // Ties the id in the signature block to the one written in the public key file, so a user can
    // match the two by eye.
    EXPECT_TRUE(contains(read_file(SAMPLE_KEY + ".pub"), "key id " + key_id));
    // The signature block is the last 100 bytes of the file; the offsets in the tests below are
    // counted from there.
    EXPECT_EQ(listed["signature"]["offset"], (long long)read_file(SIGNED).size() - 100);

    ProcessResult checked = run_process(SIGNED, {"--check"}, ProcessOptions{});
    EXPECT_EQ(checked.status, 0) << checked.err;
    EXPECT_TRUE(contains(checked.out, "every byte as built, by its integrity block; signed by key " + key_id +
                                          ", which vemopkg verify judges, not this installer\n"))
        << checked.out;
    // The stub lists the records as vemopkg list does, without its lines on
    // the integrity block and the signature.
    ProcessResult stub_list = run_process(SIGNED, {"--list"}, ProcessOptions{});
    ProcessResult tool_list = vemopkg({"list", SIGNED});
    ASSERT_EQ(stub_list.status, 0) << stub_list.err;
    // Cuts the tool's listing at its last mention of the integrity block. What stands before the
    // cut must equal the stub's listing byte for byte, and what follows must name the signature
    // block.
    size_t cut = tool_list.out.rfind("integrity block at offset");
    EXPECT_EQ(stub_list.out, tool_list.out.substr(0, cut));
    EXPECT_TRUE(contains(tool_list.out.substr(cut), "\nsignature block at offset ")) << tool_list.out;
    // Unlike verify, check needs no key and passes on a signed installer.
    ProcessResult tool_check = vemopkg({"check", SIGNED});
    EXPECT_EQ(tool_check.status, 0) << tool_check.out;
}

TEST(SignedInstaller, InstallsOnPosixAsTheUnsignedOneDoes)
{
    ScratchDir signed_dir, plain_dir;
    for (const std::string *directory : {&signed_dir.path, &plain_dir.path}) {
        // The address of the directory's path tells the two rounds apart: the signed installer
        // goes into the first directory, the plain one into the second.
        const std::string &installer = directory == &signed_dir.path ? SIGNED : VEMO_SAMPLE_INSTALL_PATH;
        std::string copy = *directory + "/setup";
        write_file(copy, read_file(installer));
        // The copy is written as plain data, so it has to be made executable before it can run.
        chmod(copy.c_str(), 0755);
        ProcessOptions options;
        options.directory = *directory;
        ProcessResult run = run_process(copy, {}, options);
        ASSERT_EQ(run.status, 0) << run.err;
    }
    // Compares the names first, then the contents. The two setup copies differ by the signature
    // block, so the comparison of contents passes only if the runs leave no copy behind.
    EXPECT_EQ(list_tree(signed_dir.path), list_tree(plain_dir.path));
    for (const std::string &path : list_tree(plain_dir.path)) {
        // Names that end in a slash are directories and have no content to read.
        if (path.back() != '/') {
            EXPECT_EQ(read_file(signed_dir.path + "/" + path), read_file(plain_dir.path + "/" + path)) << path;
        }
    }
    // The signature judged first, and the tree's JSON alone on standard
    // output.
    ProcessResult compared = vemopkg({"verify", "--key", SAMPLE_KEY + ".pub", SIGNED, signed_dir.path, "--json"});
    EXPECT_EQ(compared.status, 0) << compared.out << compared.err;
    // With --json the word on the signature goes to standard error. Mixed into standard output it
    // would make the parse below fail.
    EXPECT_TRUE(contains(compared.err, "the signature holds")) << compared.err;
    EXPECT_EQ(json::parse(compared.out)["matches"], true);
}

// One changed byte of a signed installer, and what verify says of it.
struct ChangedByte {
    const char *region;
    // Works out the position from the tool's own listing or from the file's length, so the table
    // follows the sample when its records move.
    std::function<long long(const json &listed, long long length)> offset;
    // 0 asks for another hexadecimal digit: 'a' becomes 'b', and whatever else stands there
    // becomes 'a'.
    int new_byte;  // the byte put there; -1 flips its lowest bit
    const char *reason;
};

TEST(SignedInstaller, AChangedByteInEveryRegionIsRefused)
{
    const std::string does_not_hold = "the signature does not hold for key id";
    // Offsets of the form length - 100 + n point at byte n of the signature block: 0 is in the
    // opening magic, 8 in the version, 10 in the algorithm, 12 to 27 are the key id, and the
    // signature starts at 28. Damage to the block's own fields must be reported by field, not as a
    // signature that fails. Without its closing magic the file counts as unsigned.
    const ChangedByte cases[] = {
        {"the stub", [](const json &, long long) { return 1000LL; }, -1, does_not_hold.c_str()},
        {"the integrity block",
         [](const json &listed, long long) { return listed["integrity_block"]["offset"].get<long long>() + 45; },
         -1, does_not_hold.c_str()},
        {"a record header",
         [](const json &listed, long long) { return listed["records"][5]["offset"].get<long long>() + 4; }, -1,
         does_not_hold.c_str()},
        {"a content",
         [](const json &listed, long long) { return listed["records"][80]["offset"].get<long long>() + 26 + 7; },
         -1, does_not_hold.c_str()},
        {"the trailer", [](const json &, long long length) { return length - 100 - 2; }, -1,
         does_not_hold.c_str()},
        {"the signature", [](const json &, long long length) { return length - 100 + 28 + 31; }, -1,
         does_not_hold.c_str()},
        {"the key id, another hexadecimal digit", [](const json &, long long length) { return length - 100 + 12; },
         0, "signed with another key"},
        {"the key id, no hexadecimal digit", [](const json &, long long length) { return length - 100 + 20; }, 'G',
         "its key id is not 16 lower-case hexadecimal digits"},
        {"the version", [](const json &, long long length) { return length - 100 + 8; }, -1,
         "its version is not 1"},
        {"the algorithm", [](const json &, long long length) { return length - 100 + 10; }, -1,
         "its algorithm is not 1"},
        {"the opening magic", [](const json &, long long length) { return length - 100; }, -1,
         "its opening magic is not"},
        {"the closing magic", [](const json &, long long length) { return length - 1; }, -1, "it is not signed"},
    };
    std::string original = read_file(SIGNED);
    json listed = list_json(SIGNED);
    ScratchDir scratch;
    std::string changed_path = scratch.path + "/changed";
    for (const ChangedByte &change : cases) {
        // Starts from the untouched bytes each time, so a case has exactly one changed byte and
        // its reason cannot come from an earlier change.
        std::string changed = original;
        long long at = change.offset(listed, (long long)original.size());
        char old_byte = changed[(size_t)at];
        // A key id digit goes to another digit, so that the id stays well formed.
        char new_byte = change.new_byte == -1  ? (char)(old_byte ^ 1)
                        : change.new_byte == 0 ? (old_byte == 'a' ? 'b' : 'a')
                                               : (char)change.new_byte;
        // Guards the table itself: if the sample already held the new byte, the file would be
        // unchanged and the case would prove nothing.
        ASSERT_NE(new_byte, old_byte) << change.region;
        changed[(size_t)at] = new_byte;
        write_file(changed_path, changed);
        ProcessResult verified = vemopkg({"verify", "--key", SAMPLE_KEY + ".pub", changed_path});
        EXPECT_EQ(verified.status, 1) << change.region;
        EXPECT_TRUE(contains(verified.err, "not verified: ")) << change.region << ": " << verified.err;
        EXPECT_TRUE(contains(verified.err, change.reason)) << change.region << ": " << verified.err;
        // A refusal leaves standard output empty, so a caller that reads only that stream cannot
        // mistake the text for a success.
        EXPECT_EQ(verified.out, "") << change.region;
    }
}

TEST(SignedInstaller, IsRefusedForAnotherKeyOrNoSignatureAndFoundInAListOfTrustedKeys)
{
    ScratchDir scratch;
    std::string other = make_key(scratch.path, "other");
    std::string trusted = scratch.path + "/trusted";
    // The matching key comes last, behind a comment, a blank line and another key, so the search
    // has to go on past a key that does not fit.
    write_file(trusted, "# the keys we take\n\n" + read_file(other + ".pub") + read_file(SAMPLE_KEY + ".pub"));
    std::string untrusted = scratch.path + "/untrusted";
    write_file(untrusted, read_file(other + ".pub"));
    // Status 1 means that the installer or the key file was refused, 2 that the arguments
    // themselves make no sense: both key options together, or neither of them and no directory to
    // compare.
    struct {
        std::vector<std::string> arguments;
        int status;
        std::string said;
    } cases[] = {
        {{"--key", other + ".pub", SIGNED}, 1, "not verified: signed with another key, key id "},
        {{"--key", SAMPLE_KEY + ".pub", VEMO_SAMPLE_INSTALL_PATH}, 1,
         "not verified: it is not signed (no signature block at its end)"},
        {{"--key-id", trusted, SIGNED}, 0, "the signature holds"},
        {{"--key-id", untrusted, SIGNED}, 1, "which is none of the 1 trusted key(s) in " + untrusted},
        {{"--key", trusted, SIGNED}, 1, "holds 2 public keys; --key takes one, --key-id a list"},
        {{"--key", SAMPLE_KEY, SIGNED}, 1, "a secret key; verify takes the public one"},
        {{"--key", scratch.path + "/none", SIGNED}, 1, "cannot read the key file"},
        {{"--key", other + ".pub", "--key-id", trusted, SIGNED}, 2, "excludes"},
        {{SIGNED}, 2, "give --key, --key-id or a DIR"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> arguments = {"verify"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        ProcessResult verified = vemopkg(arguments);
        EXPECT_EQ(verified.status, c.status) << c.said << ": " << verified.err;
        // Searches both streams, because success is reported on standard output and refusals on
        // standard error.
        EXPECT_TRUE(contains(verified.out + verified.err, c.said)) << verified.out << verified.err;
    }
}

TEST(SignedInstaller, BuildRefusesAKeyThatIsNoSecretKeyOrIsTheOutputAndWritesNothing)
{
    ScratchDir scratch;
    std::string manifest = std::string(VEMO_SAMPLE_SOURCES) + "/vemobbs.manifest";
    std::string output = scratch.path + "/setup";
    // One file that exists but holds the public key, and one that does not exist.
    for (const std::string &key : {SAMPLE_KEY + ".pub", scratch.path + "/missing"}) {
        ProcessResult built = vemopkg({"build", manifest, "-o", output, "--sign", key});
        EXPECT_EQ(built.status, 1) << key;
        EXPECT_NE(built.err, "") << key;
        // The directory must be entirely empty, which rules out a temporary file left behind as
        // well as a finished installer.
        EXPECT_EQ(list_tree(scratch.path), std::vector<std::string>{}) << key;
    }
    // Renamed into place, the installer would take the secret key's place.
    std::string key = make_key(scratch.path, "key");
    std::string secret = read_file(key);
    ProcessResult built = vemopkg({"build", manifest, "-o", key, "--sign", key});
    EXPECT_EQ(built.status, 1);
    EXPECT_TRUE(contains(built.err, "the output is the signing key")) << built.err;
    EXPECT_EQ(read_file(key), secret);
}

// A signed installer that a forger changed behind its trailer: each stub
// reads the layout that the bytes give or refuses it, and never shows a
// byte of the block that could steer the terminal.
TEST(SignedInstaller, AForgedBlockIsNeverTakenForAnotherLayoutNorShownRaw)
{
    // The block is taken from the end of the sample, so the first forgery repeats a signature
    // block that is well formed.
    const std::string original = read_file(SIGNED), block = original.substr(original.size() - 100);
    // Sixteen bytes in the key id's place: escapes, a title sequence, CR LF.
    const std::string steering("\x1b[2J\x1b]0;pwn\x07" "ab\r\n", 16);
    // For the third forgery, size - 88 is byte 12 of the block and size - 72 is byte 28. The 16
    // bytes between them are replaced by 16 others, so the file keeps its length and every other
    // field its place. The stub's check still passes then, as the key id lies outside what its
    // integrity block covers.
    struct {
        const char *forgery;
        std::string bytes;
        int check_status;  // the stub's --check, and its run
        // The stub has to show control bytes as their code page 437 glyphs: escape as a left
        // arrow, BEL as a bullet, CR as a note and LF as an inverse circle. verify reports the id
        // as malformed and does not print it in the text expected here.
        const char *check_says, *verify_says;
    } cases[] = {
        {"the block appended twice", original + block, 2, "damaged", "the signature does not hold"},
        {"bytes appended behind the block", original + "junk", 2, "damaged", "it is not signed"},
        {"a key id of control bytes", original.substr(0, original.size() - 88) + steering + original.substr(original.size() - 72),
         0, "signed by key \xE2\x86\x90[2J\xE2\x86\x90]0;pwn\xE2\x80\xA2" "ab\xE2\x99\xAA\xE2\x97\x99, which vemopkg verify judges", "its key id is not 16 lower-case"},
    };
    for (const auto &c : cases) {
        ScratchDir scratch;
        std::string forged = scratch.path + "/setup";
        write_file(forged, c.bytes);
        chmod(forged.c_str(), 0755);
        ProcessResult checked = run_process(forged, {"--check"}, ProcessOptions{});
        EXPECT_EQ(checked.status, c.check_status) << c.forgery << ": " << checked.err;
        EXPECT_TRUE(contains(checked.out + checked.err, c.check_says)) << c.forgery << ": " << checked.out << checked.err;
        // The cast matters where char is signed: the bytes of the UTF-8 glyphs are above 0x7F and
        // would otherwise compare as negative. Only the line feed is allowed among the control
        // characters.
        for (char byte : checked.out + checked.err)
            EXPECT_TRUE((unsigned char)byte >= 0x20 || byte == '\n') << c.forgery << ": byte " << (int)byte;
        ProcessResult verified = vemopkg({"verify", "--key", SAMPLE_KEY + ".pub", forged});
        EXPECT_EQ(verified.status, 1) << c.forgery;
        EXPECT_TRUE(contains(verified.err, c.verify_says)) << c.forgery << ": " << verified.err;
        // Where the check reports damage, a plain run must refuse too, and leave nothing in the
        // directory but the installer itself.
        if (c.check_status != 0) {
            ProcessOptions options;
            options.directory = scratch.path;
            EXPECT_EQ(run_process(forged, {}, options).status, 2) << c.forgery;
            EXPECT_EQ(list_tree(scratch.path), std::vector<std::string>{"setup"}) << c.forgery;
        }
    }
}

// A key file that is no key, or not one to take: the file and the line
// named, and nothing waited on.
TEST(SignedInstaller, RefusesABadKeyFileByItsLineAndNeverWaitsOnOne)
{
    ScratchDir scratch;
    const std::string public_line = read_file(SAMPLE_KEY + ".pub"), secret_line = read_file(SAMPLE_KEY);
    std::string fifo = scratch.path + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    struct {
        const char *what;
        std::string text;  // the key file's, or "" for the FIFO
        mode_t mode;
        bool secret;        // given to build --sign, else to verify --key-id
        std::string said;   // %s stands for the key file's path
    } cases[] = {
        {"a list with a bad line behind blank ones", public_line + "\n  \n" + public_line + "bogus line\n", 0644, false,
         "%s:7: \"bogus\" is no public key"},
        {"a public key with junk behind it", public_line.substr(0, public_line.size() - 1) + " junk\n", 0644, false,
         "%s:2: \"junk\" follows the public key"},
        {"a list of comments alone", "# none yet\n\n", 0644, false, "%s: holds no public key"},
        {"a secret key in a list", public_line + secret_line, 0600, false, "%s:4: a secret key; verify takes the public one"},
        {"a FIFO for a list", "", 0644, false, "%s: cannot read the key file: it is no regular file"},
        {"a secret key that others may read", secret_line, 0644, true, "%s: other users may read or change this secret key (mode 0644)"},
        {"a secret key that others may change", secret_line, 0620, true, "(mode 0620)"},
        {"two secret keys in one file", secret_line + secret_line, 0600, true, "%s:4: a second key line"},
        {"a FIFO for a secret key", "", 0600, true, "%s: cannot read the key file: it is no regular file"},
    };
    std::string manifest = std::string(VEMO_SAMPLE_SOURCES) + "/vemobbs.manifest", output = scratch.path + "/setup";
    for (const auto &c : cases) {
        // An empty text selects the FIFO. It has no writer, so a plain blocking open for reading
        // would hang the test rather than fail it.
        std::string key = fifo;
        if (!c.text.empty()) {
            key = scratch.path + "/key";
            unlink(key.c_str());
            write_file(key, c.text);
            // Sets the mode outright, since the one the file was created with depends on the
            // umask. The cases with modes 0644 and 0620 need exactly these bits to be refused.
            chmod(key.c_str(), c.mode);
        }
        ProcessResult result = c.secret ? vemopkg({"build", manifest, "-o", output, "--sign", key})
                                        : vemopkg({"verify", "--key-id", key, SIGNED});
        std::string said = c.said;
        // One expected text has no placeholder; replacing at a position that was not found would
        // throw.
        if (said.find("%s") != std::string::npos)
            said.replace(said.find("%s"), 2, key);
        EXPECT_EQ(result.status, 1) << c.what;
        EXPECT_TRUE(contains(result.err, said)) << c.what << ": " << result.err;
        // Holds for the verify cases too, but matters for build, which must read the key before it
        // leaves any output.
        EXPECT_FALSE(path_exists(output)) << c.what;
    }
}

TEST(VemopkgInstaller, AFifoOrADirectoryGivenAsTheInstallerIsRefusedNeverWaitedOn)
{
    // A FIFO planted under an installer's name would hold an open for a
    // writer that never comes.
    ScratchDir scratch;
    std::string fifo = scratch.path + "/setup", key = SAMPLE_KEY + ".pub";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    // Five command lines for each of the two paths. Both must be refused with the installer's path
    // in front, but with different reasons: the FIFO is recognised by its type, the directory gets
    // the system's own error text.
    for (const std::string &installer : {fifo, scratch.path}) {
        for (const std::vector<std::string> &arguments :
             {std::vector<std::string>{"list", installer}, {"check", installer}, {"plan", installer, scratch.path},
              {"verify", "--key", key, installer}, {"verify", installer, scratch.path}}) {
            ProcessResult result = vemopkg(arguments);
            EXPECT_EQ(result.status, 1) << arguments[0] << " " << installer;
            EXPECT_TRUE(contains(result.err, installer + ": cannot read the installer: " +
                                                 (installer == fifo ? "it is no regular file" : "Is a directory")))
                << arguments[0] << ": " << result.err;
        }
    }
}

// --- verify of an installed tree.

// The sample installed in a fresh directory.
void install_sample(const std::string &directory)
{
    std::string copy = directory + "/setup";
    write_file(copy, read_file(VEMO_SAMPLE_INSTALL_PATH));
    chmod(copy.c_str(), 0755);
    ProcessOptions options;
    options.directory = directory;
    ProcessResult run = run_process(copy, {}, options);
    ASSERT_EQ(run.status, 0) << run.err;
}

// Takes the expected exit status, because the tool writes its report for a tree that differs as
// well. The report comes from standard output alone.
json compare_json(const std::string &directory, int status)
{
    ProcessResult compared = vemopkg({"verify", VEMO_SAMPLE_INSTALL_PATH, directory, "--json"});
    EXPECT_EQ(compared.status, status) << compared.out << compared.err;
    return json::parse(compared.out);
}

void set_stamp(const std::string &path, long long seconds)
{
    // The first entry is the access time, the second the modification time. Both get whole
    // seconds, so no fraction can upset a comparison of stamps.
    struct timeval times[2] = {{(time_t)seconds, 0}, {(time_t)seconds, 0}};
    ASSERT_EQ(utimes(path.c_str(), times), 0) << path;
}

TEST(VerifyTree, AFreshInstallationMatchesEveryPath)
{
    ScratchDir target;
    install_sample(target.path);
    json report = compare_json(target.path, 0);
    EXPECT_EQ(report["matches"], true);
    // 63 files and 21 directories.
    EXPECT_EQ(report["paths"].size(), 84u);
    // Together with the number of paths this shows that no path is in another state; the loop
    // below names the offender if one is.
    EXPECT_EQ(report["counts"]["matches"], 84);
    for (const json &path : report["paths"])
        EXPECT_EQ(path["state"], "matches") << path.dump();
    ProcessResult text = vemopkg({"verify", VEMO_SAMPLE_INSTALL_PATH, target.path});
    EXPECT_EQ(text.status, 0);
    EXPECT_TRUE(contains(text.out, "84 matches; the directory holds what the installer lays down\n")) << text.out;
}

TEST(VerifyTree, TellsTheOperatorsChangesFromWhatDiffers)
{
    // Keep files may be edited or touched and the tree still passes with status 0. A program file
    // that is changed, missing, restamped or replaced by a directory makes verify end with 1.
    struct {
        const char *change;
        std::function<void(const std::string &root)> make;
        const char *path;  // as the report names it
        const char *state;
        const char *detail;  // part of it
        int status;
    } cases[] = {
        {"the operator's own configuration, a keep file",
         [](const std::string &root) { write_file(root + "/CONFIG.DAT", "edited by the operator"); }, "CONFIG.DAT",
         "changed_by_operator", "22 bytes, the package's 8192", 0},
        {"a keep file touched", [](const std::string &root) { set_stamp(root + "/USERS.DAT", 1700000000); },
         "USERS.DAT", "changed_by_operator", "stamped ", 0},
        {"a program file with one byte changed",
         [](const std::string &root) {
             // Flips one bit and keeps the size, then sets the package's stamp again: 0x1C28 and
             // 0x1440 are the DOS date and time of 1994-01-08 02:34:00. With size and stamp equal,
             // only a comparison of the contents can find the change.
             std::string bytes = read_file(root + "/VEMO.EXE");
             bytes[4000] ^= 1;
             write_file(root + "/VEMO.EXE", bytes);
             set_stamp(root + "/VEMO.EXE", dos_stamp_seconds(0x1C28, 0x1440));
         },
         "VEMO.EXE", "differs", "its byte at offset 4000 differs", 1},
        {"a language file gone", [](const std::string &root) { unlink((root + "/LANGUAGE/GERMAN.LNG").c_str()); },
         "LANGUAGE/GERMAN.LNG", "missing", "", 1},
        {"a program file restamped", [](const std::string &root) { set_stamp(root + "/VEMO.DOC", 1700000000); },
         "VEMO.DOC", "stamp_differs", ", the package's 1994-01-08T02:34:00", 1},
        {"a directory where a program file belongs",
         [](const std::string &root) {
             // The file has to go first, since mkdir fails on a name that is taken.
             unlink((root + "/VEMO.EXE").c_str());
             mkdir((root + "/VEMO.EXE").c_str(), 0755);
         },
         "VEMO.EXE", "wrong_type", "a directory stands there", 1},
    };
    for (const auto &c : cases) {
        ScratchDir target;
        // Installs afresh for each case, so that just one path can differ.
        install_sample(target.path);
        c.make(target.path);
        json report = compare_json(target.path, c.status);
        // An operator's change counts as a match in the overall verdict, although the path has a
        // state of its own.
        EXPECT_EQ(report["matches"], c.status == 0) << c.change;
        // Counts the paths other than the changed one that are not in the state "matches"; one
        // change must not show up under a second name.
        int others = 0;
        for (const json &path : report["paths"]) {
            if (path["path"] != c.path) {
                others += path["state"] != "matches";
                continue;
            }
            EXPECT_EQ(path["state"], c.state) << c.change;
            EXPECT_TRUE(contains(path["detail"], c.detail)) << c.change << ": " << path.dump();
        }
        EXPECT_EQ(others, 0) << c.change << ": only the changed path differs";
        EXPECT_EQ(report["counts"][c.state], 1) << c.change;
        ProcessResult text = vemopkg({"verify", VEMO_SAMPLE_INSTALL_PATH, target.path});
        EXPECT_EQ(text.status, c.status) << c.change;
        EXPECT_TRUE(contains(text.out, c.path)) << c.change << ": " << text.out;
    }
}

TEST(VerifyTree, JudgesEmptyFilesByTheirStampAndDeletedFilesByTheirAbsence)
{
    // A replace section: a file that an empty-file record stamps again, an
    // empty file of its own, and a deletion.
    ScratchDir sources;
    write_file(sources.path + "/A.TXT", "content");
    // A.TXT is named twice, and the later stamp of 1995 is the one the finished tree must carry.
    // LOG.TXT is only touched, and OLD.TXT is only deleted.
    write_file(sources.path + "/p.manifest",
               "dir .\nfile A.TXT A.TXT 1994-01-08T02:34:00\ntouch A.TXT 1995-02-03T04:05:06\n"
               "touch LOG.TXT 1996-01-01T00:00:00\ndelete OLD.TXT\n");
    std::string installer = sources.path + "/setup";
    ProcessResult built = vemopkg({"build", sources.path + "/p.manifest", "-o", installer});
    ASSERT_EQ(built.status, 0) << built.err;
    // An empty path means that all paths are expected to match.
    struct {
        const char *change;
        std::function<void(const std::string &root)> make;
        const char *path, *state;
        int status;
    } cases[] = {
        {"none", [](const std::string &) {}, "", "", 0},
        {"the product writes to its empty file",
         [](const std::string &root) {
             write_file(root + "/LOG.TXT", "a line");
             // Writing moved the file's time, so the package's stamp is put back: 0x2021 is
             // 1996-01-01 as a DOS date, and 0 is midnight. The file now has content but the right
             // stamp, which is enough for an empty-file record.
             set_stamp(root + "/LOG.TXT", dos_stamp_seconds(0x2021, 0));
         },
         "", "", 0},
        {"the empty file restamped", [](const std::string &root) { set_stamp(root + "/LOG.TXT", 1700000000); },
         "LOG.TXT", "stamp_differs", 1},
        {"the file stamped by its first record, not the empty-file record after it",
         [](const std::string &root) { set_stamp(root + "/A.TXT", dos_stamp_seconds(0x1C28, 0x1440)); }, "A.TXT",
         "stamp_differs", 1},
        {"the deleted file back", [](const std::string &root) { write_file(root + "/OLD.TXT", "old"); }, "OLD.TXT",
         "present", 1},
        {"the deleted file back, read-only, which the run keeps",
         [](const std::string &root) {
             write_file(root + "/OLD.TXT", "old");
             // Made read-only only after the writing. The installer's run keeps such a file
             // instead of deleting it, so verify names its state but still ends with 0.
             chmod((root + "/OLD.TXT").c_str(), 0444);
         },
         "OLD.TXT", "kept_read_only", 0},
    };
    for (const auto &c : cases) {
        ScratchDir target;
        std::string copy = target.path + "/setup";
        write_file(copy, read_file(installer));
        chmod(copy.c_str(), 0755);
        ProcessOptions options;
        options.directory = target.path;
        ASSERT_EQ(run_process(copy, {}, options).status, 0) << c.change;
        // The change comes after the installation; made earlier, the run itself would stamp or
        // delete the files again.
        c.make(target.path);
        ProcessResult compared = vemopkg({"verify", installer, target.path, "--json"});
        EXPECT_EQ(compared.status, c.status) << c.change << ": " << compared.out;
        json report = json::parse(compared.out);
        // A.TXT, LOG.TXT and OLD.TXT: the two records for A.TXT are reported as one path.
        EXPECT_EQ(report["paths"].size(), 3u) << c.change;
        // A deleted file that is absent is reported as well, with the state "matches".
        for (const json &path : report["paths"])
            EXPECT_EQ(path["state"], path["path"] == c.path ? c.state : "matches") << c.change << ": " << path.dump();
    }
}

// What the user running verify cannot read is never taken for the
// operator's change, which would pass.
TEST(VerifyTree, AFileThatCannotBeReadFailsInEitherSection)
{
    ScratchDir target;
    // Lets the unprivileged run enter the directory, so that only the two files below are out of
    // its reach.
    chmod(target.path.c_str(), 0755);
    install_sample(target.path);
    // One keep file and one program file. Mode 0 does not stop root from reading, which is why the
    // comparison has to run without privileges.
    for (const char *path : {"CONFIG.DAT", "VEMO.EXE"})
        ASSERT_EQ(chmod((target.path + "/" + path).c_str(), 0), 0);
    ProcessOptions options;
    options.unprivileged = true;
    ProcessResult compared =
        run_process(VEMOPKG_PATH, {"verify", VEMO_SAMPLE_INSTALL_PATH, target.path, "--json"}, options);
    EXPECT_EQ(compared.status, 1) << compared.out << compared.err;
    json report = json::parse(compared.out);
    EXPECT_EQ(report["matches"], false);
    // Both are counted in the same state, so the keep file gets none of the leniency that an
    // edited one has.
    EXPECT_EQ(report["counts"]["unreadable"], 2);
    for (const json &path : report["paths"]) {
        if (path["path"] == "CONFIG.DAT" || path["path"] == "VEMO.EXE") {
            EXPECT_EQ(path["state"], "unreadable") << path.dump();
        }
    }
}

// The paths of the command line are the user's bytes, UTF-8 or not; the
// output stays JSON.
TEST(VerifyTree, TheJsonStaysValidForPathsThatAreNoUtf8)
{
    ScratchDir scratch;
    // 0xFF and 0xFE occur nowhere in valid UTF-8, and 0x01 and 0x1B are control characters that
    // JSON allows in a string only when escaped. The two paths thus cover both ways for a name to
    // break the output.
    std::string directory = scratch.path + "/t\xff\x01" "\x1b", installer = scratch.path + "/s\xfe";
    mkdir(directory.c_str(), 0755);
    install_sample(directory);
    write_file(installer, read_file(VEMO_SAMPLE_INSTALL_PATH));
    for (const std::vector<std::string> &arguments :
         {std::vector<std::string>{"verify", installer, directory, "--json"},
          std::vector<std::string>{"list", installer, "--json"}}) {
        ProcessResult result = vemopkg(arguments);
        EXPECT_EQ(result.status, 0) << arguments[0] << ": " << result.err;
        // With exceptions turned off the parser returns a discarded value for bad input, so the
        // test can show the start of the output instead of ending in a throw.
        json parsed = json::parse(result.out, nullptr, false);
        EXPECT_FALSE(parsed.is_discarded()) << arguments[0] << ": " << result.out.substr(0, 200);
    }
}

TEST(VerifyTree, AnUnfinishedInstallationOrADamagedInstallerFails)
{
    ScratchDir target;
    install_sample(target.path);
    // The files themselves are all in place, as the 84 matches below confirm; this marker alone
    // turns the result into a failure.
    write_file(target.path + "/.vemo-install-incomplete", "");
    json report = compare_json(target.path, 1);
    EXPECT_EQ(report["unfinished"], true);
    EXPECT_EQ(report["counts"]["matches"], 84);
    // Makes the tree complete again, so that the failure below can come only from the damaged
    // installer.
    unlink((target.path + "/.vemo-install-incomplete").c_str());

    ScratchDir scratch;
    std::string damaged = scratch.path + "/damaged";
    std::string bytes = read_file(VEMO_SAMPLE_INSTALL_PATH);
    // One flipped bit in the middle of the file. The installer is judged before the tree, so no
    // comparison may reach standard output.
    bytes[bytes.size() / 2] ^= 1;
    write_file(damaged, bytes);
    ProcessResult compared = vemopkg({"verify", damaged, target.path});
    EXPECT_EQ(compared.status, 1);
    EXPECT_TRUE(contains(compared.err, "damaged")) << compared.err;
    EXPECT_EQ(compared.out, "");
}

}  // namespace
