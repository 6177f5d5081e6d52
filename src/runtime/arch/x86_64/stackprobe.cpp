// The x86-64 stack probe, which both compilers call from a prologue that allocates more than a page.
//
// RAX holds the size that the caller then subtracts from RSP. The probe touches the area a page at a
// time from the top down, so that each touch reaches the stack's guard page in turn: the stack grows,
// or overflows (STATUS_STACK_OVERFLOW) inside the probe. It keeps every register. libgcc's probe has
// no unwind information, without which the OS cannot reach the exception filter past it; this one
// has it, and an unwinder steps from a fault in it into the caller's prologue.
asm(".text\n"
    ".globl ___chkstk_ms\n"
    ".def ___chkstk_ms; .scl 2; .type 32; .endef\n"
    ".seh_proc ___chkstk_ms\n"
    "___chkstk_ms:\n"
    "  pushq %rcx\n"
    "  .seh_pushreg %rcx\n"
    "  pushq %rax\n"
    "  .seh_pushreg %rax\n"
    "  .seh_endprologue\n"
    "  leaq 24(%rsp), %rcx\n" // the caller's RSP, above the return address: the area's top
    "  cmpq $0x1000, %rax\n"
    "  jb 2f\n"
    "1:\n"
    "  subq $0x1000, %rcx\n"
    "  orl $0, (%rcx)\n"
    "  subq $0x1000, %rax\n"
    "  cmpq $0x1000, %rax\n"
    "  ja 1b\n"
    "2:\n"
    "  subq %rax, %rcx\n" // the area's bottom
    "  orl $0, (%rcx)\n"
    "  popq %rax\n"
    "  popq %rcx\n"
    "  ret\n"
    ".seh_endproc\n");
