// The processor-specific stub behind SysCpuCallIecFuncWithParams: a function is called with a
// parameter block as its stack arguments, and the block is copied back afterwards so that the
// called function's outputs reach the caller. One variant per supported processor.
#include "SysCpuHandlingInternal.h"

#if defined(__x86_64__)
/* rdi = function, rsi = block, rdx = reserved bytes, rcx = n, r8 = word copy */
asm(R"(
    .text
    .globl SysCpuCallWithStackBlock
    .type SysCpuCallWithStackBlock, @function
SysCpuCallWithStackBlock:
    .cfi_startproc
    push %rbp
    .cfi_def_cfa_offset 16
    .cfi_offset %rbp, -16
    mov %rsp, %rbp
    .cfi_def_cfa_register %rbp
    push %rbx
    push %r12
    push %r13
    push %r14
    mov %rdi, %rbx
    mov %rsi, %r12
    mov %rcx, %r13
    mov %r8, %r14
    sub %rdx, %rsp
    cld
    mov %rsp, %rdi
    mov %r12, %rsi
    mov %r13, %rcx
    test %r14, %r14
    jz 1f
    shr $3, %rcx
    rep movsq
    jmp 2f
1:  rep movsb
2:  call *%rbx
    cld
    mov %rsp, %rsi
    mov %r12, %rdi
    mov %r13, %rcx
    test %r14, %r14
    jz 3f
    shr $3, %rcx
    rep movsq
    jmp 4f
3:  rep movsb
4:  lea -32(%rbp), %rsp
    pop %r14
    pop %r13
    pop %r12
    pop %rbx
    pop %rbp
    .cfi_def_cfa %rsp, 8
    ret
    .cfi_endproc
    .size SysCpuCallWithStackBlock, .-SysCpuCallWithStackBlock
)");
#elif defined(__aarch64__)
/* x0 = function, x1 = block, x2 = reserved bytes, x3 = n, x4 = word copy */
asm(R"(
    .text
    .globl SysCpuCallWithStackBlock
    .type SysCpuCallWithStackBlock, %function
SysCpuCallWithStackBlock:
    .cfi_startproc
    stp x29, x30, [sp, #-48]!
    .cfi_def_cfa_offset 48
    .cfi_offset x29, -48
    .cfi_offset x30, -40
    mov x29, sp
    .cfi_def_cfa_register x29
    stp x19, x20, [sp, #16]
    stp x21, x22, [sp, #32]
    mov x19, x0
    mov x20, x1
    mov x21, x3
    mov x22, x4
    sub sp, sp, x2
    mov x9, sp
    mov x10, x20
    mov x11, x21
    cbz x22, 2f
1:  cbz x11, 4f
    ldr x12, [x10], #8
    str x12, [x9], #8
    sub x11, x11, #8
    b 1b
2:  cbz x11, 4f
    ldrb w12, [x10], #1
    strb w12, [x9], #1
    sub x11, x11, #1
    b 2b
4:  blr x19
    mov x9, x20
    mov x10, sp
    mov x11, x21
    cbz x22, 6f
5:  cbz x11, 8f
    ldr x12, [x10], #8
    str x12, [x9], #8
    sub x11, x11, #8
    b 5b
6:  cbz x11, 8f
    ldrb w12, [x10], #1
    strb w12, [x9], #1
    sub x11, x11, #1
    b 6b
8:  mov sp, x29
    ldp x19, x20, [sp, #16]
    ldp x21, x22, [sp, #32]
    ldp x29, x30, [sp], #48
    .cfi_def_cfa sp, 0
    ret
    .cfi_endproc
    .size SysCpuCallWithStackBlock, .-SysCpuCallWithStackBlock
)");
#else
#error "SysCpuCallWithStackBlock has no variant for this processor"
#endif
