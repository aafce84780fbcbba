// The README against the build: the figures that it states (the stubs'
// sizes, the sample installer's --list, --check's exit statuses) as
// scripts/figures.sh prints them, which is what `make figures` shows, and
// the writers' units of work as the installer has them.
#include "test_support.h"

#include "installer/install_state.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <sstream>

namespace {

std::string readme()
{
    return read_file(VEMO_SOURCE_DIR "/README.md");
}

// The text with every run of blanks and line ends as one blank, so that a
// phrase is found wherever the README's lines are broken.
std::string flowed(const std::string &text)
{
    std::string out;
    for (char c : text) {
        bool blank = c == ' ' || c == '\n';
        if (!blank)
            out += c;
        else if (!out.empty() && out.back() != ' ')
            out += ' ';
    }
    return out;
}

// What the script prints: "name: value" lines, and the lines of --list
// that follow the line naming them.
struct Figures {
    std::map<std::string, std::string> values;
    std::vector<std::string> listed;
};

Figures build_figures()
{
    ProcessResult printed = run_process("/bin/sh", {VEMO_SOURCE_DIR "/scripts/figures.sh", VEMO_BUILD_DIR}, {});
    EXPECT_EQ(printed.status, 0) << printed.err;
    EXPECT_EQ(printed.err, "");
    Figures figures;
    std::istringstream lines(printed.out);
    std::string line;
    bool listing = false;
    while (std::getline(lines, line)) {
        if (listing && figures.listed.size() < 4) {
            figures.listed.push_back(line);
            continue;
        }
        size_t colon = line.find(": ");
        if (colon == std::string::npos)
            colon = line.size() - 1;  // a heading that ends in ':'
        std::string name = line.substr(0, colon);
        figures.values[name] = line.size() > colon + 2 ? line.substr(colon + 2) : "";
        listing = name.rfind("sample-install --list", 0) == 0;
    }
    return figures;
}

// What a stub's figure says built it: "64,304 bytes, static with musl
// 1.2.3 and gcc 12.2.0" was built "static with musl 1.2.3 and gcc 12.2.0".
std::string built_with(const std::string &figure)
{
    size_t bytes = figure.find(" bytes, ");
    return bytes == std::string::npos ? figure : figure.substr(bytes + 8);
}

TEST(Readme, StatesTheFiguresThatTheBuildHas)
{
    std::string text = readme();
    Figures figures = build_figures();
    ASSERT_TRUE(figures.values.count("vemo-install")) << "figures.sh names no stub";
    ASSERT_EQ(figures.listed.size(), 4u) << "figures.sh shows no --list";
    std::string stub = figures.values["vemo-install"];

    // Sizes, and offsets behind the stub, hold for one set of compilers:
    // they are held to the README where the build used the ones it names.
    struct Claim {
        std::string what;
        std::string text;       // as the README must state it; a line of --list as a whole line
        std::string built_with; // "" when it holds for any build
    };
    std::vector<Claim> claims = {
        {"the stub's size", stub, built_with(stub)},
        {"--check's exit statuses", "# tiling and integrity block: " + figures.values["sample-install --check"], ""},
    };
    if (figures.values.count("vemo-install.exe")) {
        std::string windows = figures.values["vemo-install.exe"];
        claims.push_back({"the Windows stub's size", windows, built_with(windows)});
    }
    if (figures.values.count("vemo-install-dos.exe")) {
        std::string dos = figures.values["vemo-install-dos.exe"];
        claims.push_back({"the DOS stub's size", dos, built_with(dos)});
    }
    for (const std::string &line : figures.listed)
        claims.push_back({"a line of the sample's --list", "\n" + line + "\n", built_with(stub)});

    // Whatever built this stub, the README names a size with its compilers.
    for (const char *form : {" bytes, static with musl ", " bytes, with mingw-w64 gcc "})
        EXPECT_TRUE(contains(text, form)) << "the README states no size in the form \"N" << form << "...\"";

    for (const Claim &claim : claims) {
        SCOPED_TRACE(claim.what);
        if (!claim.built_with.empty() && !contains(text, claim.built_with)) {
            std::cout << claim.what << " not compared: the README names no build " << claim.built_with << "\n";
            continue;
        }
        std::string shown = claim.text;
        shown.erase(std::remove(shown.begin(), shown.end(), '\n'), shown.end());
        EXPECT_TRUE(contains(text, claim.text))
            << "the README does not state \"" << shown << "\", as the build has it; "
            << "`make figures` prints what the build has, for the README";
    }

    // The one size that holds for every musl build: the stub stays within
    // 64 KiB, as the README says.
    if (built_with(stub).rfind("static with musl", 0) == 0) {
        struct stat status;
        ASSERT_EQ(stat(VEMO_BUILD_DIR "/vemo-install", &status), 0);
        EXPECT_LE(status.st_size, 64 * 1024) << "the static stub is no longer within 64 KiB";
    }
    // And the DOS stub within 32 KiB, where Debian 12's g++ built it.
    if (figures.values.count("vemo-install-dos.exe") &&
        built_with(figures.values["vemo-install-dos.exe"]).rfind("with g++ 12.", 0) == 0) {
        struct stat status;
        ASSERT_EQ(stat(VEMO_BUILD_DIR "/vemo-install-dos.exe", &status), 0);
        EXPECT_LE(status.st_size, 32 * 1024) << "the DOS stub is no longer within 32 KiB";
    }
}

TEST(Readme, StatesTheWritersAndTheirUnitsOfWorkAsTheInstallerHasThem)
{
    std::string text = flowed(readme());
    const std::string files = std::to_string(UNIT_FILES), mib = std::to_string(UNIT_BYTES >> 20) + " MiB";
    const std::string phrases[] = {
        "at most " + std::to_string(FILE_WRITERS_MAX) + ", none on a single processor",
        "up to " + files + " files of one directory, in package order, the unit ending early with the file that "
            "brings its contents to " + mib,
        "at most " + std::to_string(SMALL_UNITS_AT_ONCE) + " fill directories so at once",
        "Small files go up to " + files + " of one directory at a time to a writer",
        "one for each " + std::to_string(WRITER_ENTRIES) + " files and directories and one for each " +
            std::to_string(WRITER_BYTES >> 20) + " MiB of content",
        "a window of its own, " + std::to_string(WRITER_WINDOW >> 10) + " KiB",
    };
    for (const std::string &phrase : phrases)
        EXPECT_TRUE(contains(text, phrase)) << "the README does not say \"" << phrase << "\", as the installer has it";
}

}  // namespace
