// vemopkg: the command line of the package tool. Parsing is CLI11's; every
// subcommand is one call into the tool's operations.
#include "tools/vemopkg.h"

#include <CLI/CLI.hpp>

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

// The installer stub that stands beside this program, as built.
std::string default_stub()
{
    // The link is read into PATH_MAX bytes, one of which is held back, because readlink writes no
    // NUL and reports only a length.
    char self[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    // A failed readlink gives -1. The bare name returned then has no directory, so it no longer
    // points beside the program.
    if (length <= 0)
        return "vemo-install";
    std::string path(self, (size_t)length);
    size_t slash = path.rfind('/');
    // Cutting at slash + 1 keeps the slash: "/opt/bin/vemopkg" has its last slash at 8, so 9
    // characters, "/opt/bin/", stay in front of the stub's name.
    return path.substr(0, slash + 1) + "vemo-install";
}

}  // namespace

// Parsing only fills the locals below. The operation is called after it has succeeded, and what
// that operation returns becomes the exit status.
int main(int argc, char **argv)
{
    CLI::App app{"Builds, signs, lists, checks, verifies and dry-runs vemo-install installers."};
    app.name("vemopkg");
    app.set_version_flag("--version", "vemopkg " VEMO_VERSION);
    // Exactly one subcommand must be given; the chain of tests at the end relies on it.
    app.require_subcommand(1);

    // Subcommands share these variables, installer and directory among them, which works because
    // one subcommand runs at a time. verify has its own tree because empty must mean that no DIR
    // was given, while directory starts as "." for plan.
    std::string manifest, output, stub, installer, directory = ".", target, sign, key, key_list, key_path,
        tree;
    bool json = false;

    CLI::App *build = app.add_subcommand("build", "Build an installer from a manifest.");
    build->add_option("MANIFEST", manifest, "the manifest: one record a line")->required();
    build->add_option("-o,--output", output, "the installer to write")->required();
    // Left empty when the option is absent, so the default path is worked out only when a build
    // needs it.
    build->add_option("--stub", stub, "the installer stub (default: the vemo-install beside vemopkg)");
    build->add_option("--sign", sign, "sign the installer with this secret key (from vemopkg keygen)");

    CLI::App *init = app.add_subcommand("init", "Print a manifest for a product tree.");
    init->add_option("DIR", directory, "the product tree")->required();

    CLI::App *list = app.add_subcommand("list", "List the records of an installer.");
    list->add_option("INSTALLER", installer, "the installer")->required();
    list->add_flag("--json", json, "print JSON for scripts");

    CLI::App *check = app.add_subcommand("check", "Check an installer's layout and writing rules.");
    check->add_option("INSTALLER", installer, "the installer")->required();
    // Any other word is refused while parsing, so target is later "dos", "windows" or, without the
    // option, empty.
    check
        ->add_option("--target", target,
                     "dos: also refuse names and sizes that DOS cannot hold; windows: also refuse names that Windows "
                     "reads otherwise")
        ->check(CLI::IsMember({"dos", "windows"}));

    CLI::App *plan = app.add_subcommand("plan", "Show what an installer would do in a directory.");
    plan->add_option("INSTALLER", installer, "the installer")->required();
    plan->add_option("DIR", directory, "where it would run (default: the current directory)");

    CLI::App *keygen = app.add_subcommand("keygen", "Make an Ed25519 key pair: KEY (secret) and KEY.pub.");
    keygen->add_option("KEY", key_path, "the secret key's file; the public key goes to KEY.pub")->required();

    CLI::App *verify = app.add_subcommand(
        "verify", "Judge an installer's signature with a public key, or compare a directory with what it lays down.");
    verify->add_option("INSTALLER", installer, "the installer")->required();
    verify->add_option("DIR", tree, "an installed directory to compare with the installer");
    // Kept so that --key-id can exclude it: giving both is a usage error, and at most one of key
    // and key_list is filled.
    CLI::Option *key_option = verify->add_option("--key", key, "the public key (KEY.pub) that must have signed it");
    verify->add_option("--key-id", key_list, "a file of trusted public keys; the installer's key id picks one")
        ->excludes(key_option);
    verify->add_flag("--json", json, "with DIR: print the comparison as JSON");
    verify->footer("Exit status: 0 when the signature holds for the key and the directory holds what the installer "
                   "lays down (what the operator changed of its keep section aside); 1 otherwise, with the reason; "
                   "2 for a wrong command line.");

    try {
        app.parse(argc, argv);
        // CLI11 has not been told these two rules. Throwing its own error type inside the try
        // gives them the same message and status as its other parse errors.
        if (*verify && key.empty() && key_list.empty() && tree.empty())
            throw CLI::ValidationError("verify", "give --key, --key-id or a DIR to compare");
        if (*verify && json && tree.empty())
            throw CLI::ValidationError("--json", "goes with a DIR to compare");
    } catch (const CLI::ParseError &error) {
        // Help and version are successes; every other parse error is usage.
        int status = app.exit(error);
        // CLI11 returns codes of its own, such as 106 for a missing required option; all but 0
        // become TOOL_USAGE.
        return status == 0 ? TOOL_OK : TOOL_USAGE;
    }

    if (*build)
        return build_installer(manifest, output, stub.empty() ? default_stub() : stub, sign);
    if (*keygen)
        return make_key_pair(key_path);
    if (*verify) {
        // The signature first: a tree is compared only with an installer
        // that holds. Its word goes beside the JSON, not into it.
        if ((!key.empty() || !key_list.empty()) &&
            verify_signature(installer, key, key_list, json ? stderr : stdout) != TOOL_OK)
            return TOOL_FAILED;
        // Without a DIR, a key was given and its signature has held, since the check after parsing
        // refuses verify with neither.
        return tree.empty() ? TOOL_OK : verify_tree(installer, tree, json);
    }
    if (*init)
        return print_manifest_for_tree(directory);
    if (*list)
        return list_installer(installer, json);
    if (*check)
        return check_installer(installer, target == "dos"       ? CHECK_DOS
                                         : target == "windows" ? CHECK_WINDOWS
                                                               : CHECK_ANY);
    // Only plan is left here. A new subcommand needs its own test above, or it would run as plan.
    return plan_installer(installer, directory);
}
