// The local time zone that stamps are converted in: the static stub's own
// reading of $TZ and the zone files against its C library's mktime (by
// zone-check, built with musl), and damaged zone files read in-process.
#include "platform/platform.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace {

const char *const ZONES = "/usr/share/zoneinfo";

bool zone_check_built()
{
    struct stat status;
    return stat(VEMO_ZONE_CHECK_PATH, &status) == 0;
}

std::string quoted(const std::string &text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs zone-check over the pairs ($TZ for the stub's code, $TZ for the C
// library) in a few processes at once. Returns what they print; empty when
// every time agreed.
std::string check_zones(const std::vector<std::pair<std::string, std::string>> &pairs, size_t processes)
{
    std::vector<FILE *> running;
    for (size_t part = 0; part < processes; part++) {
        std::string command = VEMO_ZONE_CHECK_PATH;
        for (size_t i = part; i < pairs.size(); i += processes)
            command += " " + quoted(pairs[i].first) + " " + quoted(pairs[i].second);
        running.push_back(popen((command + " 2>&1").c_str(), "r"));
    }
    std::string printed;
    for (FILE *process : running) {
        char buffer[4096];
        size_t got;
        while ((got = fread(buffer, 1, sizeof buffer, process)) > 0)
            printed.append(buffer, got);
        int status = pclose(process);
        if (!WIFEXITED(status) || (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 1))
            printed += "zone-check ended with status " + std::to_string(status) + "\n";
    }
    return printed;
}

long long local_seconds(unsigned year, unsigned month, unsigned day, unsigned hour)
{
    StampFields fields{year, month, day, hour, 0, 0};
    return (long long)stamp_local_seconds(&fields);
}

// Loads the zone that TZ names for this process and puts TZ back after.
struct ZoneFromTz {
    std::string saved;
    bool had;
    explicit ZoneFromTz(const std::string &tz)
    {
        const char *old = getenv("TZ");
        had = old != nullptr;
        saved = had ? old : "";
        setenv("TZ", tz.c_str(), 1);
        stamp_zone_load();
    }
    ~ZoneFromTz()
    {
        if (had)
            setenv("TZ", saved.c_str(), 1);
        else
            unsetenv("TZ");
        stamp_zone_load();
    }
};

}  // namespace

TEST(ZoneCheck, AgreesWithTheCLibraryInEveryZoneFileFrom1980To2107)
{
    if (!zone_check_built())
        GTEST_SKIP() << "no zone-check: the stub is not built with musl";
    if (!path_exists(ZONES))
        GTEST_SKIP() << "no zone files in " << ZONES;
    // A name that reads as a rule (EST5EDT, NZ-CHAT: a name, then an
    // offset) is one: without changes of its own it takes the United
    // States', where the C library would keep summer time all year.
    const std::regex rule_name("[A-Za-z]+[-+0-9][^/]*");
    std::map<std::string, std::pair<std::string, std::string>> zones;  // one name per content
    for (const auto &entry : std::filesystem::recursive_directory_iterator(ZONES)) {
        std::string name = entry.path().string().substr(strlen(ZONES) + 1);
        // right/ counts leap seconds, which the C library misreads; posix/
        // repeats the zones.
        if (!entry.is_regular_file() || name.rfind("right/", 0) == 0 || name.rfind("posix/", 0) == 0)
            continue;
        std::string content = read_file(entry.path().string());
        if (content.compare(0, 4, "TZif") != 0)
            continue;
        bool rule = std::regex_match(name, rule_name);
        std::pair<std::string, std::string> pair{name, rule ? name + ",M3.2.0,M11.1.0" : name};
        auto found = zones.find(rule ? name : content);
        if (found == zones.end() || name < found->second.first)
            zones[rule ? name : content] = pair;
    }
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto &zone : zones)
        pairs.push_back(zone.second);
    ASSERT_GT(pairs.size(), 100u);
    EXPECT_EQ(check_zones(pairs, 8), "");
}

TEST(ZoneCheck, ReadsTzAsTheCLibraryDoes)
{
    if (!zone_check_built())
        GTEST_SKIP() << "no zone-check: the stub is not built with musl";
    const std::vector<std::pair<std::string, std::string>> pairs = {
        // Rules: the last Sunday, the n-th, Julian days with and without
        // Feb 29, times past midnight and before it, half hours, summer
        // time behind standard time, and a southern year.
        {"CET-1CEST,M3.5.0,M10.5.0/3", "CET-1CEST,M3.5.0,M10.5.0/3"},
        {"EST5EDT,M3.2.0/2:00:00,M11.1.0/2", "EST5EDT,M3.2.0/2:00:00,M11.1.0/2"},
        {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", "<-02>2<-01>,M3.5.0/-1,M10.5.0/0"},
        {"XXX3YYY,J59/25,J300/1", "XXX3YYY,J59/25,J300/1"},
        {"ZZZ-2WWW-3:30,59/0,300/23:30", "ZZZ-2WWW-3:30,59/0,300/23:30"},
        {"IST-1GMT0,M10.5.0,M3.5.0/1", "IST-1GMT0,M10.5.0,M3.5.0/1"},
        {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0"},
        {"<+0545>-5:45", "<+0545>-5:45"},
        {"GMT+3", "GMT+3"},
        // Summer time with no rule: the United States' changes.
        {"CET-1CEST", "CET-1CEST,M3.2.0,M11.1.0"},
        // Zone files: by path, by name after a colon, a name with no slash.
        {"/usr/share/zoneinfo/Asia/Kolkata", "/usr/share/zoneinfo/Asia/Kolkata"},
        {":Europe/Paris", ":Europe/Paris"},
        {"Japan", "Japan"},
        // UTC: empty, no such zone, not a zone file, a name with a dot.
        {"", ""},
        {"No/Such_Zone", "No/Such_Zone"},
        {"/etc/passwd", "/etc/passwd"},
        {"../zoneinfo/Europe/Paris", "../zoneinfo/Europe/Paris"},
        {"Europe", "Europe"},
    };
    EXPECT_EQ(check_zones(pairs, 4), "");
}

TEST(Zone, ADamagedZoneFileReadsAsUtcAndALostRuleAsTheLastType)
{
    std::string zone = std::string(ZONES) + "/Europe/Paris";
    if (!path_exists(zone))
        GTEST_SKIP() << "no " << zone;
    std::string whole = read_file(zone);
    ScratchDir scratch;
    std::string path = scratch.path + "/zone";
    long long utc = 1625140800;       // 2021-07-01 12:00 UTC
    long long paris = utc - 7200;     // the same clock reading in summer time
    // The rule stands behind the last line break but one, at the end.
    size_t rule_at = whole.rfind('\n', whole.size() - 2);
    ASSERT_NE(rule_at, std::string::npos);
    std::vector<size_t> cuts = {rule_at - 1, rule_at, rule_at + 1, whole.size() - 1};
    for (size_t length = 0; length < whole.size(); length += 7)
        cuts.push_back(length);
    for (size_t length : cuts) {
        write_file(path, whole.substr(0, length));
        ZoneFromTz loaded(path);
        EXPECT_EQ(local_seconds(2021, 7, 1, 12), length < rule_at ? utc : paris) << "cut at " << length;
    }
    // A transition whose type is past the table of types.
    std::string bad_type = whole;
    size_t v2 = whole.find("TZif", 4);
    ASSERT_NE(v2, std::string::npos);
    unsigned count = (unsigned char)whole[v2 + 32] << 24 | (unsigned char)whole[v2 + 33] << 16 |
                     (unsigned char)whole[v2 + 34] << 8 | (unsigned char)whole[v2 + 35];
    ASSERT_GT(count, 0u);
    bad_type[v2 + 44 + count * 8] = (char)0xFF;
    write_file(path, bad_type);
    ZoneFromTz loaded(path);
    EXPECT_EQ(local_seconds(2021, 7, 1, 12), utc);
}

TEST(Zone, ARightZoneSkipsItsLeapSeconds)
{
    if (!path_exists(std::string(ZONES) + "/right/Europe/Rome"))
        GTEST_SKIP() << "no right/ zones";
    // The leap seconds are not counted, so the two zones agree but within
    // some seconds after a change: at noon. (A right/ zone has no rule for
    // the years past its table.)
    for (unsigned year = 1980; year <= 2024; year++)
        for (unsigned month = 1; month <= 12; month++) {
            long long right, plain;
            {
                ZoneFromTz loaded("right/Europe/Rome");
                right = local_seconds(year, month, 1, 12);
            }
            {
                ZoneFromTz loaded("Europe/Rome");
                plain = local_seconds(year, month, 1, 12);
            }
            EXPECT_EQ(right, plain) << year << "-" << month;
        }
}
