// Generates the sample product's source tree, the files that
// vemobbs.manifest packs: CR LF texts and pseudo-random binaries of fixed
// sizes, the same bytes on every run, so that nothing large is committed.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

namespace {

// The first four kinds are built from text lines. An executable and an icon are the same random
// bytes as CONTENT_BINARY, with a few header fields written over their start.
enum ContentKind {
    CONTENT_SCREEN,      // display text with ANSI colour codes
    CONTENT_MELODY,      // a tune in the board's note language
    CONTENT_DOCUMENT,    // the manual
    CONTENT_LANGUAGE,    // a language's prompt texts, numbered
    CONTENT_CONFIG,      // the board's configuration record
    CONTENT_BINARY,      // data with no structure of its own
    CONTENT_EXECUTABLE,  // a DOS program image: an MZ header over its size
    CONTENT_ICON,        // an OS/2 icon header over pixel bytes
    CONTENT_ZIP,         // a ZIP archive with one stored text
};

// The size is exact, and nothing checks it against the kind: a text needs at least 2 bytes for its
// CR LF, the ZIP archive 122, and an executable 10 for its header fields.
struct SampleFile {
    const char *source;  // relative to the output directory
    uint32_t size;
    int kind;            // a ContentKind
};

// The source name also seeds the file's random bytes, so renaming an entry changes its content,
// while reordering the entries changes nothing.
const SampleFile SAMPLE_FILES[] = {
    {"DISPLAY/COLOR/WELCOME.ANS", 59500, CONTENT_SCREEN},
    {"DISPLAY/COLOR/PAGE.ANS", 56, CONTENT_SCREEN},
    {"DISPLAY/COLOR/LOGON.ANS", 314, CONTENT_SCREEN},
    {"DISPLAY/COLOR/LOGOFF.ANS", 318, CONTENT_SCREEN},
    {"DISPLAY/COLOR/NEWUSER.ANS", 196, CONTENT_SCREEN},
    {"DISPLAY/COLOR/MAINMENU.ANS", 501, CONTENT_SCREEN},
    {"DISPLAY/COLOR/FILEMENU.ANS", 644, CONTENT_SCREEN},
    {"DISPLAY/COLOR/MSGMENU.ANS", 302, CONTENT_SCREEN},
    {"DISPLAY/COLOR/DOORMENU.ANS", 579, CONTENT_SCREEN},
    {"DISPLAY/COLOR/BULLETIN.ANS", 386, CONTENT_SCREEN},
    {"DISPLAY/COLOR/BULLET1.ANS", 126, CONTENT_SCREEN},
    {"DISPLAY/COLOR/BULLET2.ANS", 228, CONTENT_SCREEN},
    {"DISPLAY/COLOR/BULLET3.ANS", 478, CONTENT_SCREEN},
    {"DISPLAY/COLOR/NEWS.ANS", 342, CONTENT_SCREEN},
    {"DISPLAY/COLOR/GOODBYE.ANS", 158, CONTENT_SCREEN},
    {"DISPLAY/COLOR/HELP.ANS", 497, CONTENT_SCREEN},
    {"DISPLAY/COLOR/SYSOP.ANS", 468, CONTENT_SCREEN},
    {"DISPLAY/COLOR/CHAT.ANS", 264, CONTENT_SCREEN},
    {"DISPLAY/COLOR/TIMEOUT.ANS", 165, CONTENT_SCREEN},
    {"DISPLAY/COLOR/NOACCESS.ANS", 328, CONTENT_SCREEN},
    {"DISPLAY/COLOR/UPLOAD.ANS", 381, CONTENT_SCREEN},
    {"DISPLAY/COLOR/DOWNLOAD.ANS", 159, CONTENT_SCREEN},
    {"DISPLAY/COLOR/QWKMENU.ANS", 328, CONTENT_SCREEN},
    {"DISPLAY/COLOR/PRELOG.ANS", 186, CONTENT_SCREEN},
    {"LOGON.MEL", 455, CONTENT_MELODY},
    {"LOGOFF.MEL", 4202, CONTENT_MELODY},
    {"PAGE.MEL", 2268, CONTENT_MELODY},
    {"CHAT.MEL", 623, CONTENT_MELODY},
    {"MAIL.MEL", 2276, CONTENT_MELODY},
    {"UPLOAD.MEL", 1270, CONTENT_MELODY},
    {"ALERT.MEL", 1437, CONTENT_MELODY},
    {"CONFIG.DAT", 8192, CONTENT_CONFIG},
    {"BIRTHDAY.MEL", 1989, CONTENT_MELODY},
    {"WELCOME.MEL", 1361, CONTENT_MELODY},
    {"NEWUSER.MEL", 979, CONTENT_MELODY},
    {"TIMEOUT.MEL", 1871, CONTENT_MELODY},
    {"ERROR.MEL", 1239, CONTENT_MELODY},
    {"SYSOP.MEL", 759, CONTENT_MELODY},
    {"FANFARE.MEL", 1050, CONTENT_MELODY},
    {"USERS.DAT", 2560, CONTENT_BINARY},
    {"AREAS.DAT", 2560, CONTENT_BINARY},
    {"NETWORK/NODES.IDX", 22960, CONTENT_BINARY},
    {"NETWORK/ZONES.DAT", 256, CONTENT_BINARY},
    {"LANGUAGE/MENUS.MNU", 20903, CONTENT_BINARY},
    {"VEMO.EXE", 314688, CONTENT_EXECUTABLE},
    {"VEMO.OVL", 891136, CONTENT_EXECUTABLE},
    {"VEMOTERM.EXE", 12452, CONTENT_EXECUTABLE},
    {"VEMOCFG.EXE", 39606, CONTENT_EXECUTABLE},
    {"VEMOMAIL.EXE", 40540, CONTENT_EXECUTABLE},
    {"VEMOFILE.EXE", 27347, CONTENT_EXECUTABLE},
    {"VEMOUSER.EXE", 14385, CONTENT_EXECUTABLE},
    {"VEMOPACK.EXE", 42453, CONTENT_EXECUTABLE},
    {"VEMOQWK.EXE", 24260, CONTENT_EXECUTABLE},
    {"VEMOLANG.EXE", 41771, CONTENT_EXECUTABLE},
    {"VEMONODE.EXE", 23570, CONTENT_EXECUTABLE},
    {"VEMO.DOC", 345490, CONTENT_DOCUMENT},
    {"VEMO.ICO", 996, CONTENT_ICON},
    {"VEMOCFG.ICO", 996, CONTENT_ICON},
    {"DOORKIT.ZIP", 16491, CONTENT_ZIP},
    {"LANGUAGE/ENGLISH.TXT", 12913, CONTENT_LANGUAGE},
    {"LANGUAGE/ENGLISH.LNG", 13475, CONTENT_BINARY},
    {"LANGUAGE/GERMAN.TXT", 13210, CONTENT_LANGUAGE},
    {"LANGUAGE/GERMAN.LNG", 13777, CONTENT_BINARY},};

// xorshift32: small, and the same on every host.
struct Random {
    // Never 0: the shifts and XORs would turn 0 into 0 for good.
    uint32_t state;
};

// Steps the state in place and returns it. The shift counts and their order fix the sequence, so a
// change to them changes the generated texts and binaries alike.
uint32_t random_next(Random *random)
{
    random->state ^= random->state << 13;
    random->state ^= random->state >> 17;
    random->state ^= random->state << 5;
    return random->state;
}

Random random_for(const char *source)
{
    uint32_t hash = 2166136261u;  // FNV-1a of the name: each file its own bytes
    for (const char *c = source; *c; c++)
        hash = (hash ^ (unsigned char)*c) * 16777619u;
    return Random{hash ? hash : 1};
}

const char *const WORDS[] = {"board", "caller", "message", "file",   "door",    "node",  "sysop",
                             "upload", "area",  "netmail", "echo",  "welcome", "time",  "menu",
                             "press",  "enter", "select",  "option", "bulletin", "mail", "chat"};
const size_t WORD_COUNT = sizeof WORDS / sizeof WORDS[0];

std::string text_line(int kind, Random *random, unsigned number)
{
    char buffer[64];
    std::string line;
    if (kind == CONTENT_SCREEN) {
        // A bright foreground colour, 31 to 37.
        snprintf(buffer, sizeof buffer, "\x1b[1;%um", 31 + random_next(random) % 7);
        line = buffer;
    } else if (kind == CONTENT_MELODY) {
        const char *notes = "CDEFGAB";
        snprintf(buffer, sizeof buffer, "T%u O%u L%u", 90 + random_next(random) % 60,
                 2 + random_next(random) % 4, 4u << (random_next(random) % 3));
        line = buffer;
        for (unsigned i = 0; i < 12; i++)
            line += std::string(" ") + notes[random_next(random) % 7];
        // A melody line is complete here and skips the words below.
        return line + "\r\n";
    } else if (kind == CONTENT_LANGUAGE) {
        snprintf(buffer, sizeof buffer, "%04u \"", number);
        line = buffer;
    }
    // 4 to 12 words.
    unsigned words = 4 + random_next(random) % 9;
    for (unsigned i = 0; i < words; i++)
        line += std::string(i ? " " : "") + WORDS[random_next(random) % WORD_COUNT];
    if (kind == CONTENT_LANGUAGE)
        line += "\"";
    // Resets the colour, so that it does not run on into what is shown next.
    if (kind == CONTENT_SCREEN)
        line += "\x1b[0m";
    return line + "\r\n";
}

// Whole lines up to the size, the last one cut to fit and ended with CR LF.
std::string text_bytes(int kind, Random *random, uint32_t size)
{
    std::string text;
    // Runs until the text reaches or passes the size; the surplus is cut off below.
    for (unsigned number = 1; text.size() < size; number++)
        text += text_line(kind, random, number);
    // Leaves room for the final CR LF, which is added even where the cut removed the same two
    // bytes.
    text.resize(size - 2);
    // The cut can fall between a line's CR and LF. With size 56 and a line ending at byte 55, the
    // 54 bytes kept end in CR, which would give CR CR LF; a blank takes its place.
    if (!text.empty() && text.back() == '\r')
        text.back() = ' ';
    return text + "\r\n";
}

// Overwrites two bytes in place, low byte first. The string must already reach past at + 1, since
// indexing does not grow it.
void put_le16(std::string *bytes, size_t at, uint32_t value)
{
    (*bytes)[at] = (char)(value & 0xFF);
    (*bytes)[at + 1] = (char)((value >> 8) & 0xFF);
}

// The low half goes first: 0x04034B50 is stored as 50 4B 03 04, the "PK" that opens a ZIP member.
void put_le32(std::string *bytes, size_t at, uint32_t value)
{
    put_le16(bytes, at, value & 0xFFFF);
    put_le16(bytes, at + 2, value >> 16);
}

// The CRC-32 that ZIP uses, bit by bit without a table: the text "123456789" gives 0xCBF43926.
uint32_t crc32_of(const std::string &bytes)
{
    uint32_t crc = 0xFFFFFFFFu;
    // Taken as unsigned char: a negative char would be sign-extended and disturb the upper bits of
    // crc.
    for (unsigned char c : bytes) {
        crc ^= c;
        // The subtraction makes a mask of all ones when the low bit is set, else 0, so the
        // polynomial is applied without a branch.
        for (int bit = 0; bit < 8; bit++)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

// A ZIP archive of exactly size bytes: one stored member, its central
// directory entry and the end record.
std::string zip_bytes(Random *random, uint32_t size)
{
    const std::string name = "DOORKIT.TXT";
    // The fixed parts with the 11-byte name: 41, 57 and 22 bytes, 120 together.
    const size_t local = 30 + name.size(), central = 46 + name.size(), end = 22;
    // The member takes what the fixed parts leave: 16371 bytes of an archive of 16491.
    std::string member = text_bytes(CONTENT_DOCUMENT, random, size - (uint32_t)(local + central + end));
    uint32_t crc = crc32_of(member);
    // Zero-filled, so only fields with another value are set below. Method 0 means stored, and the
    // entry's offset of its local header stays 0 because the member opens the archive.
    std::string header(local, '\0'), entry(central, '\0'), tail(end, '\0');
    put_le32(&header, 0, 0x04034B50);
    put_le16(&header, 4, 10);  // version needed: stored
    put_le16(&header, 10, 0x1440);
    put_le16(&header, 12, 0x1C28);
    put_le32(&header, 14, crc);
    // Compressed and plain size are equal, as the member is stored.
    put_le32(&header, 18, (uint32_t)member.size());
    put_le32(&header, 22, (uint32_t)member.size());
    put_le16(&header, 26, (uint32_t)name.size());
    header.replace(30, name.size(), name);
    put_le32(&entry, 0, 0x02014B50);
    put_le16(&entry, 4, 10);
    put_le16(&entry, 6, 10);
    // These fields lie in the same order in both headers, but two bytes later in the central one,
    // which has a second version field before them.
    entry.replace(12, 18, header.substr(10, 18));  // stamp, CRC and sizes as above
    put_le16(&entry, 28, (uint32_t)name.size());
    entry.replace(46, name.size(), name);
    put_le32(&tail, 0, 0x06054B50);
    put_le16(&tail, 8, 1);
    put_le16(&tail, 10, 1);
    put_le32(&tail, 12, (uint32_t)central);
    // The central directory starts right behind the member: 41 + 16371 = 16412 in an archive of
    // 16491.
    put_le32(&tail, 16, (uint32_t)(local + member.size()));
    return header + member + entry + tail;
}

std::string content_bytes(const SampleFile &file)
{
    Random random = random_for(file.source);
    switch (file.kind) {
    case CONTENT_SCREEN:
    case CONTENT_MELODY:
    case CONTENT_DOCUMENT:
    case CONTENT_LANGUAGE:
        return text_bytes(file.kind, &random, file.size);
    case CONTENT_ZIP:
        return zip_bytes(&random, file.size);
    case CONTENT_CONFIG: {
        std::string bytes(file.size, '\0');
        // The literal is split after \x1a because the escape would otherwise take the 2 that
        // follows as another hex digit.
        const char fields[] = "VEMOCFG\x1a" "2.34\0VemoBBS Sample Board\0Sysop\0";
        // The fields contain NULs, so the length comes from sizeof, less the terminator that the
        // compiler adds. As many bytes are replaced as put in, which keeps the file's size.
        bytes.replace(0, sizeof fields - 1, fields, sizeof fields - 1);
        return bytes;
    }
    default:
        break;
    }
    std::string bytes(file.size, '\0');
    // Each byte is the top one of a fresh 32-bit number.
    for (char &c : bytes)
        c = (char)(random_next(&random) >> 24);
    if (file.kind == CONTENT_EXECUTABLE) {
        bytes[0] = 'M';
        bytes[1] = 'Z';
        // VEMO.EXE with 314688 bytes has 614 full pages of 512 and 320 bytes in a 615th. A
        // remainder of 0 means that the last page is full.
        put_le16(&bytes, 2, file.size % 512);        // bytes in the last page
        put_le16(&bytes, 4, (file.size + 511) / 512);  // pages
        // A paragraph is 16 bytes, so the header counts as 32.
        put_le16(&bytes, 8, 2);                        // header paragraphs
    } else if (file.kind == CONTENT_ICON) {
        bytes[0] = 'I';
        bytes[1] = 'C';
        put_le32(&bytes, 2, file.size);
    }
    return bytes;
}

// Makes every directory on the way to path. Returns 0, or -1 with errno.
int parents_make(const std::string &path)
{
    // The search starts at 1 so that an absolute path does not ask for a directory with an empty
    // name. The part after the last slash, the file itself, is never made.
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        if (mkdir(path.substr(0, slash).c_str(), 0777) != 0 && errno != EEXIST)
            return -1;
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: make-sample-product OUTPUT-DIRECTORY\n");
        return 2;
    }
    for (const SampleFile &file : SAMPLE_FILES) {
        std::string path = std::string(argv[1]) + "/" + file.source;
        std::string bytes = content_bytes(file);
        // Binary mode keeps a host that translates line ends from changing the bytes and with them
        // the size.
        FILE *out = parents_make(path) == 0 ? fopen(path.c_str(), "wb") : nullptr;
        // The close is checked too: buffered bytes may reach the disk only then, and a full disk
        // would otherwise go unnoticed.
        if (!out || fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() || fclose(out) != 0) {
            fprintf(stderr, "make-sample-product: %s: %s\n", path.c_str(), strerror(errno));
            return 1;
        }
    }
    return 0;
}
