/* The DOS stub: an MZ executable of the small model. The 32-byte header
   comes first in the file; CS is the PSP's segment, so the code starts at
   100h as in a COM program, and the data, the heap and the stack share a
   64 KiB segment of their own behind the code (SS = DS = ES). No segment
   needs a relocation: the start finds the data's segment from its own. The
   header's image length is the file's. Linked as ELF, whose sections the
   linker collects as garbage (it keeps every section for a binary), and
   copied out as the bytes at their load addresses. */
OUTPUT_FORMAT(elf32-i386)
ENTRY(_start)
SECTIONS
{
    . = 0x100 - 32;
    .header : {
        SHORT(0x5A4D)
        SHORT((_image_end - (0x100 - 32)) % 512)
        SHORT((_image_end - (0x100 - 32) + 511) / 512)
        SHORT(0)                /* no relocations */
        SHORT(2)                /* header paragraphs */
        SHORT((0x10000 - _data_loaded + 15) / 16)   /* the rest of the data's 64 KiB */
        SHORT((0x10000 - _data_loaded + 15) / 16)
        SHORT((_data_lma - 0x100) / 16)             /* SS: the data's segment */
        SHORT(0xFFFE)           /* SP */
        SHORT(0)
        SHORT(0x100)            /* IP */
        SHORT(0xFFF0)           /* CS: the PSP's segment */
        SHORT(0x1C)
        SHORT(0)
        LONG(0)
    }
    .text 0x100 : {
        *(.text.start)
        *(.text .text.*)
    }
    _data_lma = ALIGN(16);
    _data_paragraphs = _data_lma / 16;
    .data 0 : AT(_data_lma) {
        *(.rodata .rodata.*)
        *(.data .data.*)
    }
    _data_loaded = .;
    _image_end = _data_lma + _data_loaded;
    .bss (NOLOAD) : {
        __bss_start = .;
        *(.bss .bss.*) *(COMMON)
        _end = .;
    }
    /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
    ASSERT(SIZEOF(.text) < 0xFE00, "the DOS stub's code does not fit its segment")
    ASSERT(_end < 0x10000 - 0x6000, "the DOS stub's data leave no room for its heap and stack")
}
