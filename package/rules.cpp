// The writing rules of a package that can be read off its records: where
// directory records must stand, which names may be paths, and which fields
// stay zero. The package tool checks both the packages it builds and the
// ones it is given with these, so the two cannot disagree. Records go
// through the same step as in a run, and paths through the same normal form.
#include "package/package.h"

#include <stdlib.h>
#include <string.h>

// The directories named so far, normalised, in an open-addressing hash
// table, so that a package of a million directories is checked in linear
// time. A name's slot is found by the hash of its folded form, so that
// every spelling of it in another case lies on the same probe chain.
struct DirectorySet {
    char (*slots)[PACKAGE_NAME_FIELD + 1];  // "" marks a free slot
    size_t capacity;                        // a power of two
    size_t count;
};

// The first length bytes of name, folded, into folded.
static void name_fold(const char *name, size_t length, char *folded)
{
    char copy[PACKAGE_NAME_FIELD + 1];
    memcpy(copy, name, length);
    copy[length] = '\0';
    fold_package_name(copy, folded);
}

// The slot that holds the name (in any case where folded is set), or the
// free slot where it would go.
static size_t slot_find(const DirectorySet *set, const char *name, size_t length, bool folded)
{
    char key[PACKAGE_FOLDED_SIZE], other[PACKAGE_FOLDED_SIZE];
    name_fold(name, length, key);
    size_t i = (size_t)hash_bytes(PACKAGE_HASH_START, key, strlen(key)) & (set->capacity - 1);
    for (; set->slots[i][0] != '\0'; i = (i + 1) & (set->capacity - 1)) {
        if (folded) {
            fold_package_name(set->slots[i], other);
            if (strcmp(other, key) == 0)
                break;
        } else if (strlen(set->slots[i]) == length && memcmp(set->slots[i], name, length) == 0) {
            break;
        }
    }
    return i;
}

static bool set_contains(const DirectorySet *set, const char *name, size_t length, bool folded)
{
    return set && set->capacity > 0 && set->slots[slot_find(set, name, length, folded)][0] != '\0';
}

// Returns 0, or -1 when there is no memory to grow.
static int set_grow(DirectorySet *set)
{
    size_t capacity = set->capacity ? set->capacity * 2 : 64;
    char(*slots)[PACKAGE_NAME_FIELD + 1] = (char(*)[PACKAGE_NAME_FIELD + 1])calloc(capacity, sizeof *slots);
    if (!slots)
        return -1;
    DirectorySet grown = {slots, capacity, 0};
    for (size_t i = 0; i < set->capacity; i++)
        if (set->slots[i][0] != '\0') {
            size_t length = strlen(set->slots[i]);
            memcpy(grown.slots[slot_find(&grown, set->slots[i], length, false)], set->slots[i], length + 1);
            grown.count++;
        }
    free(set->slots);
    *set = grown;
    return 0;
}

static void set_add(DirectorySet *set, const char *name)
{
    if (!set)
        return;
    size_t length = strlen(name);
    if (set_contains(set, name, length, false))
        return;
    // Kept at most half full, so that probes stay short. Without room the
    // name is not remembered, and a child of it is reported as unnamed: a
    // false alarm rather than a missed fault.
    if ((set->count + 1) * 2 > set->capacity && set_grow(set) != 0)
        return;
    memcpy(set->slots[slot_find(set, name, length, false)], name, length + 1);
    set->count++;
}

void init_rule_state(RuleState *rules)
{
    memset(rules, 0, sizeof *rules);
    init_walk_state(&rules->walk, false);
    rules->directories = (DirectorySet *)calloc(1, sizeof *rules->directories);
}

void free_rule_state(RuleState *rules)
{
    if (rules->directories)
        free(rules->directories->slots);
    free(rules->directories);
    memset(rules, 0, sizeof *rules);
}

// RULE_KEPT when the directory one level up from a normalised path is the
// current directory or was named by an earlier record, in any case where
// the target's disk folds it; else why not.
static int parent_fault(const RuleState *rules, const char *path)
{
    const char *last = strrchr(path, '/');
    size_t length = last ? (size_t)(last - path) : 0;
    if (!last || set_contains(rules->directories, path, length, rules->folds_case))
        return RULE_KEPT;
    return set_contains(rules->directories, path, length, true) ? RULE_PARENT_IN_OTHER_CASE
                                                                : RULE_PARENT_NOT_NAMED;
}

// Whether the record carries anything in a field that its kind does not read.
static bool unread_field_set(const PackageRecord *record)
{
    PackageRecord canonical;
    make_record(&canonical, record->kind, record->name, record->date, record->time, record->size);
    return record->reserved != 0 || strcmp(canonical.name, record->name) != 0 ||
           canonical.date != record->date || canonical.time != record->time ||
           canonical.size != record->size;
}

static int rule_of_path_fault(int fault)
{
    switch (fault) {
    case PATH_USABLE:
        return RULE_KEPT;
    case PATH_EMPTY:
        return RULE_EMPTY_DIRECTORY;
    case PATH_NOT_ONE_LEVEL:
        return RULE_NAME_NOT_ONE_LEVEL;
    case PATH_NO_DIRECTORY:
        return RULE_NO_DIRECTORY;
    case PATH_RESERVED:
        return RULE_NAME_RESERVED;
    default:
        return RULE_PATH_LEAVES;
    }
}

static int check_directory(RuleState *rules, const PackageRecord *record)
{
    char path[PACKAGE_PATH_SIZE];
    int fault = rule_of_path_fault(normalize_package_path(record->name, path));
    if (fault != RULE_KEPT)
        return fault;
    fault = parent_fault(rules, path);
    if (fault != RULE_KEPT)
        return fault;
    rules->directory_pending = false;
    if (strcmp(path, ".") != 0)
        set_add(rules->directories, path);
    return RULE_KEPT;
}

static int check_entry(RuleState *rules, const PackageRecord *record)
{
    char path[PACKAGE_PATH_SIZE];
    int fault = rule_of_path_fault(target_path(&rules->walk, record->name, path));
    // A file name that is not one level is the record's own fault, whatever
    // came before it.
    if (fault == RULE_NO_DIRECTORY && check_file_name(record->name) != PATH_USABLE)
        fault = rule_of_path_fault(check_file_name(record->name));
    if (fault != RULE_KEPT)
        return fault;
    if (rules->directory_pending)
        return RULE_NO_DIRECTORY_AFTER_REPLACE;
    // The installer looks for CONFIG.DAT in capitals: a disk that folds
    // case finds another spelling of it too, any other disk does not.
    char folded[PACKAGE_FOLDED_SIZE];
    fold_package_name(path, folded);
    if (strcmp(path, "CONFIG.DAT") == 0 || (rules->folds_case && strcmp(folded, "CONFIG.DAT") == 0))
        rules->config_laid_down = true;
    else if (strcmp(folded, "CONFIG.DAT") == 0 && !rules->config_other_case[0])
        memcpy(rules->config_other_case, path, strlen(path) + 1);
    return RULE_KEPT;
}

int check_record_rules(RuleState *rules, const PackageRecord *record)
{
    // Every record takes its step, so that the state follows the run's even
    // past a record that breaks a rule.
    int action = step_record(&rules->walk, record);
    if (!record_kind_name(record->kind))
        return RULE_UNKNOWN_KIND;
    if (strlen(record->name) > PACKAGE_NAME_MAX)
        return RULE_NAME_TOO_LONG;
    int fault = RULE_KEPT;
    switch (action) {
    case ACTION_APPLY_DIR:
        fault = check_directory(rules, record);
        break;
    case ACTION_APPLY_FILE:
    case ACTION_APPLY_TOUCH:
        fault = check_entry(rules, record);
        break;
    case ACTION_APPLY_DELETE: {
        char path[PACKAGE_PATH_SIZE];
        fault = rule_of_path_fault(normalize_package_path(record->name, path));
        break;
    }
    case ACTION_SET_REPLACE:
        rules->directory_pending = true;
        break;
    }
    if (fault == RULE_KEPT && unread_field_set(record))
        fault = RULE_UNREAD_FIELD_SET;
    return fault;
}

const char *describe_rule_fault(int fault)
{
    switch (fault) {
    case RULE_KEPT:
        return "the record keeps the writing rules";
    case RULE_NAME_TOO_LONG:
        return "the name is longer than 13 characters";
    case RULE_EMPTY_DIRECTORY:
        return "the directory name is empty (use \".\" for the current directory)";
    case RULE_PATH_LEAVES:
        return "the path leaves the current directory (absolute, a drive letter or a \"..\" level)";
    case RULE_NAME_NOT_ONE_LEVEL:
        return "a file name must be a single level, without a separator or a drive letter";
    case RULE_NAME_RESERVED:
        return "file names beginning with \".vemo-part-\" in any case, \".vemo-install-incomplete\" and "
               "\".vemo-install-lock\", and \".vemo-staging\" at any level of a path, are kept for the "
               "installer's own";
    case RULE_NO_DIRECTORY:
        return "a file comes before any directory record";
    case RULE_NO_DIRECTORY_AFTER_REPLACE:
        return "a file follows a replace record with no directory record between";
    case RULE_PARENT_NOT_NAMED:
        return "the directory's parent was not named by an earlier directory record";
    case RULE_PARENT_IN_OTHER_CASE:
        return "the directory's parent was named by an earlier directory record only in another case, which a "
               "disk that folds case (Windows, DOS, FAT, exFAT) takes for it and any other disk does not";
    case RULE_UNREAD_FIELD_SET:
        return "a field that the record's kind does not read is not zero";
    case RULE_UNKNOWN_KIND:
        return "the record's kind is not in use; the installer passes it over";
    default:
        return "the record breaks a writing rule";
    }
}
