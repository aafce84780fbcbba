/* The Windows stub's small writable sections in one: the C runtime's
   thread-local template (.tls), its tables of start and end functions
   (.CRT$X*) and the program's .data each took a 512-byte block of the
   file of their own. Given to the linker with -T, whose own script places
   everything else; INSERT puts this before its .data, so these patterns
   take their input sections first. The thread-local template comes first,
   at the start of the section, as offsets into it (SECREL32) expect; each
   table keeps its order by name, its first and last entries (.CRT$XCA,
   .CRT$XCZ) around the rest. */
SECTIONS
{
  .data BLOCK(__section_alignment__) :
  {
    KEEP (*(.tls$AAA))
    KEEP (*(.tls))
    KEEP (*(.tls$))
    KEEP (*(SORT(.tls$*)))
    KEEP (*(SORT(.CRT$*)))
    *(.data)
    *(.data2)
    *(SORT(.data$*))
  }
}
INSERT AFTER .text;
