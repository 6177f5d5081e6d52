// The i386 stack probes that the compilers call from a prologue that allocates more than a page.
//
// EAX holds the size to allocate. A probe touches the area a page at a time from the top down, so
// that each touch reaches the stack's guard page in turn: the stack grows, or overflows
// (STATUS_STACK_OVERFLOW) inside the probe. Each probe runs in a frame of its own (libgcc's do not),
// so that the report of a fault in one has the line of its caller's call.
//
// probe_pages: ECX is the area's top, EAX its size; ECX ends at its bottom, EAX is spent.
asm(".macro probe_pages\n"
    "  cmpl $0x1000, %eax\n"
    "  jb 2f\n"
    "1:\n"
    "  subl $0x1000, %ecx\n"
    "  orl $0, (%ecx)\n"
    "  subl $0x1000, %eax\n"
    "  cmpl $0x1000, %eax\n"
    "  ja 1b\n"
    "2:\n"
    "  subl %eax, %ecx\n"
    "  orl $0, (%ecx)\n"
    ".endm\n");

// GCC's: touches the area below the caller's ESP, keeps every register; the caller subtracts EAX.
asm(".text\n"
    ".globl ___chkstk_ms\n"
    ".def ___chkstk_ms; .scl 2; .type 32; .endef\n"
    "___chkstk_ms:\n"
    "  pushl %ebp\n"
    "  movl %esp, %ebp\n"
    "  pushl %ecx\n"
    "  pushl %eax\n"
    "  leal 8(%ebp), %ecx\n" // the caller's ESP, above the return address
    "  probe_pages\n"
    "  popl %eax\n"
    "  popl %ecx\n"
    "  popl %ebp\n"
    "  ret\n");

// Clang's: allocates too, returning with ESP lowered by EAX; EAX is spent, the rest kept. The
// caller's EBP and the return address move down with the stack, so the area probed is the one below
// their slots, and its bottom their new place. The frame is read whole before they are written
// there (with a small size the places overlap).
asm(".text\n"
    ".globl __alloca\n"
    ".def __alloca; .scl 2; .type 32; .endef\n"
    "__alloca:\n"
    "  pushl %ebp\n"
    "  movl %esp, %ebp\n"
    "  pushl %ecx\n"
    "  movl %ebp, %ecx\n" // the slot of the caller's EBP
    "  probe_pages\n"
    "  movl 4(%ebp), %eax\n" // the return address
    "  movl %ecx, %esp\n" // the new places of the caller's EBP and the return address
    "  movl -4(%ebp), %ecx\n"
    "  movl (%ebp), %ebp\n"
    "  movl %eax, 4(%esp)\n"
    "  movl %ebp, (%esp)\n"
    "  popl %ebp\n"
    "  ret\n");
