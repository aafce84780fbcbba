// The stub's command line. With no argument the installer installs, as it
// always has; the options of a run choose where it installs and how it
// reports, and the others tell what it is and what it carries, and never
// install or draw anything.
#include "installer/install_state.h"

#include "platform/cp437.h"
#include "platform/platform.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

enum { OPTION_LINE = 512 };

#ifdef VEMO_DOS
// DOS keeps the bare command line of its design, and these.
static const char USAGE[] =
    "Usage: %s [--help | --version | --check | --list]\n"
    "Run with no option in the directory where the product is to live: it\n"
    "installs the package that it carries there.\n"
    "  --help     print this help (/? too, the Windows way to ask)\n"
    "  --version  print the installer's version\n"
    "  --check    check the installer: exit 0 when it is whole, 2 when not,\n"
    "             255 when it cannot read its own file or lacks the memory\n"
    "  --list     print the records of its package\n";
#else
static const char USAGE[] =
    "Usage: %s [--target DIR] [--quiet|--progress=plain|json] [--log FILE]\n"
    "       [--keep-installer] | --help | --version | --check | --list\n"
    "Never asks (no --yes). Exit: 0 complete; 1 items failed, installer kept;\n"
    "2 damaged; 3 no disk space; 4 another installer there; 5 DIR or FILE\n"
    "unusable; 64 bad options; 130 interrupted, run again (POSIX: by signal);\n"
    "255 unreadable or no memory.\n";
#endif

static void usage_print(int stream, const char *program)
{
    const char *marker = strstr(USAGE, "%s");
    char shown[OPTION_LINE];
    stream_write(stream, USAGE, (size_t)(marker - USAGE));
    // As the system gave it, which on DOS is code page 437 already.
    stream_print(stream, RUN_OPTIONS ? system_text_render(program, shown, sizeof shown) : program);
    stream_print(stream, marker + 2);
}

static void records_print(PackageReader *reader, const PackageLayout *layout)
{
    char line[OPTION_LINE * 2], name[OPTION_LINE / 2];
    text_join(line, sizeof line, listing_heading(), "\n", nullptr);
    stream_print(STREAM_OUTPUT, line);
    PackageEntry entry;
    int fault;
    for (FileOffset number = 1; next_package_entry(reader, &entry, &fault) == 1; number++) {
        format_listing_line(number, entry.offset, &entry.record, cp437_render(entry.record.name, name, sizeof name),
                            line, sizeof line);
        text_append(line, sizeof line, "\n");
        stream_print(STREAM_OUTPUT, line);
    }
    format_listing_totals(layout, line, sizeof line);
    text_append(line, sizeof line, "\n");
    stream_print(STREAM_OUTPUT, line);
}

static int inspect_with_reader(PackageReader *reader, const char *installer_path, bool list)
{
    char shown[OPTION_LINE];
    system_text_render(installer_path, shown, sizeof shown);
    int handle = program_open(installer_path);
    char line[OPTION_LINE * 2];
    if (handle < 0) {
        text_join(line, sizeof line, shown, ": the installer cannot be read: ", strerror(errno), "\n", nullptr);
        stream_print(STREAM_ERROR, line);
        return EXIT_NO_SELF;
    }
    PackageSource source;
    source_from_file(&source, handle);
    PackageLayout layout;
    int checked = check_package_layout(reader, &source, &layout);
    if (checked == 0)
        checked = verify_package_block(&source, &layout);
    int status = EXIT_COMPLETE;
    char first[TEXT_DECIMAL_SIZE], second[TEXT_DECIMAL_SIZE];
    if (checked != 0 && layout.fault == PACKAGE_NO_MEMORY) {
        text_join(line, sizeof line, shown, ": not enough memory to check it\n", nullptr);
        stream_print(STREAM_ERROR, line);
        status = EXIT_NO_MEMORY;
    } else if (checked != 0) {
        text_decimal(layout.fault_offset, first);
        text_join(line, sizeof line, shown, ": damaged: ", describe_package_fault(layout.fault), " (at offset ", first,
                  ")\n", nullptr);
        stream_print(STREAM_ERROR, line);
        status = EXIT_DAMAGED;
    } else if (list) {
        records_print(reader, &layout);
    } else {
        text_decimal(layout.records, first);
        text_decimal(layout.content_bytes, second);
        text_join(line, sizeof line, shown, ": intact, ", first, " records, ", second, " content bytes",
                  layout.has_block ? "; every byte as built, by its integrity block" : "; it has no integrity block",
                  nullptr);
        // The signature is left to a program that the user trusts: a forged
        // installer would not judge itself honestly. The DOS stub, pressed
        // for room, leaves the key unnamed.
#ifndef VEMO_DOS
        if (reader->signature_offset < reader->length) {
            // The id's bytes are the forger's too: shown as a name is, so
            // that none of them steers the terminal.
            char id[PACKAGE_KEY_ID_SIZE * 3 + 1];
            text_append(line, sizeof line, "; signed by key ");
            text_append(line, sizeof line, cp437_render(reader->key_id, id, sizeof id));
            text_append(line, sizeof line, ", which vemopkg verify judges, not this installer");
        }
#endif
        text_append(line, sizeof line, "\n");
        stream_print(STREAM_OUTPUT, line);
    }
    file_close(handle);
    return status;
}

static int package_inspect(const char *installer_path, bool list)
{
    // The reader over the installer's own file: large (its block), so
    // neither on the stack nor in the stub's image.
    PackageReader *reader = (PackageReader *)memory_allocate(sizeof *reader);
    if (!reader) {
        stream_print(STREAM_ERROR, "Not enough memory to read the installer.\n");
        return EXIT_NO_MEMORY;
    }
    int status = inspect_with_reader(reader, installer_path, list);
    free(reader);
    return status;
}

#ifndef VEMO_DOS
// Reads the options of a run into run. Returns whether each is one, with
// its value, and none contradicts one before it.
static bool read_run_options(int argc, char **argv, RunOptions *run)
{
    bool clash = false;
    for (int at = 1; at < argc; at++) {
        const char *argument = argv[at];
        const char **value = strcmp(argument, "--target") == 0 ? &run->target
                             : strcmp(argument, "--log") == 0  ? &run->log_path
                                                               : 0;
        int progress = strcmp(argument, "--quiet") == 0            ? PROGRESS_QUIET
                       : strcmp(argument, "--progress=plain") == 0 ? PROGRESS_PLAIN
                       : strcmp(argument, "--progress=json") == 0  ? PROGRESS_JSON
                                                                   : PROGRESS_SCREEN;
        // Given twice, an option contradicts itself.
        if (value) {
            clash = *value != 0;
            if (at + 1 == argc || !*argv[at + 1])
                return false;
            *value = argv[++at];
        } else if (progress != PROGRESS_SCREEN) {
            clash = run->progress != PROGRESS_SCREEN;
            run->progress = progress;
        } else if (strcmp(argument, "--keep-installer") == 0) {
            clash = run->keep_installer;
            run->keep_installer = true;
        } else {
            return false;
        }
        if (clash)
            return false;
    }
    return true;
}
#endif

int run_options(int argc, char **argv, const char *installer_path, RunOptions *run)
{
    const char *program = argc > 0 && argv[0] ? argv[0] : "vemo-install";
    const char *option = argv[1];
    // "/?" is how Windows programs are asked for help; elsewhere it asks
    // nothing else, so it means the same everywhere.
    if (argc == 2 && (strcmp(option, "--help") == 0 || strcmp(option, "/?") == 0)) {
        usage_print(STREAM_OUTPUT, program);
        return EXIT_COMPLETE;
    }
    if (argc == 2 && strcmp(option, "--version") == 0) {
        stream_print(STREAM_OUTPUT, "vemo-install " VEMO_VERSION "\n");
        return EXIT_COMPLETE;
    }
    if (argc == 2 && (strcmp(option, "--check") == 0 || strcmp(option, "--list") == 0))
        return package_inspect(installer_path, option[2] == 'l');
#ifndef VEMO_DOS
    if (read_run_options(argc, argv, run))
        return -1;
#else
    (void)run;
#endif
    usage_print(STREAM_ERROR, program);
    return EXIT_USAGE;
}
