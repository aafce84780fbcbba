// Memory for the static stub, straight from the system: each block is its
// own mapping, with its length in front of it. The stub asks for a handful
// of blocks in a run (the copy buffer, the failure list, the integrity
// check's pieces), where the C library's general allocator would cost
// several KiB of the stub's 64 for nothing. Only the static stub links this;
// every other build keeps the C library's allocator.
#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>

// Keeps the blocks aligned for any type.
enum { BLOCK_HEADER = 16 };

static size_t block_length(void *pointer)
{
    return *(size_t *)((char *)pointer - BLOCK_HEADER);
}

extern "C" {

void *malloc(size_t size)
{
    if (size > SIZE_MAX / 2) {
        errno = ENOMEM;
        return 0;
    }
    void *block = mmap(0, size + BLOCK_HEADER, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) {
        errno = ENOMEM;
        return 0;
    }
    *(size_t *)block = size + BLOCK_HEADER;
    return (char *)block + BLOCK_HEADER;
}

void free(void *pointer)
{
    if (pointer)
        munmap((char *)pointer - BLOCK_HEADER, block_length(pointer));
}

// A new mapping is zeroed already.
void *calloc(size_t count, size_t size)
{
    if (size && count > SIZE_MAX / 2 / size) {
        errno = ENOMEM;
        return 0;
    }
    return malloc(count * size);
}

void *realloc(void *pointer, size_t size)
{
    void *grown = malloc(size);
    if (grown && pointer) {
        size_t old = block_length(pointer) - BLOCK_HEADER;
        memcpy(grown, pointer, old < size ? old : size);
        free(pointer);
    }
    return grown;
}

}
