// The writing rules of a package that can be read off its records: where
// directory records must stand, which names may be paths, and which fields
// stay zero. The package tool checks both the packages it builds and the
// ones it is given with these, so the two cannot disagree.
#include "package/package.h"

#include <stdlib.h>
#include <string.h>

void init_rule_state(RuleState *rules)
{
    memset(rules, 0, sizeof *rules);
}

void free_rule_state(RuleState *rules)
{
    free(rules->directories);
    init_rule_state(rules);
}

static bool directory_named(const RuleState *rules, const char *path, size_t length)
{
    for (int64_t i = 0; i < rules->directory_count; i++)
        if (strlen(rules->directories[i]) == length && memcmp(rules->directories[i], path, length) == 0)
            return true;
    return false;
}

// Whether the directory one level up from path is the current directory or
// was named by an earlier record.
static bool parent_named(const RuleState *rules, const char *path)
{
    const char *last = strrchr(path, '\\');
    const char *slash = strrchr(path, '/');
    if (slash > last)
        last = slash;
    if (!last)
        return true;
    size_t length = (size_t)(last - path);
    if (length == 1 && path[0] == '.')
        return true;
    return directory_named(rules, path, length);
}

static void directory_add(RuleState *rules, const char *path)
{
    if (directory_named(rules, path, strlen(path)))
        return;
    if (rules->directory_count == rules->directory_capacity) {
        int64_t capacity = rules->directory_capacity ? rules->directory_capacity * 2 : 32;
        void *grown = realloc(rules->directories, (size_t)capacity * sizeof *rules->directories);
        // Without room the name is not remembered, and a child of it is
        // reported as unnamed: a false alarm rather than a missed fault.
        if (!grown)
            return;
        rules->directories = (char(*)[PACKAGE_NAME_FIELD + 1])grown;
        rules->directory_capacity = capacity;
    }
    strcpy(rules->directories[rules->directory_count++], path);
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

static int check_directory(RuleState *rules, const PackageRecord *record)
{
    if (record->name[0] == '\0')
        return RULE_EMPTY_DIRECTORY;
    if (check_package_path(record->name) != 0)
        return RULE_PATH_LEAVES;
    if (!parent_named(rules, record->name))
        return RULE_PARENT_NOT_NAMED;
    rules->directory_named = true;
    rules->directory_pending = false;
    strcpy(rules->target_directory, record->name);
    directory_add(rules, record->name);
    return RULE_KEPT;
}

static int check_entry(RuleState *rules, const PackageRecord *record)
{
    if (check_package_path(record->name) != 0)
        return RULE_PATH_LEAVES;
    if (!rules->directory_named)
        return RULE_NO_DIRECTORY;
    if (rules->directory_pending)
        return RULE_NO_DIRECTORY_AFTER_REPLACE;
    if (strcmp(rules->target_directory, ".") == 0 && strcmp(record->name, "CONFIG.DAT") == 0)
        rules->config_laid_down = true;
    return RULE_KEPT;
}

int check_record_rules(RuleState *rules, const PackageRecord *record)
{
    if (!record_kind_name(record->kind))
        return RULE_UNKNOWN_KIND;
    if (strlen(record->name) > PACKAGE_NAME_MAX)
        return RULE_NAME_TOO_LONG;
    int fault = RULE_KEPT;
    switch (record->kind) {
    case PKG_DIR:
        fault = check_directory(rules, record);
        break;
    case PKG_FILE:
    case PKG_TOUCH:
        fault = check_entry(rules, record);
        break;
    case PKG_DELETE:
        if (check_package_path(record->name) != 0)
            fault = RULE_PATH_LEAVES;
        break;
    case PKG_REPLACE:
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
    case RULE_NO_DIRECTORY:
        return "a file comes before any directory record";
    case RULE_NO_DIRECTORY_AFTER_REPLACE:
        return "a file follows a replace record with no directory record between";
    case RULE_PARENT_NOT_NAMED:
        return "the directory's parent was not named by an earlier directory record";
    case RULE_UNREAD_FIELD_SET:
        return "a field that the record's kind does not read is not zero";
    case RULE_UNKNOWN_KIND:
        return "the record's kind is not in use; the installer passes it over";
    default:
        return "the record breaks a writing rule";
    }
}
