// Staged new directories: a directory that the package makes where none
// stands is built whole under the staging directory and moved into place.
//
// Why: a file is crash-safe when it reaches its final name whole, which
// costs an unnamed file and a link, or a temporary name and a rename, for
// each file. A directory that nobody else can see yet needs neither: its
// files are written under their own names, and the directory is moved into
// place once it is whole. Nothing of it reaches a final path before the
// whole of it does.
//
// How:
// - The staging directory (PACKAGE_STAGING_DIR, in the current directory,
//   a name that no record may use) holds one directory per staged tree,
//   named by its number. A directory record whose directory does not exist,
//   whose parent is in place and on the staging directory's filesystem,
//   begins a tree: its directory is made there, and the tree is open.
// - While a tree is open, the directory records inside it make their
//   directories in it, and the files of its directories are written into
//   it under their own names (FileJob.staged), only where nothing of the
//   name stands; anything else there is this run's own, and is replaced or
//   kept the usual way.
// - The first record outside the open tree closes it: its files are the
//   ones submitted so far. A closed tree is moved into place (renameat2
//   with RENAME_NOREPLACE) once the files before that count are done and
//   stamped; writers go on meanwhile with later trees.
// - A record that falls inside a closed tree (a directory record naming
//   it, or one in it, again, in any case) waits for that tree to be in
//   place, and then works there the usual way. A command, a deletion and a mode record see
//   every directory in place: every tree is closed, waited for and moved.
// - A directory that appeared at a tree's name meanwhile (someone else made
//   it; the rename is refused) takes the tree's entries one by one: a
//   directory there takes ours in turn, a regular file there is replaced in
//   replace mode, kept in keep mode when it has content; another kind of
//   entry keeps its place and ours is dropped, noted as a failure of the
//   tree. Anything but a directory at the tree's name fails the tree, as
//   making it in place would have.
// - A filesystem that cannot refuse a rename for itself (no renameat2
//   flags): the tree is moved after a look, and the rest of the run makes
//   its directories in place. So does a run without the lock, one where the
//   staging name holds something else, or where the staging directory
//   cannot be made.
// - A kill leaves the staging directory with what was being built; the
//   next run removes it under its lock before its walk, and builds those
//   trees again. Directories in place are whole, so a rerun carries on.
#include "installer/install_state.h"

#include "platform/platform.h"

#include <errno.h>
#include <string.h>

// A rename over a directory with entries fails with either.
#ifndef ENOTEMPTY
#define ENOTEMPTY EEXIST
#endif

// Whether a normalised path is the directory at top or inside it.
static bool path_within(const char *path, const char *top)
{
    size_t length = strlen(top);
    return strncmp(path, top, length) == 0 && (path[length] == '\0' || path[length] == '/');
}

// The same as a disk that folds case takes names: there a record that names
// a tree in another case (NEW, then new\SUB) is in that tree.
static bool path_within_folded(const char *path, const char *top)
{
    char folded_path[PACKAGE_FOLDED_SIZE], folded_top[PACKAGE_FOLDED_SIZE];
    fold_package_name(path, folded_path);
    fold_package_name(top, folded_top);
    return path_within(folded_path, folded_top);
}

static StagedTree *tree_at(StageState *stage, int index)
{
    return &stage->trees[(stage->first + index) % STAGED_TREES];
}

// The tree being built, or null.
static const StagedTree *open_tree(const InstallState *state)
{
    const StageState *stage = &state->stage;
    if (!stage->open)
        return 0;
    return &stage->trees[(stage->first + stage->count - 1) % STAGED_TREES];
}

// The tree's name in the staging directory.
static void tree_name(const StagedTree *tree, char *name)
{
    text_decimal(tree->number, name);
}

// The tree being built takes no more records: its files are those
// submitted so far.
static void tree_close(InstallState *state)
{
    StageState *stage = &state->stage;
    if (!stage->open)
        return;
    tree_at(stage, stage->count - 1)->files_end = state->pool.submitted;
    stage->open = false;
}

// Notes the failure of a tree, after every file before it is known to be
// done; none behind a content that could not be read.
static void tree_fail(InstallState *state, const StagedTree *tree, int cause, int saved_errno, int64_t detail)
{
    if (!state->content_read_failed)
        note_failure(state, tree->path, cause, saved_errno, detail, tree->update_skips, tree->index);
}

// Moves the oldest tree, whose files are all done, into place.
static void tree_commit(InstallState *state)
{
    StageState *stage = &state->stage;
    StagedTree *tree = tree_at(stage, 0);
    char parent_path[TARGET_PATH_SIZE], name[16];
    tree_name(tree, name);
    text_copy(parent_path, sizeof parent_path, tree->path);
    char *slash = strrchr(parent_path, '/');
    const char *final_name = slash ? slash + 1 : tree->path;
    if (slash)
        *slash = '\0';
    else
        text_copy(parent_path, sizeof parent_path, ".");
    // The walk's handle on a directory of it stays good, as the directory
    // moves; files laid down there from now on go the usual way.
    if (state->target_dir_staged && path_within(state->target_dir_path, tree->path))
        state->target_dir_staged = false;
    bool at_top = strcmp(parent_path, ".") == 0;
    int parent = at_top ? stage->top : dir_open(parent_path);
    int moved = parent < 0 ? -1 : dir_move_at(stage->dir, name, parent, final_name);
    int saved_errno = errno;
    if (parent >= 0 && !at_top)
        dir_close(parent);
    // Without renameat2's flags it was looked at, then moved: the rest of
    // the run makes its directories in place.
    if (moved == 1)
        stage->usable = false;
    // Its files were logged as they were written into it.
    if (moved >= 0)
        log_event(state, "made", tree->index, tree->path);
    bool left = moved < 0;
    if (moved < 0 && parent >= 0 && (saved_errno == EEXIST || saved_errno == ENOTEMPTY)) {
        // Someone made it meanwhile: ours goes into theirs, and nothing of
        // theirs is lost.
        int there = dir_open(tree->path);
        if (there >= 0) {
            if (dir_merge_at(stage->dir, name, there, tree->replace_mode) != 0)
                tree_fail(state, tree, FAILURE_TREE_PLACE, errno, 0);
            dir_close(there);
        } else if (errno == ELOOP) {
            tree_fail(state, tree, FAILURE_PATH, 0, PATH_FOREIGN_LINK);
        } else {
            tree_fail(state, tree, FAILURE_DIRECTORY_MISSING, EEXIST, 0);
        }
    } else if (moved < 0) {
        tree_fail(state, tree, FAILURE_TREE_PLACE, saved_errno, 0);
    }
    // What did not go into place (all of it, or what a merge left) goes.
    if (left)
        dir_remove_tree_at(stage->dir, name);
    stage->first = (stage->first + 1) % STAGED_TREES;
    stage->count--;
}

// Moves every tree up to the index into place, once their files are done.
static void trees_commit_through(InstallState *state, int index)
{
    StageState *stage = &state->stage;
    settle_files_to(state, tree_at(stage, index)->files_end);
    for (int i = 0; i <= index; i++)
        tree_commit(state);
}

void stage_prepare(InstallState *state, bool locked)
{
    StageState *stage = &state->stage;
    if (!PLATFORM_STAGES_DIRS || !locked)
        return;
    stage->top = dir_open(".");
    PathFacts facts;
    if (stage->top < 0 || entry_get_facts(stage->top, PACKAGE_STAGING_DIR, &facts) != 0)
        return;
    // What a killed or interrupted run was building; anything else of the
    // name is not the installer's to remove, and no tree is staged.
    if (facts.exists && (!facts.is_directory || facts.is_link ||
                         dir_remove_tree_at(stage->top, PACKAGE_STAGING_DIR) != 0))
        return;
    // The staging directory takes an entry and a block beyond what the
    // package needs: on a disk with no room for them, directories are made
    // in place, so that every file that fits without staging still does.
    DiskSpace space;
    const FilePool *pool = &state->pool;
    if (dir_free_space(".", &space) == 0 && ((space.inodes >= 0 && space.inodes <= pool->need_entries) ||
                                             (space.bytes >= 0 && space.bytes - space.block_size < pool->need_bytes)))
        return;
    stage->usable = true;
}

void stage_follow(InstallState *state, int action)
{
    StageState *stage = &state->stage;
    if (!PLATFORM_STAGES_DIRS || stage->count == 0)
        return;
    char path[TARGET_PATH_SIZE];
    bool usable = false;
    switch (action) {
    case ACTION_APPLY_DIR:
        usable = normalize_package_path(state->record.name, path) == PATH_USABLE;
        break;
    case ACTION_APPLY_FILE:
    case ACTION_APPLY_TOUCH:
        usable = state->walk.target_directory_set &&
                 normalize_package_path(state->walk.target_directory, path) == PATH_USABLE;
        break;
    case ACTION_SKIP_DIR:
    case ACTION_SKIP_FILE:
    case ACTION_SKIP_TOUCH:
    case ACTION_PASS_OVER:
        return;
    default:
        // A command, a deletion and a mode record see every directory in place.
        tree_close(state);
        trees_commit_through(state, stage->count - 1);
        return;
    }
    const StagedTree *building = open_tree(state);
    if (usable && building && path_within(path, building->path))
        return;
    tree_close(state);
    // The newest tree that the path falls in, and every one before it; in
    // any case, since the disk may take it for the same directory (where it
    // does not, the tree merely goes into place a little sooner).
    for (int i = stage->count - 1; usable && i >= 0; i--) {
        if (path_within_folded(path, tree_at(stage, i)->path)) {
            trees_commit_through(state, i);
            return;
        }
    }
}

int stage_open_dir(InstallState *state, const char *path, bool *staged)
{
    const StagedTree *building = PLATFORM_STAGES_DIRS ? open_tree(state) : 0;
    *staged = building && path_within(path, building->path);
    if (!*staged)
        return dir_open(path);
    char staged_path[2 * TARGET_PATH_SIZE], name[16];
    tree_name(building, name);
    text_copy(staged_path, sizeof staged_path, PACKAGE_STAGING_DIR "/");
    text_append(staged_path, sizeof staged_path, name);
    text_append(staged_path, sizeof staged_path, path + strlen(building->path));
    return dir_open(staged_path);
}

bool stage_holds(const InstallState *state, const char *path)
{
    const StagedTree *building = PLATFORM_STAGES_DIRS ? open_tree(state) : 0;
    return building && strcmp(path, building->path) == 0;
}

bool stage_begin(InstallState *state, const RecordTarget *target)
{
    StageState *stage = &state->stage;
    if (!PLATFORM_STAGES_DIRS || !stage->usable || target->staged)
        return false;
    PathFacts facts;
    uint64_t identity[2];
    if (entry_get_facts(target->dir, target->name, &facts) != 0 || facts.exists ||
        dir_identity(target->dir, identity) != 0)
        return false;
    if (stage->dir < 0) {
        if (dir_create_at(stage->top, PACKAGE_STAGING_DIR) != 0) {
            stage->usable = false;
            return false;
        }
        uint64_t staging_identity[2];
        stage->dir = dir_open(PACKAGE_STAGING_DIR);
        if (stage->dir < 0 || dir_identity(stage->dir, staging_identity) != 0) {
            stage->usable = false;
            return false;
        }
        stage->device = staging_identity[0];
    }
    // A directory moves only within its filesystem: one on a disk mounted
    // in the directory is made there.
    if (identity[0] != stage->device)
        return false;
    if (stage->count == STAGED_TREES)
        trees_commit_through(state, 0);
    StagedTree tree;
    memset(&tree, 0, sizeof tree);
    tree.number = stage->made + 1;
    char name[16];
    tree_name(&tree, name);
    if (dir_create_at(stage->dir, name) != 0)
        return false;
    stage->made++;
    text_copy(tree.path, sizeof tree.path, target->path);
    tree.files_end = INT64_MAX;
    tree.replace_mode = state->walk.replace_mode;
    tree.update_skips = update_skips_record(&state->walk, &state->record);
    tree.index = state->record_index;
    *tree_at(stage, stage->count) = tree;
    stage->count++;
    stage->open = true;
    return true;
}

void stage_settle(InstallState *state)
{
    StageState *stage = &state->stage;
    if (!PLATFORM_STAGES_DIRS)
        return;
    int closed = stage->count - (stage->open ? 1 : 0);
    while (closed > 0 && tree_at(stage, 0)->files_end <= state->pool.retired) {
        tree_commit(state);
        closed--;
    }
}

void stage_finish(InstallState *state)
{
    StageState *stage = &state->stage;
    if (!PLATFORM_STAGES_DIRS)
        return;
    tree_close(state);
    if (stage->count > 0)
        trees_commit_through(state, stage->count - 1);
    if (stage->dir >= 0) {
        dir_close(stage->dir);
        dir_remove_tree_at(stage->top, PACKAGE_STAGING_DIR);
    }
    if (stage->top >= 0)
        dir_close(stage->top);
    stage->dir = stage->top = -1;
    stage->usable = false;
}
