/* GNU ld, added to its default PE script: the read-only data (and on x86-64 the unwind codes, which
   .pdata's table points at) go into .data, so that the small sections fill fewer 512-byte units of
   the file. (lld keeps them apart: clang's programs fit without this.) */
SECTIONS
{
  .data BLOCK(__section_alignment__) :
  {
    __data_start__ = . ;
    *(.data)
    *(.data2)
    *(SORT(.data$*))
    KEEP(*(.jcr))
    __data_end__ = . ;
    *(.data_cygwin_nocopy)
    *(.rdata)
    *(SORT(.rdata$*))
    *(.xdata*)
    . = ALIGN(4);
    __rdata_moved_end__ = . ;
  }
}
INSERT BEFORE .rdata;

/* The emptied .rdata would leave its two symbols at the start of the code, where they would take
   the first routine's name; they mark the (empty) list of pseudo-relocations after the data. */
SECTIONS
{
  __rt_psrelocs_start = __rdata_moved_end__;
  __rt_psrelocs_end = __rdata_moved_end__;
}
INSERT AFTER .rdata;
