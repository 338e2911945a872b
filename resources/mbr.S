# Master boot record: finds the active partition and starts its boot sector.
# Linked at 0x600: the BIOS loads it at 0x7C00 and it moves itself out of the
# way of the boot sector it loads there.
        .code16
        .text
        .globl _start
_start:
        cli
        xorw    %ax, %ax
        movw    %ax, %ss
        movw    $0x7C00, %sp
        movw    %ax, %ds
        movw    %ax, %es
        sti
        cld
        movw    $0x7C00, %si
        movw    $0x0600, %di
        movw    $256, %cx
        rep movsw
        ljmp    $0, $relocated

relocated:
        movb    %dl, boot_drive         # the BIOS passes the boot drive in DL
        movw    $partition_table, %si
        movw    $4, %cx
        xorw    %bp, %bp                # the active entry, none yet
scan:
        movb    (%si), %al
        cmpb    $0x80, %al
        je      active
        testb   %al, %al
        jnz     invalid                 # a boot flag must be 0x00 or 0x80
next:
        addw    $16, %si
        loop    scan
        testw   %bp, %bp
        jnz     load
        int     $0x18                   # nothing active: let the BIOS try the next device
        jmp     halt
active:
        testw   %bp, %bp
        jnz     invalid                 # two active entries
        movw    %si, %bp
        jmp     next

load:
        movw    $5, %di                 # attempts
retry:
        movb    boot_drive, %dl         # BIOS extensions present? then read by LBA
        movb    $0x41, %ah
        movw    $0x55AA, %bx
        int     $0x13
        jc      by_chs
        cmpw    $0xAA55, %bx
        jne     by_chs
        testb   $1, %cl
        jz      by_chs
        movl    8(%bp), %eax
        movl    %eax, dap_lba
        movw    $dap, %si
        movb    $0x42, %ah
        movb    boot_drive, %dl
        int     $0x13
        jnc     loaded
        jmp     failed
by_chs:
        movb    1(%bp), %dh
        movw    2(%bp), %cx
        movw    $0x7C00, %bx
        movw    $0x0201, %ax
        movb    boot_drive, %dl
        int     $0x13
        jnc     loaded
failed:
        xorw    %ax, %ax                # reset the drive and try again
        movb    boot_drive, %dl
        int     $0x13
        decw    %di
        jnz     retry
        movw    $msg_load, %si
        jmp     fatal

loaded:
        cmpw    $0xAA55, 0x7DFE
        jne     missing
        movw    %bp, %si                # DS:SI = the entry, DL = the drive
        movb    boot_drive, %dl
        ljmp    $0, $0x7C00

invalid:
        movw    $msg_invalid, %si
        jmp     fatal
missing:
        movw    $msg_missing, %si
fatal:
        lodsb
        testb   %al, %al
        jz      halt
        movb    $0x0E, %ah
        movw    $7, %bx
        int     $0x10
        jmp     fatal
halt:
        hlt
        jmp     halt

boot_drive:
        .byte   0x80
dap:
        .byte   16, 0
        .word   1
        .word   0x7C00, 0
dap_lba:
        .long   0, 0

msg_invalid:
        .asciz  "Invalid partition table"
msg_load:
        .asciz  "Error loading operating system"
msg_missing:
        .asciz  "Missing operating system"

        .org    440                     # code and texts end here
        .long   0                       # disk signature
        .word   0
partition_table:
        .org    510
        .byte   0x55, 0xAA
